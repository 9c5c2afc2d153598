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
