// Process facts come from libproc2, which reads /proc/PID/stat (and, for a
// new PID, status: to tell a process from a thread) for just the PIDs asked
// for. Three things are read by hand: the last PID handed out
// (/proc/loadavg) and the list of PIDs, since the kernel need not offer a
// list of a process's children, and /proc/PID/schedstat, with the time on a
// processor and waiting for one in nanoseconds, where libproc2 gives clock
// ticks of processor time only.
#include "sampler.h"

#include <libproc2/pids.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace sampler
{
namespace
{

// The items read; the thread group id comes last and only for new PIDs.
enum pids_item items[] = {PIDS_ID_PID,      PIDS_ID_PPID,     PIDS_ID_PGRP,   PIDS_STATE,
                          PIDS_SCHED_CLASS, PIDS_PRIORITY_RT, PIDS_NICE,      PIDS_CMD,
                          PIDS_TICS_ALL,    PIDS_TICS_BEGAN,  PIDS_PROCESSOR, PIDS_ID_TGID};
enum rel_item {
    rel_pid,
    rel_ppid,
    rel_pgrp,
    rel_state,
    rel_policy,
    rel_rtprio,
    rel_nice,
    rel_cmd,
    rel_tics,
    rel_began,
    rel_processor,
    rel_tgid
};
constexpr int items_without_tgid = static_cast<int>(std::size(items)) - 1;

// libproc2 takes at most this many PIDs per select.
constexpr std::size_t select_chunk = 200;
// Up to this many PIDs handed out since the last look are read one by one;
// beyond it, listing /proc is cheaper.
constexpr pid_t probe_limit = 32;

pids_info *new_info(int count)
{
    pids_info *info = nullptr;
    if (procps_pids_new(&info, items, count) < 0) {
        throw std::runtime_error("libproc2: cannot read processes");
    }
    return info;
}

// The facts of one libproc2 stack; processor time from clock ticks until
// schedstat gives it in nanoseconds.
facts::Process fact_of(const pids_stack *stack, [[maybe_unused]] pids_info *info)
{
    static const long ns_per_tick = 1000000000L / sysconf(_SC_CLK_TCK);
    facts::Process f;
    f.pid = PIDS_VAL(rel_pid, s_int, stack, info);
    f.ppid = PIDS_VAL(rel_ppid, s_int, stack, info);
    f.pgid = PIDS_VAL(rel_pgrp, s_int, stack, info);
    f.state = static_cast<char>(PIDS_VAL(rel_state, s_ch, stack, info));
    f.policy = PIDS_VAL(rel_policy, s_int, stack, info);
    f.rtprio = PIDS_VAL(rel_rtprio, s_int, stack, info);
    f.nice = PIDS_VAL(rel_nice, s_int, stack, info);
    f.processor = PIDS_VAL(rel_processor, s_int, stack, info);
    const char *cmd = PIDS_VAL(rel_cmd, str, stack, info);
    std::strncpy(f.command.data(), cmd != nullptr ? cmd : "?", f.command.size() - 1);
    f.cpu_ns = static_cast<std::int64_t>(PIDS_VAL(rel_tics, ull_int, stack, info)) * ns_per_tick;
    return f;
}

} // namespace

Sampler::Sampler()
    : info_(new_info(items_without_tgid)), proc_dir_(opendir("/proc")),
      loadavg_fd_(open("/proc/loadavg", O_RDONLY | O_CLOEXEC))
{
    if (proc_dir_ == nullptr) {
        procps_pids_unref(&info_);
        throw std::runtime_error("/proc: cannot be listed");
    }
    no_schedstat_ = access("/proc/self/schedstat", R_OK) != 0;
}

Sampler::~Sampler()
{
    for (const auto &[pid, w] : watched_) {
        if (w.schedstat_fd >= 0) {
            close(w.schedstat_fd);
        }
    }
    if (loadavg_fd_ >= 0) {
        close(loadavg_fd_);
    }
    closedir(static_cast<DIR *>(proc_dir_));
    if (info_fresh_ != nullptr) {
        procps_pids_unref(&info_fresh_);
    }
    procps_pids_unref(&info_);
}

void Sampler::baseline()
{
    last_pid_ = last_pid();
    if (last_pid_ == 0) {
        present_ = list_pids(); // no last PID to go by: new ones by comparing listings
    }
}

void Sampler::watch(pid_t job)
{
    groups_ = {job};
    watched_[job]; // its start time is learnt at the first look
}

void Sampler::watch_running(const std::vector<pid_t> &roots)
{
    // Every process once, with its parent and group.
    enum pids_item all_items[] = {PIDS_ID_PID, PIDS_ID_PPID, PIDS_ID_PGRP};
    pids_info *all = nullptr;
    if (procps_pids_new(&all, all_items, 3) < 0) {
        throw std::runtime_error("libproc2: cannot read processes");
    }
    std::multimap<pid_t, pid_t> children;
    if (const pids_fetch *fetch = procps_pids_reap(all, PIDS_FETCH_TASKS_ONLY)) {
        for (int i = 0; i < fetch->counts->total; ++i) {
            const pids_stack *stack = fetch->stacks[i];
            const pid_t pid = PIDS_VAL(0, s_int, stack, all);
            children.emplace(PIDS_VAL(1, s_int, stack, all), pid);
            if (std::find(roots.begin(), roots.end(), pid) != roots.end() &&
                PIDS_VAL(2, s_int, stack, all) == pid) {
                groups_.push_back(pid);
            }
        }
    }
    procps_pids_unref(&all);
    std::vector<pid_t> next = roots;
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        if (pid == getpid() || watched_.contains(pid)) {
            continue;
        }
        watched_[pid];
        const auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) {
            next.push_back(it->second);
        }
    }
}

