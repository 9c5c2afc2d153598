// One line per look at a process, in time order (a process known only from
// the kernel's records has none). Times, processor time and
// waiting time are in seconds with microsecond digits. The columns after
// `command` came later: scripts that read the first ten keep working.
#include "describe.h"
#include "render.h"

namespace render
{
namespace
{

// A field quoted as CSV wants it when it holds a comma, a quote or a line end.
std::string field(const char *text)
{
    std::string s = text;
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string quoted = "\"";
    for (char c : s) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

} // namespace

void csv(const timeline::Timeline &recording, std::FILE *out)
{
    std::fputs("time,pid,ppid,pgid,state,policy,rtprio,nice,cpu,command,wait,processor\n", out);
    for (const timeline::Sample &s : recording.samples()) {
        if (s.from_records) {
            continue; // not a look: the kernel's records are --records
        }
        const facts::Process &f = s.fact;
        std::fprintf(out, "%.6f,%d,%d,%d,%c,%s,%d,%d,%.6f,%s,%.6f,%d\n", s.t,
                     static_cast<int>(f.pid), static_cast<int>(f.ppid), static_cast<int>(f.pgid),
                     f.state, describe::policy_name(f.policy), f.rtprio, f.nice,
                     units::seconds(f.cpu_ns), field(f.command.data()).c_str(),
                     units::seconds(f.wait_ns), f.processor);
    }
}

} // namespace render
