#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace timeline
{

[[gnu::hot]] void Timeline::add_look(double t, const std::vector<facts::Process> &facts)
{
    ++looks_;
    end_ = t;
    now_.clear();
    for (const facts::Process &f : facts) {
        const std::size_t index = process_of(t, f);
        now_.push_back(index);
        add_sample(processes_[index], t, f);
    }
    // Seen at the last look and not at this one: gone from now on.
    for (std::size_t i : current_) {
        if (std::find(now_.begin(), now_.end(), i) == now_.end()) {
            Process &p = processes_[i];
            if (!p.gone_at) {
                // An exit recorded and no zombie seen: gone as it exited.
                p.gone_at = p.exited && !p.zombie_at ? *p.exited : t;
                p.reaped = p.zombie_at.has_value();
            }
        }
    }
    std::swap(current_, now_);
}

// The process seen at the last look under this PID, or a new one. The
// sampler drops a reused PID first, so a match is the same process.
[[gnu::hot]] std::size_t Timeline::process_of(double t, const facts::Process &f)
{
    const auto it = std::find_if(current_.begin(), current_.end(),
                                 [&](std::size_t i) { return processes_[i].pid == f.pid; });
    if (it != current_.end()) {
        return *it;
    }
    Process p;
    p.pid = f.pid;
    p.first_seen = t;
    p.first_parent = f.ppid;
    p.last_parent = f.ppid;
    const Process *parent = latest(f.ppid);
    p.sampled = std::find(unfollowed_.begin(), unfollowed_.end(), f.pid) != unfollowed_.end() ||
                (parent != nullptr && parent->sampled);
    if (from_first_look_ && looks_ == 1) {
        p.cpu_before_ns = f.cpu_ns;
        p.wait_before_ns = f.wait_ns;
    }
    processes_.push_back(p);
    return processes_.size() - 1;
}

// The sample, and what it says of the process: its times, a new parent,
// a zombie, its name and scheduling while alive.
[[gnu::hot]] void Timeline::add_sample(Process &p, double t, const facts::Process &f)
{
    Sample s{t, f};
    // Times never go back; a tick-based reading taken when the nanosecond
    // one was not available might.
    s.fact.cpu_ns = std::max(s.fact.cpu_ns - p.cpu_before_ns, p.cpu_ns);
    s.fact.wait_ns = std::max(s.fact.wait_ns - p.wait_before_ns, p.wait_ns);
    p.cpu_ns = s.fact.cpu_ns;
    p.wait_ns = s.fact.wait_ns;
    if (f.ppid != p.last_parent) {
        p.parent_changes.push_back({t, p.last_parent, f.ppid});
        p.last_parent = f.ppid;
    }
    if (f.state == 'Z') {
        if (!p.zombie_at) {
            p.zombie_at = t;
        }
    } else {
        // The name changes at exec only: compared with the last look's first.
        if (p.samples.empty() || std::memcmp(samples_[p.samples.back()].fact.command.data(),
                                             f.command.data(), f.command.size()) != 0) {
            p.command = f.command.data();
        }
        p.policy = f.policy;
        p.rtprio = f.rtprio;
        p.nice = f.nice;
    }
    if (p.command.empty()) {
        p.command = f.command.data();
    }
    p.last_seen = t;
    p.samples.push_back(samples_.size());
    samples_.push_back(s);
}

void Timeline::add_processors(double t, const std::vector<facts::Processor> &processors)
{
    readings_.push_back({t, processors});
}

void Timeline::command_reaped(pid_t pid, double t)
{
    for (std::size_t i : current_) {
        Process &p = processes_[i];
        if (p.pid == pid && !p.gone_at) {
            // Seen as a zombie or not, the recorder has just reaped it.
            p.gone_at = t;
            p.reaped = true;
            if (!p.zombie_at) {
                p.zombie_at = t;
            }
        }
    }
    std::erase_if(current_, [&](std::size_t i) { return processes_[i].pid == pid; });
}

// The time on a processor and waiting for one of a process up to `until`,
// from its switches: switch in to switch out, and fork or preemption to
// switch in.
std::pair<double, double> Timeline::record_times(const Process &p, double until) const
{
    double on_since = -1, waiting_since = p.born.value_or(-1), on = 0, waited = 0;
    for (std::size_t i : records_of(p.pid)) {
        const switches::Record &r = records_[i];
        if (r.t > until) {
            break;
        }
        if (r.tid != p.pid || r.t < p.born.value_or(r.t)) {
            continue;
        }
        if (r.kind == switches::Kind::switch_in) {
            waited += waiting_since >= 0 ? r.t - waiting_since : 0;
            on_since = r.t;
            waiting_since = -1;
        } else if (on_since >= 0 &&
                   (r.kind == switches::Kind::switch_out_preempted ||
                    r.kind == switches::Kind::switch_out_sleep || r.kind == switches::Kind::exit)) {
            on += r.t - on_since;
            on_since = -1;
            waiting_since = r.kind == switches::Kind::switch_out_preempted ? r.t : -1;
        }
    }
    on += on_since >= 0 ? until - on_since : 0;
    waited += waiting_since >= 0 ? until - waiting_since : 0;
    return {on, waited};
}

// A process no look saw gets its times from its switches.
void Timeline::times_from_records(Process &p)
{
    const auto [on, waited] = record_times(p, p.exited.value_or(end_));
    p.cpu_ns = static_cast<std::int64_t>(on * 1e9);
    p.wait_ns = static_cast<std::int64_t>(waited * 1e9);
}

void Timeline::finish(double t)
{
    end_ = std::max(end_, t);
    for (Process &p : processes_) {
        if (p.samples.size() == 1 && samples_[p.samples[0]].from_records) {
            times_from_records(p);
        }
    }
    // Processes whose exit was recorded after the last look.
    for (std::size_t i : current_) {
        Process &p = processes_[i];
        if (p.exited && !p.zombie_at && !p.gone_at) {
            p.gone_at = p.exited;
        }
    }
    std::erase_if(current_, [this](std::size_t i) { return processes_[i].gone_at.has_value(); });
}

std::vector<pid_t> Timeline::alive_pids() const
{
    std::vector<pid_t> pids;
    for (std::size_t i : current_) {
        pids.push_back(processes_[i].pid);
    }
    return pids;
}

bool Timeline::only_stray_zombies() const
{
    const auto watched = [this](pid_t pid) {
        return std::any_of(current_.begin(), current_.end(),
                           [&](std::size_t i) { return processes_[i].pid == pid; });
    };
    return std::all_of(current_.begin(), current_.end(), [&](std::size_t i) {
        const facts::Process &f = last_sample(processes_[i]).fact;
        return f.state == 'Z' && !watched(f.ppid);
    });
}

std::int64_t Timeline::total_cpu_ns() const
{
    std::int64_t total = 0;
    for (const Process &p : processes_) {
        total += p.cpu_ns;
    }
    return total;
}

void Timeline::add_records(const std::vector<switches::Record> &batch, switches::Lost lost)
{
    lost_ = lost.count;
    maybe_lost_more_ = lost.maybe_more;
    for (const switches::Record &r : batch) {
        add_record(r);
    }
}

Process *Timeline::latest(pid_t pid)
{
    const auto it = std::find_if(processes_.rbegin(), processes_.rend(),
                                 [&](const Process &p) { return p.pid == pid; });
    return it != processes_.rend() ? &*it : nullptr;
}

void Timeline::add_record(const switches::Record &r)
{
    add_record_only(r);
    end_ = std::max(end_, r.t);
    Process *p = latest(r.pid);
    const bool alive = p != nullptr && std::any_of(current_.begin(), current_.end(),
                                                   [&](auto i) { return &processes_[i] == p; });
    if (r.kind == switches::Kind::fork) {
        if (alive) {
            p->born = p->born.value_or(r.t);
            return;
        }
        // Not seen by any look yet: watched from its fork on.
        const Process *parent = latest(r.parent);
        facts::Process f;
        f.pid = r.pid;
        f.ppid = r.parent;
        f.state = 'R';
        if (parent != nullptr) {
            std::snprintf(f.command.data(), f.command.size(), "%s", parent->command.c_str());
        }
        const std::size_t index = process_of(r.t, f);
        processes_[index].born = r.t;
        add_sample(processes_[index], r.t, f);
        samples_.back().from_records = true;
        current_.push_back(index);
    } else if (p != nullptr && r.kind == switches::Kind::exec) {
        p->command = r.command;
    } else if (p != nullptr && r.kind == switches::Kind::exit && !p->exited) {
        p->exited = r.t;
        if (p->gone_at && !p->zombie_at) {
            p->gone_at = r.t;
        }
    }
}

double Timeline::exact_until() const
{
    double until = std::numeric_limits<double>::infinity();
    for (const switches::ProcessorChange &c : processor_changes_) {
        if (c.kind != switches::ProcessorChange::went_offline) {
            until = std::min(until, c.from);
        }
    }
    return until;
}

const std::vector<std::size_t> &Timeline::records_of(pid_t pid) const
{
    static const std::vector<std::size_t> none;
    const auto it = records_by_pid_.find(pid);
    return it != records_by_pid_.end() ? it->second : none;
}

void Timeline::add_line(double t, int stream, const char *bytes, std::size_t length)
{
    ++line_total_;
    const double from = std::floor(t / line_interval_) * line_interval_;
    if (line_counts_.empty() || line_counts_.back().from < from) {
        line_counts_.push_back(LineCount{from, {}});
    }
    std::uint64_t &counted = line_counts_.back().lines[stream];
    ++counted;
    if (lines_.size() >= lines_in_full && counted > 1) {
        return;
    }
    lines_.push_back(
        OutputLine{t, stream, std::string(bytes, std::min(length, line_kept)), length});
}

} // namespace timeline