[[gnu::hot]] const std::vector<facts::Process> &Sampler::look(const Switches *switches)
{
    const bool read_all = read_all_next_ || no_schedstat_ || ++looks_since_full_ >= full_every;
    if (read_all) {
        looks_since_full_ = 0;
    }
    read_all_next_ = false;
    check_schedstats(read_all, switches);
    if (switches == nullptr || switches->forked || read_all) {
        find_new_pids(read_all);
    } else {
        fresh_.clear();
    }
    moved_ = moved_ || !fresh_.empty();
    if (wanted_.empty() && fresh_.empty()) {
        if (refreshed_) {
            read_.clear();
            assemble(); // new times of processes that only ran
        }
        return result_; // nothing else moved, nothing new: the facts of the last look
    }
    read_wanted();
    settle_watched();
    admit_newcomers();
    assemble();
    return result_;
}

// Whether the records say `pid` only ran and waited for a processor since
// the last look, and it was read in full lately: then its new times and
// processor are all that changed.
[[gnu::hot]] bool Sampler::only_ran(pid_t pid, Watched &w, const Switches *switches) const
{
    if (switches == nullptr || !w.have_fact || w.fact.state != 'R' ||
        w.unread + 1 >= busy_full_every || !switches->runnable.contains(pid) ||
        switches->eventful.contains(pid)) {
        return false;
    }
    w.fact.cpu_ns = w.schedstat.run_ns;
    w.fact.wait_ns = w.schedstat.wait_ns;
    if (const auto cpu = switches->processor.find(pid); cpu != switches->processor.end()) {
        w.fact.processor = cpu->second;
    }
    return true;
}

// Every watched process's schedstat; those that moved (or all) are wanted
// for a full read, but those the records show only ran.
[[gnu::hot]] void Sampler::check_schedstats(bool read_all, const Switches *switches)
{
    wanted_.clear();
    moved_ = false;
    refreshed_ = false;
    for (auto &[pid, w] : watched_) {
        const Schedstat before = w.schedstat;
        const bool readable = read_schedstat(pid, w);
        w.moved = !readable || !w.have_fact || !(w.schedstat == before);
        moved_ = moved_ || w.moved;
        const bool ran = !read_all && w.moved && readable && only_ran(pid, w, switches);
        refreshed_ = refreshed_ || ran;
        w.wanted = read_all || (w.moved && !ran);
        w.unread = w.wanted ? 0 : w.unread + 1;
        w.found = !w.wanted; // unchanged: still there as it was
        if (w.wanted) {
            wanted_.push_back(pid);
        }
    }
}

