#include "usage.h"

#include "units.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

namespace describe
{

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
    // Every slice of every processor any reading had: one offline for a
    // while is missing from the readings meanwhile, and holds nothing then.
    for (std::size_t j = first; j + 1 < readings.size(); ++j) {
        for (const facts::Processor &after : readings[j + 1].processors) {
            ProcessorUse &u = use[after.id];
            u.id = after.id;
        }
    }
    for (auto &[id, u] : use) {
        u.slices.resize(readings.size() - 1 - first);
        for (std::size_t j = first; j + 1 < readings.size(); ++j) {
            Slice &s = u.slices[j - first];
            s.from = readings[j].t;
            s.to = readings[j + 1].t;
            s.held.assign(recording.processes().size(), 0.0);
        }
    }
    for (std::size_t j = first; j + 1 < readings.size(); ++j) {
        for (const facts::Processor &after : readings[j + 1].processors) {
            const auto &list = readings[j].processors;
            const auto before = std::find_if(list.begin(), list.end(),
                                             [&](const auto &c) { return c.id == after.id; });
            Slice &s = use[after.id].slices[j - first];
            if (before != list.end()) {
                s.other = std::max(0.0, units::seconds(after.busy_ns - before->busy_ns));
                s.idle = std::max(0.0, units::seconds(after.idle_ns - before->idle_ns));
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
            it->second.slices[j].held[pi] += units::seconds(gained);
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

// A watched process's turn on a processor, from the kernel's records.
struct Turn {
    std::size_t process; // index into Timeline::processes()
    int cpu;
    double from, to;
};

// Every turn of the watched processes' own threads, switch in to switch
// out (or exit, or the end).
std::vector<Turn> turns_of(const timeline::Timeline &recording)
{
    std::vector<Turn> turns;
    const auto &processes = recording.processes();
    for (std::size_t pi = 0; pi < processes.size(); ++pi) {
        const timeline::Process &p = processes[pi];
        const double born = p.born.value_or(-1e300);
        const double end = p.exited.value_or(p.gone_at.value_or(recording.end()));
        std::optional<Turn> open;
        for (std::size_t i : recording.records_of(p.pid)) {
            const switches::Record &r = recording.records()[i];
            if (r.tid != p.pid || r.t < born || r.t > end) {
                continue;
            }
            if (r.kind == switches::Kind::switch_in) {
                open = Turn{pi, r.cpu, r.t, r.t};
            } else if (open && r.kind != switches::Kind::fork && r.kind != switches::Kind::exec) {
                open->to = r.t;
                turns.push_back(*open);
                open.reset();
            }
        }
        if (open) {
            open->to = end;
            turns.push_back(*open);
        }
    }
    return turns;
}

// One processor's slices cut at every turn's start and end: each piece
// held by the process on it, or, between turns, its part of the slice's
// other and idle time.
std::vector<Slice> cut_at_turns(const std::vector<Slice> &slices, std::vector<Turn> turns,
                                std::size_t processes)
{
    std::sort(turns.begin(), turns.end(),
              [](const Turn &a, const Turn &b) { return a.from < b.from; });
    std::vector<Slice> pieces;
    for (const Slice &s : slices) {
        std::vector<Slice> mine;
        double at = s.from, held = 0;
        const auto add = [&](double to, std::optional<std::size_t> holder) {
            if (to > at) {
                Slice piece{at, to, std::vector<double>(processes, 0.0), 0, 0};
                if (holder) {
                    piece.held[*holder] = to - at;
                    held += to - at;
                }
                mine.push_back(piece);
                at = to;
            }
        };
        for (const Turn &t : turns) {
            if (t.to > s.from && t.from < s.to) {
                add(std::min(t.from, s.to), std::nullopt);
                add(std::min(t.to, s.to), t.process);
            }
        }
        add(s.to, std::nullopt);
        // The slice's other and idle time over the pieces no turn holds.
        const double free = (s.to - s.from) - held;
        const double other = std::max(0.0, s.other - held);
        for (Slice &piece : mine) {
            const double length = piece.to - piece.from;
            if (free > 0 && piece.total() == 0) {
                piece.other = other * length / free;
                piece.idle = s.idle * length / free;
            }
        }
        pieces.insert(pieces.end(), mine.begin(), mine.end());
    }
    return pieces;
}

// Who held each processor from the switches: the readings' slices (or one
// slice over the recording, when there are too few readings) cut at every
// turn.
std::vector<ProcessorUse> exact_processors(const timeline::Timeline &recording, double since)
{
    const auto turns = turns_of(recording);
    const std::size_t n = recording.processes().size();
    const auto &readings = recording.processor_readings();
    std::map<int, ProcessorUse> use;
    if (readings.size() >= 2) {
        use = slices_from_readings(recording, 0);
    }
    std::vector<ProcessorUse> list;
    for (const Turn &t : turns) {
        ProcessorUse &u = use[t.cpu];
        u.id = t.cpu;
        if (u.slices.empty()) {
            u.slices.push_back(Slice{recording.start(), recording.end(), {}, 0, 0});
        }
    }
    for (auto &[id, u] : use) {
        std::vector<Turn> mine;
        std::copy_if(turns.begin(), turns.end(), std::back_inserter(mine),
                     [id = id](const Turn &t) { return t.cpu == id; });
        u.slices = cut_at_turns(u.slices, mine, n);
        std::erase_if(u.slices, [since](const Slice &s) { return s.to < since; });
        u.held.assign(n, 0.0);
        for (const Slice &s : u.slices) {
            for (std::size_t pi = 0; pi < n; ++pi) {
                u.held[pi] += s.held[pi];
            }
            u.other += s.other;
            u.idle += s.idle;
        }
        if (std::any_of(u.held.begin(), u.held.end(), [](double h) { return h > 0; })) {
            list.push_back(std::move(u));
        }
    }
    return list;
}

} // namespace

std::vector<ProcessorUse> processors(const timeline::Timeline &recording, double since)
{
    // From the switches, unless a processor or a process was not followed:
    // the readings then show every processor, and every process's time.
    const bool followed = recording.exact_until() >= recording.end() &&
                          std::none_of(recording.processes().begin(), recording.processes().end(),
                                       [](const timeline::Process &p) { return p.sampled; });
    if (recording.exact() && followed) {
        return exact_processors(recording, since);
    }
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

ProcessorUse at_resolution(const ProcessorUse &u, double least)
{
    ProcessorUse out = u;
    out.slices.clear();
    for (const Slice &s : u.slices) {
        if (!out.slices.empty() && out.slices.back().to - out.slices.back().from < least) {
            Slice &last = out.slices.back();
            last.to = s.to;
            for (std::size_t i = 0; i < last.held.size() && i < s.held.size(); ++i) {
                last.held[i] += s.held[i];
            }
            last.other += s.other;
            last.idle += s.idle;
        } else {
            out.slices.push_back(s);
        }
    }
    return out;
}

Shares shares(const ProcessorUse &u)
{
    const double total = std::max(u.total(), 1e-9);
    Shares s;
    for (double h : u.held) {
        s.held.push_back(h / total);
    }
    s.other = u.other / total;
    s.idle = u.idle / total;
    return s;
}

} // namespace describe
