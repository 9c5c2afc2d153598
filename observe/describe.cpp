#include "describe.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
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

// Process colours, from Paul Tol's schemes for colour-blind readers, of
// lightness that differs between neighbours (processes are stacked in this
// order in the processor rows); none is that of running.
const char *const palette[] = {"#4477aa", "#ee6677", "#ccbb44", "#aa3377", "#44aa99", "#66ccee"};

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

// The first of a process's samples (as an index into p.samples) whose
// stretch holds `since`: the last one at or before it, or the first.
std::size_t first_sample(const timeline::Timeline &recording, const timeline::Process &p,
                         double since)
{
    const auto &samples = recording.samples();
    const auto after =
        std::upper_bound(p.samples.begin(), p.samples.end(), since,
                         [&](double t, std::size_t index) { return t < samples[index].t; });
    return after == p.samples.begin() ? 0 : static_cast<std::size_t>(after - p.samples.begin()) - 1;
}

// The stretches of a process from its sample `first` on, with their state
// and length; nothing placed.
std::vector<Stretch> bare_stretches(const timeline::Timeline &recording, const timeline::Process &p,
                                    std::size_t first)
{
    const auto &samples = recording.samples();
    std::vector<Stretch> out(p.samples.size() - first);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const timeline::Sample &s = samples[p.samples[first + i]];
        out[i].from = s.t;
        out[i].to = first + i + 1 < p.samples.size() ? samples[p.samples[first + i + 1]].t
                                                     : p.gone_at.value_or(recording.end());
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

const char *process_colour(std::size_t index)
{
    return palette[index % std::size(palette)];
}

char key(std::size_t index)
{
    static const std::string keys = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return index < keys.size() ? keys[index] : '?';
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
                                std::to_string(recording.last_sample(p).fact.ppid),
                            true});
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Event &a, const Event &b) { return a.t < b.t; });
    return list;
}

std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p,
                               double since)
{
    if (p.samples.empty()) {
        return {};
    }
    const auto &samples = recording.samples();
    const std::size_t first = first_sample(recording, p, since);
    std::vector<Stretch> out = bare_stretches(recording, p, first);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].state != running) {
            continue; // not runnable at its start: no time of it shows
        }
        const facts::Process &now = samples[p.samples[first + i]].fact;
        const facts::Process &next = samples[p.samples[first + i + 1]].fact;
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