// New PIDs, only when one of the job may have been created: a watched
// process moved or is runnable (and may be running since before the last
// look without a visible step), or at a full read.
[[gnu::hot]] void Sampler::find_new_pids(bool read_all)
{
    fresh_.clear();
    const bool may_have_forked =
        read_all || std::any_of(watched_.begin(), watched_.end(), [](const auto &entry) {
            return entry.second.moved || entry.second.fact.state == 'R';
        });
    if (!may_have_forked) {
        return;
    }
    const pid_t last = last_pid();
    if (last > 0 && last == last_pid_) {
        return; // no process created since the last reading
    }
    if (last > 0 && last_pid_ > 0) {
        // The PIDs handed out since the last reading, PIDs going round
        // from the top to the bottom of their range: a few are read one by
        // one (some may be threads or gone already: reading sorts it out),
        // many are taken from a listing of /proc.
        const bool wrapped = last < last_pid_;
        if (!wrapped && last - last_pid_ <= probe_limit) {
            for (pid_t pid = last_pid_ + 1; pid <= last; ++pid) {
                fresh_.push_back(pid);
            }
        } else {
            for (pid_t pid : list_pids()) {
                if (wrapped ? pid > last_pid_ || pid <= last : pid > last_pid_ && pid <= last) {
                    fresh_.push_back(pid);
                }
            }
        }
    } else {
        std::vector<pid_t> now = list_pids();
        std::set_difference(now.begin(), now.end(), present_.begin(), present_.end(),
                            std::back_inserter(fresh_));
        present_ = std::move(now);
    }
    last_pid_ = last;
    std::erase_if(fresh_, [this](pid_t pid) { return watched_.contains(pid); });
}

// libproc2 reads the wanted watched processes and the new PIDs; threads
// among the new PIDs are dropped.
void Sampler::read_wanted()
{
    read_.clear();
    const auto select = [this](pids_info *info, const std::vector<pid_t> &pids, bool fresh) {
        for (std::size_t from = 0; from < pids.size(); from += select_chunk) {
            unsigned these[select_chunk];
            const std::size_t n = std::min(select_chunk, pids.size() - from);
            std::copy_n(pids.begin() + static_cast<long>(from), n, these);
            const pids_fetch *fetch =
                procps_pids_select(info, these, static_cast<int>(n), PIDS_SELECT_PID);
            if (fetch == nullptr) {
                continue;
            }
            for (int i = 0; i < fetch->counts->total; ++i) {
                const pids_stack *stack = fetch->stacks[i];
                if (fresh && PIDS_VAL(rel_tgid, s_int, stack, info) !=
                                 PIDS_VAL(rel_pid, s_int, stack, info)) {
                    continue; // a thread of some process, not a process
                }
                read_.push_back({fact_of(stack, info), PIDS_VAL(rel_began, ull_int, stack, info)});
            }
        }
    };
    select(info_, wanted_, false);
    if (!fresh_.empty()) {
        if (info_fresh_ == nullptr) {
            info_fresh_ = new_info(static_cast<int>(std::size(items))); // at the first new PID
        }
        select(info_fresh_, fresh_, true);
    }
}

// A watched PID read again is the same process when it started at the same
// time; one that started later reuses the PID (the old one is gone, the new
// one is judged like any newcomer). A wanted one not found is gone.
void Sampler::settle_watched()
{
    for (Read &r : read_) {
        auto it = watched_.find(r.fact.pid);
        if (it == watched_.end()) {
            continue;
        }
        Watched &w = it->second;
        if (w.started == 0 || w.started == r.started) {
            w.started = r.started;
            w.found = true;
            r.keep = true;
        } else {
            forget(r.fact.pid);
        }
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
        const pid_t pid = it->first;
        const bool gone = !it->second.found;
        ++it;
        if (gone) {
            forget(pid);
            read_all_next_ = true; // its parent, its children may change now
        }
    }
}