namespace timeline
{
namespace
{

// A process's part of a window: its samples from the last one at or before
// `from` (moved to it) to `to`. False when it has none there.
bool window_samples(const std::vector<Sample> &all, const Process &p, double from, double to,
                    std::vector<Sample> &samples, Process &q)
{
    q = p;
    q.samples.clear();
    for (std::size_t k = 0; k < p.samples.size(); ++k) {
        Sample s = all[p.samples[k]];
        const bool next_before = k + 1 < p.samples.size() && all[p.samples[k + 1]].t <= from;
        if (next_before || s.t > to || (p.gone_at && *p.gone_at <= from)) {
            continue;
        }
        s.t = std::max(s.t, from);
        q.samples.push_back(samples.size());
        samples.push_back(s);
    }
    if (q.samples.empty()) {
        return false;
    }
    // Its times are those it gained within the window.
    const facts::Process base = samples[q.samples.front()].fact;
    for (std::size_t k : q.samples) {
        samples[k].fact.cpu_ns -= base.cpu_ns;
        samples[k].fact.wait_ns -= base.wait_ns;
    }
    q.cpu_ns = samples.back().fact.cpu_ns;
    q.wait_ns = samples.back().fact.wait_ns;
    q.cpu_before_ns = q.wait_before_ns = 0;
    q.first_seen = std::max(p.first_seen, from);
    q.last_seen = std::min(p.last_seen, to);
    std::erase_if(q.parent_changes, [&](const ParentChange &c) { return c.t < from || c.t > to; });
    for (std::optional<double> *t : {&q.zombie_at, &q.gone_at, &q.born, &q.exited}) {
        if (*t && (**t < from || **t > to)) {
            *t = std::nullopt;
        }
    }
    return true;
}

} // namespace

Timeline Timeline::window(double from, double to) const
{
    Timeline w;
    w.start_ = from;
    w.end_ = to;
    w.exact_ = exact_;
    w.lost_ = lost_;
    w.maybe_lost_more_ = maybe_lost_more_;
    w.unfollowed_ = unfollowed_;
    w.unfollowed_why_ = unfollowed_why_;
    w.processor_changes_ = processor_changes_;
    w.line_interval_ = line_interval_;
    w.from_first_look_ = from_first_look_;
    for (const Process &p : processes_) {
        Process q;
        if (window_samples(samples_, p, from, to, w.samples_, q)) {
            w.processes_.push_back(q);
        }
    }
    for (const Sample &s : samples_) {
        w.looks_ += s.t >= from && s.t <= to && !s.from_records ? 1 : 0;
    }
    w.looks_ = std::min(w.looks_, looks_);
    // Each PID's last switch before the window, moved to its start: what
    // it was doing then.
    for (const auto &[pid, list] : records_by_pid_) {
        const switches::Record *before = nullptr;
        for (std::size_t i : list) {
            const switches::Record &r = records_[i];
            if (r.t < from && r.kind != switches::Kind::fork && r.kind != switches::Kind::exec &&
                r.kind != switches::Kind::exit) {
                before = &r;
            }
        }
        if (before != nullptr) {
            switches::Record moved = *before;
            moved.t = from;
            w.add_record_only(moved);
        }
    }
    for (const switches::Record &r : records_) {
        if (r.t >= from && r.t <= to) {
            w.add_record_only(r);
        }
    }
    if (exact_) {
        w.times_in_window();
    }
    for (const ProcessorReading &r : readings_) {
        if (r.t <= to) {
            if (r.t <= from && !w.readings_.empty()) {
                w.readings_.clear();
            }
            w.readings_.push_back(r);
        }
    }
    if (!w.readings_.empty()) {
        w.readings_.front().t = std::max(w.readings_.front().t, from);
    }
    for (const OutputLine &l : lines_) {
        if (l.t >= from && l.t <= to) {
            w.lines_.push_back(l);
        }
    }
    for (const LineCount &c : line_counts_) {
        if (c.from + line_interval_ > from && c.from <= to) {
            w.line_counts_.push_back(c);
            for (std::uint64_t n : c.lines) {
                w.line_total_ += n;
            }
        }
    }
    return w;
}

// In a window of an exact recording, each look's times are those of the
// switches since the window's start: the looks before it counted time from
// before the window.
void Timeline::times_in_window()
{
    if (exact_until() < end_) {
        return; // the looks' times: the switches are not the whole story
    }
    for (Process &p : processes_) {
        if (records_of(p.pid).empty() || p.sampled) {
            continue;
        }
        for (std::size_t k : p.samples) {
            const auto [on, waited] = record_times(p, samples_[k].t);
            samples_[k].fact.cpu_ns = static_cast<std::int64_t>(on * 1e9);
            samples_[k].fact.wait_ns = static_cast<std::int64_t>(waited * 1e9);
        }
        const auto [on, waited] = record_times(p, p.exited.value_or(end_));
        p.cpu_ns = static_cast<std::int64_t>(on * 1e9);
        p.wait_ns = static_cast<std::int64_t>(waited * 1e9);
    }
}

void Timeline::add_record_only(const switches::Record &r)
{
    std::vector<std::size_t> &mine = records_by_pid_[r.pid];
    mine.push_back(records_.size());
    records_.push_back(r);
    // Batches are each in time order; two may overlap by a little (a
    // processor's buffer read before another's record was written).
    if (mine.size() >= 2 && records_[mine[mine.size() - 2]].t > r.t) {
        std::stable_sort(mine.begin(), mine.end(), [this](std::size_t a, std::size_t b) {
            return records_[a].t < records_[b].t;
        });
    }
}

} // namespace timeline
