#include "describe.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

namespace describe
{
namespace
{

// Colours from Paul Tol's muted scheme, made to be told apart by colour-
// blind readers, and of different lightness so that grey print keeps them
// apart too: running dark, zombie middling, sleeping light. Waiting is a
// light tint of the running colour with stripes of it.
const std::vector<Style> all_styles = {
    {'R', "running", "#332288", nullptr},  {'W', "waiting for a processor", "#d6d3e7", "waiting"},
    {'S', "sleeping", "#88ccee", nullptr}, {'D', "disk sleep", "#ddcc77", nullptr},
    {'Z', "zombie", "#cc6677", nullptr},   {'T', "stopped", "#882255", nullptr},
    {'t', "traced", "#aa4499", nullptr},   {'I', "idle", "#dddddd", nullptr},
    {'X', "dead", "#555555", nullptr},
};
const Style unknown_style = {'?', "other", "#999999", nullptr};

double seconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

// Places the time a stretch reported (on a processor, then waiting before
// it) in that stretch and, when it does not fit, back over the stretches
// before it while they were runnable.
void place_back(std::vector<Stretch> &out, std::size_t i, double run, double wait)
{
    for (std::size_t j = i + 1; j-- > 0 && out[j].state == running && (run > 0 || wait > 0);) {
        Stretch &s = out[j];
        double room = std::max(0.0, s.to - s.from - s.running - s.waiting);
        const double run_here = std::min(run, room);
        s.running += run_here;
        run -= run_here;
        room -= run_here;
        const double wait_here = std::min(wait, room);
        s.waiting += wait_here;
        wait -= wait_here;
    }
}

// The stretches of a process with their state and length; nothing placed.
std::vector<Stretch> bare_stretches(const timeline::Timeline &recording, const timeline::Process &p)
{
    const auto &samples = recording.samples();
    std::vector<Stretch> out(p.samples.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const timeline::Sample &s = samples[p.samples[i]];
        out[i].from = s.t;
        out[i].to =
            i + 1 < out.size() ? samples[p.samples[i + 1]].t : p.gone_at.value_or(recording.end());
        out[i].to = std::max(out[i].to, out[i].from);
        out[i].state = s.fact.state;
    }
    return out;
}

} // namespace

const Style &style(char letter)
{
    for (const Style &s : all_styles) {
        if (s.letter == letter) {
            return s;
        }
    }
    return unknown_style;
}

const std::vector<Style> &styles()
{
    return all_styles;
}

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
                                std::to_string(recording.last_sample(p).fact.ppid)});
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    return list;
}

std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p)
{
    const auto &samples = recording.samples();
    std::vector<Stretch> out = bare_stretches(recording, p);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].state != running) {
            continue; // not runnable at its start: no time of it shows
        }
        const facts::Process &now = samples[p.samples[i]].fact;
        const facts::Process &next = samples[p.samples[i + 1]].fact;
        place_back(out, i, seconds(next.cpu_ns - now.cpu_ns), seconds(next.wait_ns - now.wait_ns));
    }
    // The last stretch has no look after it: it goes on as the one before.
    const std::size_t n = out.size();
    if (n >= 2 && out[n - 1].state == running && out[n - 2].state == running &&
        out[n - 2].running + out[n - 2].waiting > 0) {
        const double length = out[n - 1].to - out[n - 1].from;
        out[n - 1].running = length * out[n - 2].running_share();
        out[n - 1].waiting = length - out[n - 1].running;
    }
    for (Stretch &s : out) {
        if (s.state == running && s.running + s.waiting <= 0) {
            s.waiting = s.to - s.from;
        }
    }
    return out;
}

void Tally::add(const Stretch &s, double from, double to)
{
    // A stretch of no length (a process seen at one look only) still counts.
    const double overlap = s.to > s.from ? std::min(to, s.to) - std::max(from, s.from)
                           : s.from >= from && s.from < to ? 1e-9
                                                           : 0;
    if (overlap <= 0) {
        return;
    }
    if (s.state == running) {
        const double on = overlap * s.running_share();
        seconds[static_cast<unsigned char>(running)] += on;
        seconds[static_cast<unsigned char>(waiting)] += overlap - on;
    } else {
        seconds[static_cast<unsigned char>(s.state) & 127] += overlap;
    }
}

