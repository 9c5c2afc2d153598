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
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The processors in a list as /sys writes it: "0-3,5".
std::vector<int> parse_processors(const char *list)
{
    std::vector<int> ids;
    for (const char *at = list; *at >= '0' && *at <= '9';) {
        char *end = nullptr;
        const long low = std::strtol(at, &end, 10);
        long high = low;
        if (*end == '-') {
            high = std::strtol(end + 1, &end, 10);
        }
        for (long id = low; id <= high; ++id) {
            ids.push_back(static_cast<int>(id));
        }
        at = *end == ',' ? end + 1 : end;
    }
    return ids;
}

const char *online_path()
{
    const char *path = std::getenv("PROCTIMELINE_ONLINE");
    return path != nullptr && *path != '\0' ? path : "/sys/devices/system/cpu/online";
}

// The processors online as the file `fd` says now (read again from its
// start: /sys makes it anew); empty when it cannot be read.
std::vector<int> read_online(int fd)
{
    char text[4096];
    const ssize_t n = fd < 0 ? -1 : pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return {};
    }
    text[n] = '\0';
    return parse_processors(text);
}

// Every record the events ask for fits in this many bytes (a switch, fork,
// exit or exec record is under a hundred; a file name is at most PATH_MAX):
// a buffer with less room than this may have dropped one.
constexpr std::size_t largest_record = 8192;

// What reading an event gives with PERF_FORMAT_LOST: its count (nothing,
// for a dummy event) and the records it could not write.
struct Counts {
    std::uint64_t value = 0, lost = 0;
};

perf_event_attr attributes(bool lost_format)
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
    // Each event counts the records it could not write (Linux 6.0 on);
    // the kernel's own lost records come only once there is room again.
    a.read_format = lost_format ? PERF_FORMAT_LOST : 0;
    // Readable (poll) when the buffer is half full: the recorder reads it
    // then, between its looks, before it overflows.
    a.watermark = 1;
    a.wakeup_watermark = static_cast<std::uint32_t>(
        buffer_pages() * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 2);
    return a;
}

// The fields sample_id_all appends to every record, as sample_type says.
struct Trailer {
    std::uint32_t pid, tid;
    std::uint64_t time;
    std::uint32_t cpu, reserved;
};

// The processes to open on for processes attached to: each root and each
// of its descendants present now.
std::set<pid_t> processes_of(const std::vector<pid_t> &roots)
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
    return processes;
}

// Every thread of a process now.
std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> tasks;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *task = opendir(dir.c_str())) {
        while (const dirent *d = readdir(task)) {
            if (const int tid = std::atoi(d->d_name); tid > 0) {
                tasks.push_back(static_cast<pid_t>(tid));
            }
        }
        closedir(task);
    }
    return tasks;
}

// Whether a new descriptor `fd` leaves enough below the limit of open
// files for the looks (the sampler keeps one per process, and the process
// library opens one per read): descriptors are handed out lowest first.
bool leaves_enough(int fd)
{
    constexpr rlim_t kept_for_the_looks = 64;
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(fd) + kept_for_the_looks < limit.rlim_cur;
}

// Errors that say nothing about a processor: the recorder is out of
// descriptors or memory, or the task is gone.
bool about_the_recorder(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ESRCH;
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
    // Out of descriptors, permission is not what is missing.
    const bool descriptors =
        problem.ends_with(std::strerror(EMFILE)) || problem.ends_with(std::strerror(ENFILE));
    return "exact switches need perf events (" + problem + "): " +
           (descriptors ? "raise the limit of open files (ulimit -n)"
                        : "run as root, or sysctl kernel.perf_event_paranoid=2") +
           (sampling ? "; sampling /proc instead" : "");
}

std::string probe()
{
    timespec origin{};
    Source trial(origin);
    return trial.open(getpid());
}

