// What was recorded: every look at every watched process, the processors'
// times now and then, and what follows from the looks for each process
// (when it was first and last seen, when its parent changed, when it became
// a zombie, when it ended or was reaped, and the time it spent on a
// processor and waiting for one).
#pragma once

#include "facts.h"
#include "switches.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace timeline
{

struct Sample {
    double t = 0; // seconds since the command was started (or the watching)
    facts::Process fact;
    // Not a look: made from the kernel's fork record of a process no look
    // had seen yet (its state R, its name its parent's).
    bool from_records = false;
};

struct ParentChange {
    double t = 0; // first look that showed the new parent
    pid_t from = 0;
    pid_t to = 0;
};

struct Process {
    pid_t pid = 0;
    std::vector<std::size_t> samples; // indexes into Timeline::samples(), in time order
    double first_seen = 0;
    double last_seen = 0;
    pid_t first_parent = 0;
    pid_t last_parent = 0;
    std::vector<ParentChange> parent_changes;
    std::optional<double> zombie_at; // first look that showed it a zombie
    std::optional<double> gone_at;   // first look that no longer found it
    bool reaped = false;             // it was a zombie before it went: its parent reaped it
    std::int64_t cpu_ns = 0;         // time on a processor, at the last look
    std::int64_t wait_ns = 0;        // time waiting for a processor, at the last look
    // Time before the recording, left out of cpu_ns and wait_ns and of the
    // samples: that of a process already running when it was attached to.
    std::int64_t cpu_before_ns = 0, wait_before_ns = 0;
    // From the kernel's records, where they were allowed: when it was
    // forked (not for the command itself: the events open on it after
    // that) and when it exited.
    std::optional<double> born, exited;
    // No event follows it (they were refused for it, or for the process
    // it descends from): its stretches come from the looks.
    bool sampled = false;
    std::string command;                  // the last name seen while alive
    int policy = 0, rtprio = 0, nice = 0; // the last seen while alive
};

// A line the command printed, as it arrived through the recorder.
struct OutputLine {
    double t = 0;           // when its line end arrived (or the output ended)
    int stream = 0;         // output::Stream: standard output, error, or the terminal
    std::string bytes;      // without the line end; as printed, at most line_kept bytes
    std::size_t length = 0; // its length as printed (more than bytes.size() when cut)
};

// Files a process had mapped executable (its program, its interpreter, its
// shared objects): all those of one look at /proc/PID/maps, or one from the
// kernel's mmap records.
struct Mapped {
    double t = 0;
    pid_t pid = 0;
    std::vector<std::string> files;
    std::string command;       // a look's: its name when they were read
    bool from_records = false; // one file, from the kernel's records
};

// How many lines arrived in one sampling interval, by stream.
struct LineCount {
    double from = 0; // the start of the interval
    std::uint64_t lines[3] = {};
};

// The processors' times at one moment.
struct ProcessorReading {
    double t = 0;
    std::vector<facts::Processor> processors;
};

class Timeline
{
  public:
    // The processes of the first look were running before the recording
    // (attached to): their time on a processor and waiting counts from it.
    void count_from_first_look()
    {
        from_first_look_ = true;
    }
    // One look at time t: the facts of every watched process found.
    // Processes seen before and missing from this look are gone from t on.
    void add_look(double t, const std::vector<facts::Process> &facts);
    // The processors' times at time t (taken with a look).
    void add_processors(double t, const std::vector<facts::Processor> &processors);
    // The command was reaped by the recorder at time t.
    void command_reaped(pid_t pid, double t);
    // Recording ended at t. Processes no look saw get their times from
    // their switch records.
    void finish(double t);
    // The kernel's records of switches, forks, execs and exits, in time
    // order since the last batch, and how many more the kernel dropped
    // (`lost`: the count so far). A fork of a process no look has seen
    // makes it one of the watched processes; an exit ends it at once
    // unless a look saw it a zombie. Only with records is the recording
    // exact(): its processes' stretches come from the switches.
    void set_exact()
    {
        exact_ = true;
    }
    bool exact() const
    {
        return exact_;
    }
    void add_records(const std::vector<switches::Record> &batch, switches::Lost lost);
    const std::vector<switches::Record> &records() const
    {
        return records_;
    }
    // Indexes into records() of a PID's records, in time order.
    const std::vector<std::size_t> &records_of(pid_t pid) const;
    std::uint64_t lost_records() const
    {
        return lost_;
    }
    // Whether more records may have been dropped than lost_records() says.
    bool maybe_lost_more() const
    {
        return maybe_lost_more_;
    }
    // Processes attached to that no event follows, and why: they, and the
    // processes they start, are sampled.
    void set_unfollowed(const std::vector<pid_t> &pids, const std::string &why)
    {
        unfollowed_ = pids;
        unfollowed_why_ = why;
    }
    const std::string &unfollowed_why() const
    {
        return unfollowed_why_;
    }
    // Processors not followed, from the start or from when they came
    // online, and those that went offline. From the first not followed on,
    // every process's stretches come from the looks: what ran there is not
    // in the records.
    void add_processor_change(const switches::ProcessorChange &change)
    {
        processor_changes_.push_back(change);
    }
    const std::vector<switches::ProcessorChange> &processor_changes() const
    {
        return processor_changes_;
    }
    // Until when the switches are the whole story (infinity: all along).
    double exact_until() const;
    // A line of the command's output arrived at t (`bytes` without the line
    // end). Every line is counted, in the sampling interval it arrived in;
    // the first lines_in_full are kept, and after them the first line of
    // each stream in each interval: a flood of lines keeps memory bounded.
    void set_line_interval(double seconds)
    {
        line_interval_ = seconds;
    }
    void add_line(double t, int stream, const char *bytes, std::size_t length);
    static constexpr std::size_t lines_in_full = 1000;
    static constexpr std::size_t line_kept = 4096;
    const std::vector<OutputLine> &lines() const
    {
        return lines_;
    }
    const std::vector<LineCount> &line_counts() const
    {
        return line_counts_;
    }
    std::uint64_t line_total() const
    {
        return line_total_;
    }

    // Executable mappings, where the recording asked for them.
    void add_mapped(Mapped m)
    {
        mapped_.push_back(std::move(m));
    }
    const std::vector<Mapped> &mapped() const
    {
        return mapped_;
    }

    const std::vector<Sample> &samples() const
    {
        return samples_;
    }
    // In order of first appearance.
    const std::vector<Process> &processes() const
    {
        return processes_;
    }
    const std::vector<ProcessorReading> &processor_readings() const
    {
        return readings_;
    }
    // Processes seen at the last look: how many, and their PIDs.
    std::size_t alive_count() const
    {
        return current_.size();
    }
    std::vector<pid_t> alive_pids() const;
    // Whether every process seen at the last look is a zombie whose parent
    // is not watched: nothing of the job waits for them, and their parent
    // outside the job (an adopter) may take its time to reap them.
    bool only_stray_zombies() const;
    const Sample &last_sample(const Process &p) const
    {
        return samples_[p.samples.back()];
    }

    double end() const
    {
        return end_;
    }
    // Where the recording starts: 0, or the start of a window.
    double start() const
    {
        return start_;
    }
    // The part of the recording from `from` to `to` (seconds, within
    // start() and end()), times kept as they were: what each process was
    // doing at `from` (its last look and switch before it, moved to it),
    // then every look, record, reading and line up to `to`.
    Timeline window(double from, double to) const;
    std::size_t looks() const
    {
        return looks_;
    }
    // Time on a processor of all processes together.
    std::int64_t total_cpu_ns() const;

  private:
    std::size_t process_of(double t, const facts::Process &f);
    void add_sample(Process &p, double t, const facts::Process &f);

    std::vector<Sample> samples_;
    std::vector<Process> processes_;
    std::vector<ProcessorReading> readings_;
    std::vector<std::size_t> current_; // indexes into processes_ of those seen at the last look
    std::vector<std::size_t> now_;     // work space of add_look
    void add_record(const switches::Record &r);
    void add_record_only(const switches::Record &r); // kept, nothing followed from it
    void times_from_records(Process &p);
    std::pair<double, double> record_times(const Process &p, double until) const;
    void times_in_window();
    Process *latest(pid_t pid);
    std::vector<switches::Record> records_;
    std::unordered_map<pid_t, std::vector<std::size_t>> records_by_pid_;
    std::uint64_t lost_ = 0;
    bool maybe_lost_more_ = false;
    std::vector<pid_t> unfollowed_;
    std::string unfollowed_why_;
    std::vector<switches::ProcessorChange> processor_changes_;
    bool exact_ = false;
    std::vector<OutputLine> lines_;
    std::vector<Mapped> mapped_;
    std::vector<LineCount> line_counts_;
    std::uint64_t line_total_ = 0;
    double line_interval_ = 0.01;
    double end_ = 0;
    double start_ = 0;
    std::size_t looks_ = 0;
    bool from_first_look_ = false;
};

} // namespace timeline
