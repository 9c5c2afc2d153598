#include "history.h"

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
    default:
        return "?";
    }
}

std::string scheduling(const timeline::Process &p, bool brief)
{
    char text[48];
    std::snprintf(text, sizeof text, brief ? "%s %d %+d" : "%s %d, nice %+d", policy_name(p.policy),
                  p.rtprio, p.nice);
    return text;
}

std::string parents(const timeline::Process &p, const char *arrow)
{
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
    return {std::nullopt,
            recording.last_sample(p).fact.state == 'Z' ? "still a zombie" : "still there"};
}

std::string processors_of(const timeline::Timeline &recording, const timeline::Process &p,
                          std::size_t first, std::size_t last)
{
    std::set<int> ids;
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
            list.push_back({recording.end(), p.pid,
                            end.word + " at the end, parent " +
                                std::to_string(recording.last_sample(p).fact.ppid),
                            true});
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    return list;
}
} // namespace describe