std::vector<int> online_processors()
{
    const int fd = open(online_path(), O_RDONLY | O_CLOEXEC);
    std::vector<int> ids = read_online(fd);
    if (fd >= 0) {
        close(fd);
    }
    if (ids.empty()) {
        for (long id = 0; id < sysconf(_SC_NPROCESSORS_ONLN); ++id) {
            ids.push_back(static_cast<int>(id));
        }
    }
    return ids;
}

Source::~Source()
{
    for (const Event &e : events_) {
        close(e.fd);
    }
    for (const Buffer &b : buffers_) {
        munmap(b.map, b.map_size);
    }
    if (online_fd_ >= 0) {
        close(online_fd_);
    }
}

// Opens one event, and writes its records into the processor's buffer
// (made by its first event). Returns its descriptor, or -1 with `problem`
// and errno set.
int Source::open_on(pid_t tid, int cpu, std::string &problem)
{
    perf_event_attr a = attributes(lost_format_);
    a.mmap = a.mmap2 = mappings_wanted_ ? 1 : 0;
    long fd = syscall(SYS_perf_event_open, &a, tid, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0 && errno == EINVAL && lost_format_) {
        // A kernel before 6.0: no count of each event's losses.
        lost_format_ = false;
        a = attributes(false);
        a.mmap = a.mmap2 = mappings_wanted_ ? 1 : 0;
        fd = syscall(SYS_perf_event_open, &a, tid, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    }
    if (fd >= 0 && !leaves_enough(static_cast<int>(fd))) {
        close(static_cast<int>(fd));
        fd = -1;
        errno = EMFILE;
    }
    if (fd < 0) {
        problem = std::string("perf_event_open: ") + std::strerror(errno);
        return -1;
    }
    const auto shared = std::find_if(buffers_.begin(), buffers_.end(),
                                     [cpu](const Buffer &b) { return b.cpu == cpu; });
    if (shared != buffers_.end() &&
        ioctl(static_cast<int>(fd), PERF_EVENT_IOC_SET_OUTPUT, shared->fd) == 0) {
        events_.push_back(
            {static_cast<int>(fd), cpu, static_cast<std::size_t>(shared - buffers_.begin())});
        return static_cast<int>(fd);
    }
    const std::size_t size = (1 + buffer_pages()) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), 0);
    if (map == MAP_FAILED) {
        const int error = errno;
        problem = std::string("a buffer for perf events: ") + std::strerror(error);
        close(static_cast<int>(fd));
        errno = error;
        return -1;
    }
    buffers_.push_back({static_cast<int>(fd), cpu, map, size});
    wakeups_.push_back(static_cast<int>(fd));
    events_.push_back({static_cast<int>(fd), cpu, buffers_.size() - 1});
    return static_cast<int>(fd);
}

// Closes the events and buffers opened since there were `events` and
// `buffers` of them.
void Source::close_since(std::size_t events, std::size_t buffers)
{
    for (std::size_t i = events; i < events_.size(); ++i) {
        close(events_[i].fd);
    }
    events_.resize(events);
    for (std::size_t i = buffers; i < buffers_.size(); ++i) {
        munmap(buffers_[i].map, buffers_[i].map_size);
        std::erase(wakeups_, buffers_[i].fd);
    }
    buffers_.resize(buffers);
}

// Opens the events on one task on every processor. On the first task, a
// processor refused while others were not (and not for want of
// descriptors or memory) is left unfollowed; any other refusal closes
// what was opened for the task and says why.
std::string Source::open_task(pid_t tid, bool first)
{
    const std::size_t events = events_.size(), buffers = buffers_.size();
    std::string problem;
    std::vector<ProcessorChange> refused;
    for (int cpu : cpus_) {
        if (open_on(tid, cpu, problem) >= 0) {
            continue;
        }
        const int error = errno;
        if (!first || about_the_recorder(error)) {
            close_since(events, buffers);
            errno = error;
            return problem;
        }
        refused.push_back({ProcessorChange::refused, cpu, 0, problem});
    }
    if (refused.size() == cpus_.size()) {
        return problem; // refused everywhere: perf events are not allowed
    }
    for (const ProcessorChange &c : refused) {
        std::erase(cpus_, c.cpu);
        changes_.push_back(c);
    }
    return "";
}