char Tally::most() const
{
    const auto top = std::max_element(std::begin(seconds), std::end(seconds));
    return *top > 0 ? static_cast<char>(top - std::begin(seconds)) : ' ';
}

double Slice::total() const
{
    double sum = other + idle;
    for (double h : held) {
        sum += h;
    }
    return sum;
}

double ProcessorUse::total() const
{
    double sum = other + idle;
    for (double h : held) {
        sum += h;
    }
    return sum;
}

namespace
{

// One slice per pair of readings, for every processor read: its busy time
// (in `other` until the watched processes' part is taken out) and idle time.
std::map<int, ProcessorUse> slices_from_readings(const timeline::Timeline &recording)
{
    const auto &readings = recording.processor_readings();
    std::map<int, ProcessorUse> use;
    for (std::size_t j = 0; j + 1 < readings.size(); ++j) {
        for (const facts::Processor &after : readings[j + 1].processors) {
            const auto &list = readings[j].processors;
            const auto before = std::find_if(list.begin(), list.end(),
                                             [&](const auto &c) { return c.id == after.id; });
            ProcessorUse &u = use[after.id];
            u.id = after.id;
            u.slices.resize(readings.size() - 1);
            Slice &s = u.slices[j];
            s.from = readings[j].t;
            s.to = readings[j + 1].t;
            s.held.assign(recording.processes().size(), 0.0);
            if (before != list.end()) {
                s.other = std::max(0.0, seconds(after.busy_ns - before->busy_ns));
                s.idle = std::max(0.0, seconds(after.idle_ns - before->idle_ns));
            }
        }
    }
    return use;
}

// Each look's new time on a processor goes to the processor the process
// last ran on, in the slice that ends at or after the look.
void count_held(const timeline::Timeline &recording, std::map<int, ProcessorUse> &use)
{
    const auto &readings = recording.processor_readings();
    const auto &processes = recording.processes();
    const auto &samples = recording.samples();
    for (std::size_t pi = 0; pi < processes.size(); ++pi) {
        std::int64_t before = 0;
        for (std::size_t index : processes[pi].samples) {
            const timeline::Sample &s = samples[index];
            const std::int64_t gained = s.fact.cpu_ns - before;
            before = s.fact.cpu_ns;
            const auto after = std::lower_bound(
                readings.begin() + 1, readings.end(), s.t,
                [](const timeline::ProcessorReading &r, double t) { return r.t < t; });
            const auto it = use.find(s.fact.processor);
            if (gained <= 0 || after == readings.end() || it == use.end()) {
                continue;
            }
            const auto j = static_cast<std::size_t>(after - readings.begin() - 1);
            it->second.slices[j].held[pi] += seconds(gained);
        }
    }
}

// What the watched processes did not take of the busy time went to
// others. Busy time counts whole clock ticks: a slice that seems to give
// the watched processes more than it was busy owes the difference to the
// next ones, so that the tick left out now, counted later, is not taken for
// other processes. The totals follow.
void settle(ProcessorUse &u, std::size_t processes)
{
    u.held.assign(processes, 0.0);
    double owed = 0;
    for (Slice &s : u.slices) {
        double held = 0;
        for (std::size_t pi = 0; pi < s.held.size(); ++pi) {
            held += s.held[pi];
            u.held[pi] += s.held[pi];
        }
        const double left = s.other - held - owed;
        s.other = std::max(0.0, left);
        owed = std::max(0.0, -left);
        u.other += s.other;
        u.idle += s.idle;
    }
}

} // namespace

std::vector<ProcessorUse> processors(const timeline::Timeline &recording)
{
    if (recording.processor_readings().size() < 2) {
        return {};
    }
    std::map<int, ProcessorUse> use = slices_from_readings(recording);
    count_held(recording, use);
    std::vector<ProcessorUse> list;
    for (auto &[id, u] : use) {
        settle(u, recording.processes().size());
        if (std::any_of(u.held.begin(), u.held.end(), [](double h) { return h > 0; })) {
            list.push_back(std::move(u));
        }
    }
    return list;
}

} // namespace describe
