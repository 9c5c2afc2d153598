// The events count nothing (a dummy software event): they are there for
// their side records. `task` gives forks and exits, `comm` with `comm_exec`
// the execs, `context_switch` a record at every switch in and out of the
// task, with PERF_RECORD_MISC_SWITCH_OUT_PREEMPT when it was taken off
// while still runnable. `sample_id_all` appends the thread, the time and
// the processor to every record; `use_clockid` puts the times on
// CLOCK_MONOTONIC, the recording's own clock. `exclude_kernel` keeps the
// event within what an ordinary user may open: the switch records come all
// the same.
#include "switches.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace switches
{
namespace
{

// The processors online now, from /sys (ids need not start at 0).
std::vector<int> online_processors()
{
    std::vector<int> ids;
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string list;
    if (in >> list) {
        std::size_t from = 0;
        while (from < list.size()) {
            int low = 0, high = 0;
            const int n = std::sscanf(list.c_str() + from, "%d-%d", &low, &high);
            for (int id = low; id <= (n == 2 ? high : low) && n >= 1; ++id) {
                ids.push_back(id);
            }
            const std::size_t comma = list.find(',', from);
            from = comma == std::string::npos ? list.size() : comma + 1;
        }
    }
    if (ids.empty()) {
        for (long id = 0; id < sysconf(_SC_NPROCESSORS_ONLN); ++id) {
            ids.push_back(static_cast<int>(id));
        }
    }
    return ids;
}

perf_event_attr attributes()
{
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_SOFTWARE;
    a.config = PERF_COUNT_SW_DUMMY;
    a.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU;
    a.disabled = 0;
    a.inherit = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    a.task = 1;
    a.comm = 1;
    a.comm_exec = 1;
    a.context_switch = 1;
    a.sample_id_all = 1;
    a.use_clockid = 1;
    a.clockid = CLOCK_MONOTONIC;
    a.watermark = 1;
    a.wakeup_watermark = 1U << 30; // never woken: the buffers are read at the looks
    return a;
}

// The fields sample_id_all appends to every record, as sample_type says.
struct Trailer {
    std::uint32_t pid, tid;
    std::uint64_t time;
    std::uint32_t cpu, reserved;
};

// The tasks (threads of processes) to open on for processes attached to:
// every thread of each root and of each of its descendants present now.
std::vector<pid_t> tasks_of(const std::vector<pid_t> &roots)
{
    std::set<pid_t> processes(roots.begin(), roots.end());
    // Parents of everything in /proc, to find descendants.
    std::vector<std::pair<pid_t, pid_t>> parents;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *d = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
            std::ifstream stat("/proc/" + std::string(d->d_name) + "/stat");
            std::string text;
            if (pid <= 0 || !std::getline(stat, text) || text.rfind(')') == std::string::npos) {
                continue;
            }
            int ppid = 0;
            if (std::sscanf(text.c_str() + text.rfind(')') + 1, " %*c %d", &ppid) == 1) {
                parents.emplace_back(pid, static_cast<pid_t>(ppid));
            }
        }
        closedir(proc);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, ppid] : parents) {
            if (processes.count(ppid) != 0 && processes.insert(pid).second) {
                grew = true;
            }
        }
    }
    std::vector<pid_t> tasks;
    for (pid_t pid : processes) {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        if (DIR *task = opendir(dir.c_str())) {
            while (const dirent *d = readdir(task)) {
                if (const int tid = std::atoi(d->d_name); tid > 0) {
                    tasks.push_back(static_cast<pid_t>(tid));
                }
            }
            closedir(task);
        }
    }
    return tasks;
}

} // namespace

const char *word(Kind kind)
{
    switch (kind) {
    case Kind::switch_in:
        return "switch-in";
    case Kind::switch_out_preempted:
        return "switch-out-preempted";
    case Kind::switch_out_sleep:
        return "switch-out-sleep";
    case Kind::fork:
        return "fork";
    case Kind::exec:
        return "exec";
    case Kind::exit:
        return "exit";
    }
    return "?";
}