// One slice per pair of readings from reading `first` on, for every
// processor read: its busy time (in `other` until the watched processes'
// part is taken out) and idle time.
std::map<int, ProcessorUse> slices_from_readings(const timeline::Timeline &recording,
                                                 std::size_t first)
{
    const auto &readings = recording.processor_readings();
    std::map<int, ProcessorUse> use;
    for (std::size_t j = first; j + 1 < readings.size(); ++j) {
        for (const facts::Processor &after : readings[j + 1].processors) {
            const auto &list = readings[j].processors;
            const auto before = std::find_if(list.begin(), list.end(),
                                             [&](const auto &c) { return c.id == after.id; });
            ProcessorUse &u = use[after.id];
            u.id = after.id;
            u.slices.resize(readings.size() - 1 - first);
            Slice &s = u.slices[j - first];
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
// last ran on, in the slice that ends at or after the look (slices from
// reading `first` on).
void count_held(const timeline::Timeline &recording, std::size_t first,
                std::map<int, ProcessorUse> &use)
{
    const auto &readings = recording.processor_readings();
    const auto &processes = recording.processes();
    const auto &samples = recording.samples();
    const auto start = readings.begin() + static_cast<long>(first);
    for (std::size_t pi = 0; pi < processes.size(); ++pi) {
        const auto &list = processes[pi].samples;
        // From the first reading on: all the samples (what a process used
        // before the first look counts in the first slice), or those after
        // the reading, from the time of the one at or before it.
        std::size_t k = 0;
        std::int64_t before = 0;
        if (first > 0) {
            k = first_sample(recording, processes[pi], start->t);
            if (k < list.size() && samples[list[k]].t <= start->t) {
                before = samples[list[k++]].fact.cpu_ns;
            }
        }
        for (; k < list.size(); ++k) {
            const timeline::Sample &s = samples[list[k]];
            const std::int64_t gained = s.fact.cpu_ns - before;
            before = s.fact.cpu_ns;
            const auto after = std::lower_bound(
                start + 1, readings.end(), s.t,
                [](const timeline::ProcessorReading &r, double t) { return r.t < t; });
            const auto it = use.find(s.fact.processor);
            if (gained <= 0 || after == readings.end() || it == use.end()) {
                continue;
            }
            const auto j = static_cast<std::size_t>(after - start - 1);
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

std::vector<ProcessorUse> processors(const timeline::Timeline &recording, double since)
{
    const auto &readings = recording.processor_readings();
    const auto after =
        std::upper_bound(readings.begin(), readings.end(), since,
                         [](double t, const timeline::ProcessorReading &r) { return t < r.t; });
    const std::size_t first =
        after == readings.begin() ? 0 : static_cast<std::size_t>(after - readings.begin()) - 1;
    if (readings.size() < first + 2) {
        return {};
    }
    std::map<int, ProcessorUse> use = slices_from_readings(recording, first);
    count_held(recording, first, use);
    std::vector<ProcessorUse> list;
    for (auto &[id, u] : use) {
        settle(u, recording.processes().size());
        if (std::any_of(u.held.begin(), u.held.end(), [](double h) { return h > 0; })) {
            list.push_back(std::move(u));
        }
    }
    return list;
}

std::vector<std::size_t> holders(const timeline::Timeline &recording,
                                 const std::vector<ProcessorUse> &uses)
{
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < recording.processes().size(); ++i) {
        if (std::any_of(uses.begin(), uses.end(), [&](const auto &u) { return u.held[i] > 0; })) {
            list.push_back(i);
        }
    }
    return list;
}

std::string state_strip(const timeline::Timeline &recording, const timeline::Process &p,
                        const Columns &columns)
{
    const auto count = static_cast<std::size_t>(std::max(columns.count, 0));
    std::vector<Tally> tallies(count);
    const auto column_of = [&](double t) {
        return std::clamp(static_cast<int>(std::floor((t - columns.from) / columns.per_column)), 0,
                          columns.count - 1);
    };
    for (const auto &s : stretches(recording, p, columns.from)) {
        if (s.to < columns.from || count == 0) {
            continue;
        }
        for (int c = column_of(s.from); c <= column_of(s.to); ++c) {
            tallies[static_cast<std::size_t>(c)].add(s, columns.start(c), columns.start(c + 1));
        }
    }
    std::string strip(count, ' ');
    const double gone_at = p.gone_at.value_or(recording.end() + columns.per_column);
    for (std::size_t c = 0; c < count; ++c) {
        const char most = tallies[c].most();
        strip[c] = most != ' ' ? most : columns.start(static_cast<int>(c)) >= gone_at ? gone : ' ';
    }
    return strip;
}

namespace
{

// What a processor's strip shows over [from, to).
char processor_mark(const ProcessorUse &u, const std::vector<std::size_t> &holders, double from,
                    double to)
{
    std::vector<double> held(holders.size(), 0.0);
    double other = 0, idle = 0;
    for (const auto &s : u.slices) {
        const double overlap = std::min(to, s.to) - std::max(from, s.from);
        if (overlap <= 0 || s.to <= s.from) {
            continue;
        }
        const double part = overlap / (s.to - s.from);
        for (std::size_t k = 0; k < holders.size(); ++k) {
            held[k] += part * s.held[holders[k]];
        }
        other += part * s.other;
        idle += part * s.idle;
    }
    const auto top = std::max_element(held.begin(), held.end());
    if (top != held.end() && *top > 0 && *top >= other && *top >= idle) {
        return key(static_cast<std::size_t>(top - held.begin()));
    }
    if (other > 0 && other >= idle) {
        return '#';
    }
    return idle > 0 ? '_' : ' ';
}

} // namespace

std::string processor_strip(const ProcessorUse &u, const std::vector<std::size_t> &holders,
                            const Columns &columns)
{
    std::string strip(static_cast<std::size_t>(std::max(columns.count, 0)), ' ');
    for (int c = 0; c < columns.count; ++c) {
        strip[static_cast<std::size_t>(c)] =
            processor_mark(u, holders, columns.start(c), columns.start(c + 1));
    }
    return strip;
}

} // namespace describe
