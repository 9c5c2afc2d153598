#include "stretches.h"

#include "styles.h"
#include "units.h"

#include <algorithm>
#include <iterator>

namespace describe
{
namespace
{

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

// The kernel's letter for a process sleeping from `from` to `to`, as the
// looks in between say it (S, D, T...), changing at the looks that saw
// another; where none did (a sleep between two looks, or looks that saw it
// runnable: woken, waiting for a processor), S.
void add_sleep(const timeline::Timeline &recording, const timeline::Process &p, double from,
               double to, std::vector<Stretch> &out)
{
    const auto &samples = recording.samples();
    char letter = 'S';
    double at = from;
    for (std::size_t k = first_sample(recording, p, from); k < p.samples.size(); ++k) {
        const timeline::Sample &s = samples[p.samples[k]];
        if (s.t >= to) {
            break;
        }
        const char seen = s.fact.state;
        if (s.t < from || seen == running || seen == 'Z' || s.from_records || seen == letter) {
            continue;
        }
        if (s.t > at) {
            out.push_back({at, s.t, letter});
        }
        at = std::max(at, s.t);
        letter = seen;
    }
    out.push_back({at, to, letter});
}

// What a process was doing after a record: on a processor, waiting for
// one, or asleep.
enum class Doing { on, waiting, asleep };

void add_stretch(const timeline::Timeline &recording, const timeline::Process &p, Doing doing,
                 double from, double to, std::vector<Stretch> &out)
{
    if (to <= from) {
        return;
    }
    if (doing == Doing::asleep) {
        add_sleep(recording, p, from, to, out);
        return;
    }
    Stretch s{from, to, running};
    (doing == Doing::on ? s.running : s.waiting) = to - from;
    out.push_back(s);
}

// The records of p's own thread within its life (a PID used again is
// another process's).
std::vector<const switches::Record *> own_records(const timeline::Timeline &recording,
                                                  const timeline::Process &p, double life_end)
{
    std::vector<const switches::Record *> own;
    const double from = p.born.value_or(-std::numeric_limits<double>::infinity());
    for (std::size_t i : recording.records_of(p.pid)) {
        const switches::Record &r = recording.records()[i];
        if (r.tid == p.pid && r.t >= from && r.t <= life_end) {
            own.push_back(&r);
        }
    }
    return own;
}

// The stretches of a process from the kernel's switch records: on a
// processor from a switch in to the next switch out; then, taken off while
// runnable, waiting for a processor until the next switch in, or else
// asleep (the looks say how). From its exit on, a zombie while a look saw
// it one. Empty when the process has no switch records.
std::vector<Stretch> exact_stretches(const timeline::Timeline &recording,
                                     const timeline::Process &p)
{
    const double gone = p.gone_at.value_or(recording.end());
    const double life_end = p.exited.value_or(gone);
    const auto own = own_records(recording, p, life_end);
    const auto first_switch = std::find_if(own.begin(), own.end(), [](const auto *r) {
        return r->kind != switches::Kind::fork && r->kind != switches::Kind::exec &&
               r->kind != switches::Kind::exit;
    });
    if (first_switch == own.end()) {
        return {};
    }
    const double start = std::min(p.born.value_or(p.first_seen), own.front()->t);
    // Before its first switch: on a processor if that takes it off; waiting
    // if it was just forked; else asleep.
    Doing doing = (*first_switch)->kind != switches::Kind::switch_in ? Doing::on
                  : p.born                                           ? Doing::waiting
                                                                     : Doing::asleep;
    std::vector<Stretch> out;
    double at = start;
    for (const auto *r : own) {
        const Doing next = r->kind == switches::Kind::switch_in              ? Doing::on
                           : r->kind == switches::Kind::switch_out_preempted ? Doing::waiting
                           : r->kind == switches::Kind::switch_out_sleep     ? Doing::asleep
                                                                             : doing;
        if (next != doing) {
            add_stretch(recording, p, doing, at, r->t, out);
            at = r->t;
            doing = next;
        }
    }
    add_stretch(recording, p, doing, at, life_end, out);
    if (p.exited && p.zombie_at && gone > life_end) {
        out.push_back({life_end, gone, 'Z'});
    }
    return out;
}

} // namespace

std::size_t first_sample(const timeline::Timeline &recording, const timeline::Process &p,
                         double since)
{
    const auto &samples = recording.samples();
    const auto after =
        std::upper_bound(p.samples.begin(), p.samples.end(), since,
                         [&](double t, std::size_t index) { return t < samples[index].t; });
    return after == p.samples.begin() ? 0 : static_cast<std::size_t>(after - p.samples.begin()) - 1;
}

namespace
{

// The stretches from the looks alone.
std::vector<Stretch> sampled_stretches(const timeline::Timeline &recording,
                                       const timeline::Process &p, double since)
{
    const auto &samples = recording.samples();
    const std::size_t first = first_sample(recording, p, since);
    std::vector<Stretch> out = bare_stretches(recording, p, first);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].state != running) {
            continue; // not runnable at its start: no time of it shows
        }
        const facts::Process &now = samples[p.samples[first + i]].fact;
        const facts::Process &next = samples[p.samples[first + i + 1]].fact;
        place_back(out, i, units::seconds(next.cpu_ns - now.cpu_ns),
                   units::seconds(next.wait_ns - now.wait_ns));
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

// A stretch cut to [from, to], its running and waiting in proportion.
void clip(Stretch &s, double from, double to)
{
    const double length = s.to - s.from;
    const double from_ = std::max(s.from, from), to_ = std::min(s.to, to);
    const double kept = length > 0 ? std::max(0.0, to_ - from_) / length : 1;
    s.running *= kept;
    s.waiting *= kept;
    s.from = from_;
    s.to = std::max(from_, to_);
}

// The switches' stretches up to `until`, the looks' from then on: what ran
// on a processor not followed is not in the records.
void sampled_from(const timeline::Timeline &recording, const timeline::Process &p, double until,
                  std::vector<Stretch> &exact)
{
    std::erase_if(exact, [until](const Stretch &s) { return s.from >= until; });
    if (!exact.empty()) {
        clip(exact.back(), exact.back().from, until);
    }
    for (Stretch s : sampled_stretches(recording, p, until)) {
        if (s.to > until) {
            clip(s, until, s.to);
            exact.push_back(s);
        }
    }
}

} // namespace

