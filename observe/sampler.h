// Finding the processes of a job and reading what the kernel says of them.
#pragma once

#include "facts.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct pids_info;

namespace sampler
{

// Watches one job: the command and every descendant, found as they appear;
// or running processes, attached to, with their descendants.
//
// Each look reads /proc/PID/schedstat of every watched process (kept open):
// the time it spent on a processor, the time it waited on a run queue, and
// how many times it was put on a processor. A process whose three figures
// did not move since the last look has not been on a processor since: its
// state, parent, policy and nice value are as they were, and it cannot have
// created a process. Only processes that moved are read again in full
// (libproc2: /proc/PID/stat), and new processes are looked for only when a
// watched process moved or was runnable. Everything is read again when a
// process appears or ends, after any change of state or parent, and at least
// every `full_every` looks, so that what other processes do to a sleeping
// one (a new nice value or policy) shows within that many looks.
//
// New PIDs are found cheaply: the kernel hands out PIDs in increasing order
// (going round to the bottom of their range at the top) and /proc/loadavg
// ends with the last one given. When it has not moved, no process was
// created; otherwise only the PIDs handed out in between can be new: a few
// are read one by one, and /proc is listed only when there are many. (Where
// /proc/loadavg cannot be read, listings of /proc are compared.) A new PID
// joins the watched set when
// its parent is watched or it is in the job's process group (for attached
// processes, the group of each one that leads its group); a watched process
// stays watched whoever its parent becomes, until it leaves /proc.
//
// A process that is born and ends, or is born and orphaned, between two
// looks is not seen.
//
// Where every switch is recorded, the records since the last look say more
// (Switches): a process whose own records are only switches onto a
// processor and off it while still runnable did nothing but run and wait
// for one. It is still runnable, under the same parent and name; its
// schedstat is read, and its processor is that of its last switch in, but
// it is read in full only every `busy_full_every` looks (for a nice value
// or policy it gave itself). Where no process of the job was forked, no
// new PIDs are looked for (but at the full reads).
struct Switches {
    std::unordered_set<pid_t> runnable;       // had only such records, at least one
    std::unordered_set<pid_t> eventful;       // slept, forked, was forked, exec'd or exited
    std::unordered_map<pid_t, int> processor; // of its last switch in
    bool forked = false;
    void clear()
    {
        runnable.clear();
        eventful.clear();
        processor.clear();
        forked = false;
    }
};

class Sampler
{
  public:
    Sampler();
    ~Sampler();
    Sampler(const Sampler &) = delete;
    Sampler &operator=(const Sampler &) = delete;

    // The processes present now are not part of the job (call before the
    // command starts: PIDs handed out from now on are new); `job` (a process
    // group leader) is then watched from the first look, with its
    // descendants and its group.
    void baseline();
    void watch(pid_t job);
    // Attached processes (after baseline()): `roots` and their descendants
    // present now, the recorder itself excepted, are watched from the first
    // look; each root that leads its process group brings that group in.
    void watch_running(const std::vector<pid_t> &roots);

    // One look: the facts of every watched process still present, by PID.
    // The vector is the sampler's own and is replaced by the next look.
    // With `switches`, what the records said since the last look.
    const std::vector<facts::Process> &look(const Switches *switches = nullptr);

    // Whether the last look found a watched process that was on a processor
    // since the look before (or a new one): while none is, the job's
    // processes are all asleep or waiting.
    bool moved() const
    {
        return moved_;
    }

    static constexpr int full_every = 50;
    static constexpr int busy_full_every = 10;

  private:
    // What /proc/PID/schedstat says.
    struct Schedstat {
        std::int64_t run_ns = 0, wait_ns = 0, switches_in = 0;
        bool operator==(const Schedstat &) const = default;
    };
    struct Watched {
        unsigned long long started = 0; // start time, to tell a reused PID apart; 0 unknown
        int schedstat_fd = -1;
        bool have_fact = false; // `fact` holds its last facts
        bool moved = true;      // schedstat moved (or could not be read) at this look
        bool wanted = true;     // to be read in full at this look
        bool found = false;     // present at this look
        int unread = 0;         // looks since it was read in full
        Schedstat schedstat;    // as read at this look
        char text[64] = {};     // the file's text as last read: unchanged, it is not parsed again
        int length = 0;
        facts::Process fact; // as last read in full, with this look's schedstat
    };

    void check_schedstats(bool read_all, const Switches *switches);
    bool only_ran(pid_t pid, Watched &w, const Switches *switches) const;
    void find_new_pids(bool read_all);
    void read_wanted();
    void settle_watched();
    void admit_newcomers();
    void assemble();

    std::vector<pid_t> list_pids();
    pid_t last_pid();
    bool read_schedstat(pid_t pid, Watched &w);
    void forget(pid_t pid);

    pids_info *info_ = nullptr;       // reads watched processes: stat only
    pids_info *info_fresh_ = nullptr; // reads new PIDs: stat, and status to tell threads apart
    void *proc_dir_ = nullptr;        // DIR *
    std::vector<pid_t> groups_;       // the job's process groups
    int loadavg_fd_ = -1;
    pid_t last_pid_ = 0;         // the last PID handed out, at the last reading
    std::vector<pid_t> present_; // sorted, at the last listing (only without a last PID)
    std::map<pid_t, Watched> watched_;
    int looks_since_full_ = 0;
    bool read_all_next_ = true;
    bool moved_ = true;
    bool refreshed_ = false;    // a fact updated without a full read at this look
    bool no_schedstat_ = false; // processor time from clock ticks, everything read every look

    // Work space of a look, kept to avoid allocations.
    struct Read {
        facts::Process fact;
        unsigned long long started = 0;
        bool keep = false;
    };
    std::vector<pid_t> wanted_, fresh_;
    std::vector<Read> read_;
    std::vector<facts::Process> result_;
};

} // namespace sampler
