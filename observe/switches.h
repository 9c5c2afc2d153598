// The kernel's own records of the job: every switch of its processes onto
// and off a processor, every fork, exec and exit, each with its time and
// processor. A dummy software perf event opened on the job's first process
// (one per processor, inherited by every process it starts afterwards)
// writes them into ring buffers the recorder reads between its looks.
// Perf events are allowed to the owner of the processes when
// kernel.perf_event_paranoid is 2 or less (or with CAP_PERFMON); where they
// are refused, the recorder samples /proc alone. Where they are refused for
// some processes only (no descriptors left) or some processors (one that
// came online later has no event), the recording goes on, sampled for what
// they cannot follow, and says so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace switches
{

enum class Kind : std::uint8_t {
    switch_in,            // put on a processor
    switch_out_preempted, // taken off while still runnable: waits for a processor
    switch_out_sleep,     // taken off to sleep (or stop, or end)
    fork,                 // a new process; `parent` made it
    exec,                 // it ran a new program, now named `command`
    exit,                 // it ended
};

// The word for a kind in the records' CSV: "switch-in", "fork"...
const char *word(Kind kind);

struct Record {
    double t = 0;  // seconds since the recording's origin
    pid_t pid = 0; // the process (thread group)
    pid_t tid = 0; // its thread the record is about
    int cpu = -1;  // the processor it happened on
    Kind kind = Kind::switch_in;
    pid_t parent = 0;    // fork: the parent process
    std::string command; // exec: the new name
};

// A file mapped executable into a process (the kernel's mmap records,
// asked for with Source::want_mappings): its program, its interpreter, a
// shared object.
struct Mapping {
    double t = 0;
    pid_t pid = 0;
    std::string file;
};

// The ring buffers' size in pages of memory, a power of two: the default,
// and what PROCTIMELINE_RECORD_PAGES asks for (a diagnostic: a tiny buffer
// loses records, which every view then reports).
constexpr unsigned default_pages = 64;
unsigned buffer_pages();

// The processors online now, from /sys/devices/system/cpu/online (ids need
// not start at 0). PROCTIMELINE_ONLINE names another file to read it from:
// a diagnostic, to see what the recorder does when processors come and go.
std::vector<int> online_processors();

// What happened to a processor's switches during the recording.
struct ProcessorChange {
    enum Kind : std::uint8_t {
        refused,      // no event could be opened on it: not followed from the start
        came_online,  // online now, without an event: not followed from `from`
        went_offline, // nothing runs there from `from` on
    } kind = refused;
    int cpu = -1;
    double from = 0; // seconds since the origin: the last look that saw it as before
    std::string why; // refused: the error
};

// Records the kernel dropped (a buffer was full): the count, and whether
// some may have been dropped unsaid (the kernel here cannot count an
// event's losses, and a buffer came near full).
struct Lost {
    std::uint64_t count = 0;
    bool maybe_more = false;
};

class Source
{
  public:
    // `origin`: the recording's origin on CLOCK_MONOTONIC.
    explicit Source(const timespec &origin) : origin_(origin)
    {
    }
    ~Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // Opens the events on one task (a process, or one of its threads) on
    // every processor online; the processes and threads it starts from now
    // on are followed too. Returns "" or why perf events were refused on
    // every processor; a processor refused while others were not is left
    // unfollowed (processor_changes()).
    std::string open(pid_t tid);
    // Opens them on every thread of each process and every descendant
    // running now (processes attached to). Returns "" or why they were
    // refused for all; processes they were refused for alone are left to
    // sampling (unfollowed()).
    std::string open_running(const std::vector<pid_t> &roots);
    bool opened() const
    {
        return !events_.empty();
    }
    // Before open: the files the processes map executable are recorded too.
    void want_mappings()
    {
        mappings_wanted_ = true;
    }
    // Those recorded since the last call (by read), in the order read.
    std::vector<Mapping> take_mappings()
    {
        return std::move(mappings_);
    }
    // Processes attached to that no event follows, and why (the first
    // refusal); empty when all are followed.
    const std::vector<pid_t> &unfollowed() const
    {
        return unfollowed_;
    }
    const std::string &unfollowed_why() const
    {
        return unfollowed_why_;
    }

    // The records written since the last call, in time order, appended to
    // `out`.
    void read(std::vector<Record> &out);
    // The records the kernel dropped so far: those its lost records count
    // and, where the kernel counts each event's losses, those not yet
    // said by one (a loss just before the end is written only once room is
    // made, which may never come).
    // Reading each event's count is a system call per event: `ask_events`
    // at the end; without it, the losses said so far.
    Lost lost(bool ask_events) const;

    // The descriptors to wait on between looks: each becomes readable when
    // its buffer is half full, to be read before it overflows. `hung_up`
    // takes one out (its task ended: it would be readable for ever).
    const std::vector<int> &wakeups() const
    {
        return wakeups_;
    }
    void hung_up(int fd);

    // Compares the processors online now with those at the last call (at
    // first, with those opened on): the changes since, dated `last_look`.
    // A processor that came online has no event: what runs there is not
    // followed from then on.
    std::vector<ProcessorChange> check_processors(double last_look);
    const std::vector<ProcessorChange> &processor_changes() const
    {
        return changes_;
    }

  private:
    struct Event {
        int fd = -1;
        int cpu = -1;
        std::size_t buffer = 0; // index into buffers_ of the buffer it writes into
    };
    // One ring buffer per processor: the first event opened there owns it,
    // the others write into it too (PERF_EVENT_IOC_SET_OUTPUT).
    struct Buffer {
        int fd = -1;
        int cpu = -1;
        void *map = nullptr;
        std::size_t map_size = 0;
        std::uint64_t lost_said = 0; // by its lost records
        bool near_full = false;      // once had less room than the largest record
    };
    int open_on(pid_t tid, int cpu, std::string &problem);
    std::string open_task(pid_t tid, bool first);
    void close_since(std::size_t events, std::size_t buffers);
    void read_one(Buffer &b, std::vector<Record> &out);
    std::uint64_t lost_counted(const Event &e) const;

    timespec origin_;
    std::vector<Event> events_;
    bool mappings_wanted_ = false;
    std::vector<Mapping> mappings_;
    std::vector<Buffer> buffers_;
    std::vector<int> cpus_;   // opened on (online at the first opening)
    std::vector<int> online_; // at the last check
    std::vector<int> wakeups_;
    std::vector<ProcessorChange> changes_;
    std::vector<pid_t> unfollowed_;
    std::string unfollowed_why_;
    bool lost_format_ = true; // the kernel counts each event's losses (PERF_FORMAT_LOST)
    int online_fd_ = -1;
};

// The line that says why exact records were refused and how to allow
// them: "exact switches need perf events (...): run as root, or ..." (or,
// out of descriptors, "raise the limit of open files (ulimit -n)"), and,
// when `sampling`, that the recorder samples instead.
std::string refusal(const std::string &problem, bool sampling);

// Whether perf events may be opened here now: "" or why not (tried on the
// recorder itself).
std::string probe();

} // namespace switches