std::string Source::open(pid_t tid)
{
    if (cpus_.empty()) {
        cpus_ = online_ = online_processors();
    }
    return open_task(tid, events_.empty());
}

std::string Source::open_running(const std::vector<pid_t> &roots)
{
    if (cpus_.empty()) {
        cpus_ = online_ = online_processors();
    }
    std::string refused;
    for (pid_t pid : processes_of(roots)) {
        const std::size_t events = events_.size(), buffers = buffers_.size();
        std::string problem;
        for (pid_t tid : threads_of(pid)) {
            problem = open_task(tid, events_.empty());
            // A thread that ended meanwhile is no reason to give up.
            if (!problem.empty() && errno != ESRCH) {
                break;
            }
            problem.clear();
        }
        if (!problem.empty()) {
            close_since(events, buffers); // all of its threads, or none
            unfollowed_.push_back(pid);
            if (unfollowed_why_.empty()) {
                unfollowed_why_ = problem;
            }
            refused = problem;
        }
    }
    if (events_.empty() && !refused.empty()) {
        unfollowed_.clear();
        unfollowed_why_.clear();
        return refused;
    }
    return "";
}

void Source::read(std::vector<Record> &out)
{
    const std::size_t from = out.size();
    for (Buffer &b : buffers_) {
        read_one(b, out);
    }
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                     [](const Record &a, const Record &b) { return a.t < b.t; });
}

std::uint64_t Source::lost_counted(const Event &e) const
{
    Counts counts;
    if (!lost_format_ || ::read(e.fd, &counts, sizeof counts) != sizeof counts) {
        return 0;
    }
    return counts.lost;
}

Lost Source::lost(bool ask_events) const
{
    Lost lost;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        const Buffer &b = buffers_[i];
        std::uint64_t counted = 0;
        for (const Event &e : events_) {
            counted += ask_events && e.buffer == i ? lost_counted(e) : 0;
        }
        lost.count += std::max(b.lost_said, counted);
        lost.maybe_more = lost.maybe_more || (b.near_full && !(ask_events && lost_format_));
    }
    return lost;
}

void Source::hung_up(int fd)
{
    std::erase(wakeups_, fd);
}

std::vector<ProcessorChange> Source::check_processors(double last_look)
{
    if (online_fd_ < 0) {
        online_fd_ = ::open(online_path(), O_RDONLY | O_CLOEXEC);
    }
    const std::vector<int> now = read_online(online_fd_);
    std::vector<ProcessorChange> found;
    if (now.empty() || now == online_) {
        return found;
    }
    for (int cpu : now) {
        if (std::find(online_.begin(), online_.end(), cpu) == online_.end()) {
            found.push_back({ProcessorChange::came_online, cpu, last_look, ""});
        }
    }
    for (int cpu : online_) {
        if (std::find(now.begin(), now.end(), cpu) == now.end()) {
            found.push_back({ProcessorChange::went_offline, cpu, last_look, ""});
        }
    }
    online_ = now;
    changes_.insert(changes_.end(), found.begin(), found.end());
    return found;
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

void Source::read_one(Buffer &b, std::vector<Record> &out)
{
    auto *page = static_cast<perf_event_mmap_page *>(b.map);
    const std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = page->data_tail;
    const auto *data = static_cast<const unsigned char *>(b.map) + page->data_offset;
    const std::uint64_t size = page->data_size;
    // Nothing is dropped while the largest record still fits: only what
    // came since the last reading fills it.
    b.near_full =
        b.near_full || size - (head - tail) < std::min<std::uint64_t>(largest_record, size);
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
        if (decode(raw, origin_, r, b.lost_said)) {
            out.push_back(std::move(r));
        }
        tail += raw.header.size;
    }
    __atomic_store_n(&page->data_tail, tail, __ATOMIC_RELEASE);
}

} // namespace switches
