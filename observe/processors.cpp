// /proc/stat begins with one line for all processors ("cpu ...") and one
// per processor ("cpu3 user nice system idle iowait irq softirq steal guest
// guest_nice", in clock ticks). Idle is idle plus iowait: a processor
// waiting for a disk runs nothing. Busy is the rest up to softirq; guest
// time is already counted in user. Steal, the time the host of a virtual
// machine gave the processor to others, is left out: this system ran
// nothing then, and the processor's time is what it ran (busy) or could
// have (idle).
#include "processors.h"

#include "units.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace processors
{
namespace
{

// One "cpuN ..." line into `p`; false for any other line.
bool parse_line(const char *line, facts::Processor &p, long long ns_per_tick)
{
    if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') {
        return false;
    }
    char *end = nullptr;
    p.id = static_cast<int>(std::strtol(line + 3, &end, 10));
    long long field[8] = {};
    for (long long &f : field) {
        f = std::strtoll(end, &end, 10);
    }
    const long long idle = field[3] + field[4];
    const long long busy = field[0] + field[1] + field[2] + field[5] + field[6];
    p.busy_ns = busy * ns_per_tick;
    p.idle_ns = idle * ns_per_tick;
    return true;
}

} // namespace

Meter::Meter() : fd_(open("/proc/stat", O_RDONLY | O_CLOEXEC))
{
    text_.resize(4096);
}

Meter::~Meter()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Meter::read(std::vector<facts::Processor> &out)
{
    const long long ns_per_tick = units::ns_per_clock_tick();
    out.clear();
    if (fd_ < 0) {
        return false;
    }
    // The processor lines come first; the buffer grows until they fit.
    for (;;) {
        const ssize_t n = pread(fd_, text_.data(), text_.size() - 1, 0);
        if (n <= 0) {
            return false;
        }
        text_[static_cast<std::size_t>(n)] = '\0';
        const bool cpus_read = std::strstr(text_.c_str(), "\nintr") != nullptr;
        if (cpus_read || static_cast<std::size_t>(n) < text_.size() - 1) {
            break;
        }
        text_.resize(text_.size() * 2);
    }
    for (const char *line = text_.c_str(); line != nullptr && *line != '\0';) {
        facts::Processor p;
        if (parse_line(line, p, ns_per_tick)) {
            out.push_back(p);
        } else if (std::strncmp(line, "cpu", 3) != 0) {
            break; // past the processor lines
        }
        line = std::strchr(line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }
    return !out.empty();
}

} // namespace processors
