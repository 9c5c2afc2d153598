// The kernel's own records of the job: every switch of its processes onto
// and off a processor, every fork, exec and exit, each with its time and
// processor. A dummy software perf event opened on the job's first process
// (one per processor, inherited by every process it starts afterwards)
// writes them into ring buffers the recorder reads between its looks.
// Perf events are allowed to the owner of the processes when
// kernel.perf_event_paranoid is 2 or less (or with CAP_PERFMON); where they
// are refused, the recorder samples /proc alone.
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
    // every processor; the processes and threads it starts from now on are
    // followed too. Returns "" or why perf events were refused.
    std::string open(pid_t tid);
    // Opens them on every thread of each process and every descendant
    // running now (processes attached to).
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

    // The records written since the last call, in time order, appended to
    // `out`; `lost` grows by the count of records the kernel dropped
    // because a buffer was full.
    void read(std::vector<Record> &out, std::uint64_t &lost);

  private:
    struct Event {
        int fd = -1;
        void *map = nullptr;
        std::size_t map_size = 0;
    };
    bool open_on(pid_t tid, int cpu, std::string &problem);
    void read_one(Event &e, std::vector<Record> &out, std::uint64_t &lost);

    timespec origin_;
    std::vector<Event> events_;
    bool mappings_wanted_ = false;
    std::vector<Mapping> mappings_;
    std::vector<int> cpus_;
};

// The line that says why exact records were refused and how to allow
// them: "exact switches need perf events (...): run as root, or ...",
// and, when `sampling`, that the recorder samples instead.
std::string refusal(const std::string &problem, bool sampling);

// Whether perf events may be opened here now: "" or why not (tried on the
// recorder itself).
std::string probe();

} // namespace switches