unsigned buffer_pages()
{
    const char *asked = std::getenv("PROCTIMELINE_RECORD_PAGES");
    const long n = asked != nullptr ? std::atol(asked) : 0;
    if (n < 1 || n > 4096 || (n & (n - 1)) != 0) {
        return default_pages;
    }
    return static_cast<unsigned>(n);
}

std::string refusal(const std::string &problem, bool sampling)
{
    return "exact switches need perf events (" + problem +
           "): run as root, or sysctl kernel.perf_event_paranoid=2" +
           (sampling ? "; sampling /proc instead" : "");
}

std::string probe()
{
    timespec origin{};
    Source trial(origin);
    return trial.open(getpid());
}

Source::~Source()
{
    for (Event &e : events_) {
        munmap(e.map, e.map_size);
        close(e.fd);
    }
}

bool Source::open_on(pid_t tid, int cpu, std::string &problem)
{
    perf_event_attr a = attributes();
    a.mmap = a.mmap2 = mappings_wanted_ ? 1 : 0;
    const long fd = syscall(SYS_perf_event_open, &a, tid, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        problem = std::string("perf_event_open: ") + std::strerror(errno);
        return false;
    }
    const std::size_t size = (1 + buffer_pages()) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
    if (map == MAP_FAILED) {
        problem = std::string("a buffer for perf events: ") + std::strerror(errno);
        close(static_cast<int>(fd));
        return false;
    }
    events_.push_back({static_cast<int>(fd), map, size});
    return true;
}

std::string Source::open(pid_t tid)
{
    if (cpus_.empty()) {
        cpus_ = online_processors();
    }
    std::string problem;
    for (int cpu : cpus_) {
        if (!open_on(tid, cpu, problem)) {
            return problem;
        }
    }
    return "";
}

std::string Source::open_running(const std::vector<pid_t> &roots)
{
    for (pid_t tid : tasks_of(roots)) {
        const std::string problem = open(tid);
        // A thread that ended meanwhile is no reason to give up.
        if (!problem.empty() && errno != ESRCH) {
            return problem;
        }
    }
    return "";
}

void Source::read(std::vector<Record> &out, std::uint64_t &lost)
{
    const std::size_t from = out.size();
    for (Event &e : events_) {
        read_one(e, out, lost);
    }
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                     [](const Record &a, const Record &b) { return a.t < b.t; });
}