// Newcomers join when their parent is watched or they are in the job's
// group. A parent may itself be a newcomer of this look: repeat until
// nothing more joins.
void Sampler::admit_newcomers()
{
    for (bool joined = true; joined;) {
        joined = false;
        for (Read &r : read_) {
            const bool in_group =
                std::find(groups_.begin(), groups_.end(), r.fact.pgid) != groups_.end();
            if (!r.keep && (in_group || watched_.contains(r.fact.ppid))) {
                Watched &w = watched_[r.fact.pid];
                w.started = r.started;
                w.found = true;
                r.keep = true;
                joined = true;
                read_all_next_ = true;
            }
        }
    }
}

// The look's facts: those read now, with this look's schedstat, and the
// last facts of those that did not move.
void Sampler::assemble()
{
    for (const Read &r : read_) {
        if (!r.keep) {
            continue;
        }
        Watched &w = watched_.at(r.fact.pid);
        facts::Process f = r.fact;
        if (!no_schedstat_ && (w.schedstat_fd >= 0 || read_schedstat(f.pid, w))) {
            f.cpu_ns = w.schedstat.run_ns;
            f.wait_ns = w.schedstat.wait_ns;
        }
        if (w.have_fact && (w.fact.state != f.state || w.fact.ppid != f.ppid)) {
            read_all_next_ = true; // a process ended, stopped, was adopted...
        }
        w.fact = f;
        w.have_fact = true;
    }
    result_.clear();
    for (const auto &[pid, w] : watched_) {
        if (w.found && w.have_fact) {
            result_.push_back(w.fact);
        }
    }
}

std::vector<pid_t> Sampler::list_pids()
{
    DIR *dir = static_cast<DIR *>(proc_dir_);
    rewinddir(dir);
    std::vector<pid_t> pids;
    pids.reserve(present_.size() + 16);
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (*name < '1' || *name > '9') {
            continue;
        }
        pid_t pid = 0;
        for (; *name >= '0' && *name <= '9'; ++name) {
            pid = pid * 10 + (*name - '0');
        }
        if (*name == '\0') {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The last field of /proc/loadavg; 0 when it cannot be read.
[[gnu::hot]] pid_t Sampler::last_pid()
{
    char text[128];
    const ssize_t n = loadavg_fd_ < 0 ? -1 : pread(loadavg_fd_, text, sizeof text - 1, 0);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    const char *field = std::strrchr(text, ' ');
    return field != nullptr ? static_cast<pid_t>(std::atol(field + 1)) : 0;
}

// The file is made anew at each read from its start: the descriptor is kept
// for the life of the process, saving an open per look.
[[gnu::hot]] bool Sampler::read_schedstat(pid_t pid, Watched &w)
{
    if (no_schedstat_) {
        return false;
    }
    if (w.schedstat_fd < 0) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
        w.schedstat_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (w.schedstat_fd < 0) {
            return false;
        }
    }
    char text[sizeof w.text];
    const ssize_t n = pread(w.schedstat_fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return false;
    }
    if (n == w.length && std::memcmp(text, w.text, static_cast<std::size_t>(n)) == 0) {
        return true; // as at the last look
    }
    text[n] = '\0';
    char *end = nullptr;
    const long long run = std::strtoll(text, &end, 10);
    const long long wait = std::strtoll(end, &end, 10);
    const long long in = std::strtoll(end, &end, 10);
    if (end == text) {
        return false;
    }
    w.schedstat = {run, wait, in};
    std::memcpy(w.text, text, static_cast<std::size_t>(n));
    w.length = static_cast<int>(n);
    return true;
}

void Sampler::forget(pid_t pid)
{
    auto it = watched_.find(pid);
    if (it == watched_.end()) {
        return;
    }
    if (it->second.schedstat_fd >= 0) {
        close(it->second.schedstat_fd);
    }
    watched_.erase(it);
}

} // namespace sampler
