/*
 * Turns each recorded process into words and a time-ordered list of what happened to it: its
 * policy, its parents, how its record ends, the processors it used and its share of all processor
 * time. processors_between prefers the switch records when the recording is exact, falls back to
 * the samples in the window, and then to the sample at or before `from`, found by first_sample.
 * events collects parent changes, zombie times and endings of every process before sorting them.
 */
#include "history.h"

#include "stretches.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace describe
{

const char *policy_name(int policy)
{
    switch (policy) {
    case SCHED_OTHER:
        return "OTHER";
    case SCHED_FIFO:
        return "FIFO";
    case SCHED_RR:
        return "RR";
    case SCHED_BATCH:
        return "BATCH";
    case SCHED_IDLE:
        return "IDLE";
    case SCHED_DEADLINE:
        return "DEADLINE";
    // Any value not listed gives "?".
    default:
        return "?";
    }
}

std::string scheduling(const timeline::Process &p, bool brief)
{
    char text[48];
    // For example FIFO, rtprio 50, nice 0 gives "FIFO 50, nice +0", or "FIFO 50 +0" in short; %+d
    // keeps the sign.
    std::snprintf(text, sizeof text, brief ? "%s %d %+d" : "%s %d, nice %+d", policy_name(p.policy),
                  p.rtprio, p.nice);
    return text;
}

std::string parents(const timeline::Process &p, const char *arrow)
{
    // The first parent, then the new parent of each change: first 1234, reparented to 1, gives
    // "1234>1" with arrow ">".
    std::string s = std::to_string(p.first_parent);
    for (const auto &change : p.parent_changes) {
        s += arrow + std::to_string(change.to);
    }
    return s;
}

Ending ending(const timeline::Timeline &recording, const timeline::Process &p)
{
    if (p.gone_at) {
        return {p.gone_at, p.reaped ? "reaped" : "ended"};
    }
    // Not gone: the state of its last sample tells a lingering zombie from a live process.
    return {std::nullopt,
            recording.last_sample(p).fact.state == 'Z' ? "still a zombie" : "still there"};
}

std::string processors_of(const timeline::Timeline &recording, const timeline::Process &p,
                          std::size_t first, std::size_t last)
{
    std::set<int> ids;
    // Stops at `last` or at the end of the samples; -1 (not known) is skipped, and the set sorts
    // and merges ids, so 1, 0, 1 gives "cpus 0, 1".
    for (std::size_t k = first; k <= last && k < p.samples.size(); ++k) {
        const int cpu = recording.samples()[p.samples[k]].fact.processor;
        if (cpu >= 0) {
            ids.insert(cpu);
        }
    }
    std::string s;
    for (int id : ids) {
        s += (s.empty() ? "" : ", ") + std::to_string(id);
    }
    return ids.empty() ? s : (ids.size() == 1 ? "cpu " : "cpus ") + s;
}

namespace
{

std::string cpu_words(const std::set<int> &ids)
{
    std::string s;
    for (int id : ids) {
        s += (s.empty() ? "" : ", ") + std::to_string(id);
    }
    return ids.empty() ? s : (ids.size() == 1 ? "cpu " : "cpus ") + s;
}

} // namespace

std::string processors_between(const timeline::Timeline &recording, const timeline::Process &p,
                               double from, double to)
{
    std::set<int> ids;
    if (recording.exact()) {
        int last = -1; // the processor of its last switch in before `from`
        for (std::size_t i : recording.records_of(p.pid)) {
            const switches::Record &r = recording.records()[i];
            if (r.tid != p.pid || r.kind != switches::Kind::switch_in || r.t > to) {
                continue;
            }
            // Each switch in before `from` replaces `last`, so the one met last there is kept.
            if (r.t < from) {
                last = r.cpu;
            } else {
                ids.insert(r.cpu);
            }
        }
        // No switch in within the window: the processor it was switched onto before `from` is the
        // one it held.
        if (ids.empty() && last >= 0) {
            ids.insert(last);
        }
        if (!ids.empty()) {
            return cpu_words(ids);
        }
    }
    const auto &samples = recording.samples();
    for (std::size_t index : p.samples) {
        const timeline::Sample &s = samples[index];
        if (s.t >= from && s.t <= to && s.fact.processor >= 0) {
            ids.insert(s.fact.processor);
        }
    }
    // No sample in the window: the one sample at or before `from` (first equals last) names the
    // processor, or gives "".
    return ids.empty() ? processors_of(recording, p, first_sample(recording, p, from),
                                       first_sample(recording, p, from))
                       : cpu_words(ids);
}

double share(const timeline::Timeline &recording, const timeline::Process &p)
{
    const std::int64_t total = recording.total_cpu_ns();
    return total > 0 ? static_cast<double>(p.cpu_ns) / static_cast<double>(total) : 0.0;
}

std::vector<Event> events(const timeline::Timeline &recording)
{
    std::vector<Event> list;
    for (const auto &p : recording.processes()) {
        for (const auto &change : p.parent_changes) {
            list.push_back(
                {change.t, p.pid,
                 "parent " + std::to_string(change.from) + " -> " + std::to_string(change.to)});
        }
        if (p.zombie_at) {
            list.push_back({*p.zombie_at, p.pid, "zombie"});
        }
        const Ending end = ending(recording, p);
        if (end.t) {
            list.push_back({*end.t, p.pid, end.word});
        } else {
            // Still there at the end: an at_end entry at the recording's end, with the parent of
            // its last sample.
            list.push_back({recording.end(), p.pid,
                            end.word + " at the end, parent " +
                                std::to_string(recording.last_sample(p).fact.ppid),
                            true});
        }
    }
    // Stable, so entries of equal time keep their order per process, e.g. "zombie" before
    // "reaped".
    std::stable_sort(list.begin(), list.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    return list;
}
} // namespace describe