namespace
{

// One record, whole (copied out of the ring, where it may wrap).
struct Raw {
    perf_event_header header;
    unsigned char body[4096];
};

// The trailer at the end of a record of `size` bytes.
Trailer trailer_of(const Raw &raw)
{
    Trailer t{};
    const std::size_t body = raw.header.size - sizeof raw.header;
    if (body >= sizeof t && body <= sizeof raw.body) {
        std::memcpy(&t, raw.body + body - sizeof t, sizeof t);
    }
    return t;
}

double seconds_from(const timespec &origin, std::uint64_t ns)
{
    const auto origin_ns = static_cast<std::int64_t>(origin.tv_sec) * 1000000000LL +
                           static_cast<std::int64_t>(origin.tv_nsec);
    return static_cast<double>(static_cast<std::int64_t>(ns) - origin_ns) / 1e9;
}

// The record `raw` as one of ours, if it is one we keep.
bool decode(const Raw &raw, const timespec &origin, Record &r, std::uint64_t &lost)
{
    const Trailer id = trailer_of(raw);
    r = Record{};
    r.t = seconds_from(origin, id.time);
    r.pid = static_cast<pid_t>(id.pid);
    r.tid = static_cast<pid_t>(id.tid);
    r.cpu = static_cast<int>(id.cpu);
    struct Task {
        std::uint32_t pid, ppid, tid, ptid;
        std::uint64_t time;
    } task{};
    switch (raw.header.type) {
    case PERF_RECORD_SWITCH:
        r.kind = (raw.header.misc & PERF_RECORD_MISC_SWITCH_OUT) == 0 ? Kind::switch_in
                 : (raw.header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0
                     ? Kind::switch_out_preempted
                     : Kind::switch_out_sleep;
        return true;
    case PERF_RECORD_FORK:
    case PERF_RECORD_EXIT:
        std::memcpy(&task, raw.body, sizeof task);
        if (task.pid != task.tid) {
            return false; // a thread, not a process
        }
        r.kind = raw.header.type == PERF_RECORD_FORK ? Kind::fork : Kind::exit;
        r.pid = r.tid = static_cast<pid_t>(task.pid);
        r.parent = static_cast<pid_t>(task.ppid);
        return true;
    case PERF_RECORD_COMM:
        if ((raw.header.misc & PERF_RECORD_MISC_COMM_EXEC) == 0) {
            return false;
        }
        r.kind = Kind::exec;
        r.command.assign(reinterpret_cast<const char *>(raw.body + 8),
                         strnlen(reinterpret_cast<const char *>(raw.body + 8), 16));
        return true;
    case PERF_RECORD_LOST: {
        std::uint64_t counts[2] = {};
        std::memcpy(counts, raw.body, sizeof counts);
        lost += counts[1];
        return false;
    }
    default:
        return false;
    }
}

// An mmap record (PERF_RECORD_MMAP2: pid, tid, address, length, offset,
// 24 bytes of device and inode or build id, protection, flags, then the
// file's name) of an executable mapping of a file, into `out`.
void note_mapping(const Raw &raw, const timespec &origin, std::vector<Mapping> &out)
{
    constexpr std::size_t prot_at = 56, name_at = 64;
    const std::size_t body = raw.header.size - sizeof raw.header;
    if (raw.header.type != PERF_RECORD_MMAP2 || body <= name_at || body > sizeof raw.body) {
        return;
    }
    std::uint32_t pid = 0, prot = 0;
    std::memcpy(&pid, raw.body, sizeof pid);
    std::memcpy(&prot, raw.body + prot_at, sizeof prot);
    const char *name = reinterpret_cast<const char *>(raw.body + name_at);
    const std::string file(name, strnlen(name, body - name_at));
    if ((prot & PROT_EXEC) != 0 && file.rfind('/', 0) == 0) {
        out.push_back({seconds_from(origin, trailer_of(raw).time), static_cast<pid_t>(pid), file});
    }
}

} // namespace

void Source::read_one(Event &e, std::vector<Record> &out, std::uint64_t &lost)
{
    auto *page = static_cast<perf_event_mmap_page *>(e.map);
    const std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = page->data_tail;
    const auto *data = static_cast<const unsigned char *>(e.map) + page->data_offset;
    const std::uint64_t size = page->data_size;
    Raw raw;
    const auto copy = [&](std::uint64_t at, void *to, std::size_t n) {
        for (std::size_t k = 0; k < n;) {
            const std::uint64_t offset = (at + k) % size;
            const std::size_t piece = std::min<std::size_t>(n - k, size - offset);
            std::memcpy(static_cast<unsigned char *>(to) + k, data + offset, piece);
            k += piece;
        }
    };
    while (tail < head) {
        copy(tail, &raw.header, sizeof raw.header);
        if (raw.header.size < sizeof raw.header) {
            break; // never: the kernel writes whole records
        }
        const std::size_t body =
            std::min<std::size_t>(raw.header.size - sizeof raw.header, sizeof raw.body);
        copy(tail + sizeof raw.header, raw.body, body);
        note_mapping(raw, origin_, mappings_);
        Record r;
        if (decode(raw, origin_, r, lost)) {
            out.push_back(std::move(r));
        }
        tail += raw.header.size;
    }
    __atomic_store_n(&page->data_tail, tail, __ATOMIC_RELEASE);
}

} // namespace switches