std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p,
                               double since)
{
    if (p.samples.empty()) {
        return {};
    }
    if (recording.exact() && !p.sampled) {
        const double until = recording.exact_until();
        auto exact = exact_stretches(recording, p);
        if (!exact.empty() && until > exact.front().from) {
            if (until < exact.back().to) {
                sampled_from(recording, p, until, exact);
            }
            std::erase_if(exact, [since](const Stretch &s) { return s.to < since; });
            return exact;
        }
    }
    return sampled_stretches(recording, p, since);
}

std::vector<Stretch> at_resolution(const std::vector<Stretch> &all, double least)
{
    std::vector<Stretch> out;
    for (std::size_t k = 0; k < all.size();) {
        std::size_t j = k + 1;
        if (all[k].to - all[k].from < least) {
            while (j < all.size() && all[j].to - all[j].from < least &&
                   all[j].to - all[k].from < least) {
                ++j;
            }
        }
        if (j == k + 1) {
            out.push_back(all[k]);
            k = j;
            continue;
        }
        Tally tally;
        Stretch group{all[k].from, all[j - 1].to, ' '};
        for (std::size_t i = k; i < j; ++i) {
            tally.add(all[i], group.from, group.to);
            group.running += all[i].running;
            group.waiting += all[i].waiting;
        }
        const char most = tally.most();
        group.state = most == waiting ? running : most;
        if (group.state != running) {
            group.running = group.waiting = 0;
        }
        out.push_back(group);
        k = j;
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

} // namespace describe
