/*
 * Builds the text strips, one character per equal-time column. state_strip adds each of a
 * process's stretches into a Tally for every column it touches, then writes each tally's most-held
 * letter, or the gone letter for an empty column starting at or after the process left.
 * processor_strip asks processor_mark for each column's character, which sums each slice's share
 * of the column and picks the holder, other processes or idle time with the largest amount.
 */
#include "strips.h"

#include "styles.h"

#include <algorithm>
#include <cmath>

namespace describe
{

std::string state_strip(const timeline::Timeline &recording, const timeline::Process &p,
                        const Columns &columns)
{
    const auto count = static_cast<std::size_t>(std::max(columns.count, 0));
    std::vector<Tally> tallies(count);
    // Times outside the range clamp to the first or last column; e.g. from 0, per_column 0.5, t
    // 1.2 gives floor(2.4), column 2.
    const auto column_of = [&](double t) {
        return std::clamp(static_cast<int>(std::floor((t - columns.from) / columns.per_column)), 0,
                          columns.count - 1);
    };
    for (const auto &s : stretches(recording, p, columns.from)) {
        // With no columns nothing may be tallied, as column_of has no valid column to give.
        if (s.to < columns.from || count == 0) {
            continue;
        }
        for (int c = column_of(s.from); c <= column_of(s.to); ++c) {
            tallies[static_cast<std::size_t>(c)].add(s, columns.start(c), columns.start(c + 1));
        }
    }
    std::string strip(count, ' ');
    // A process never gone gets a time past the recording's end, so the gone letter does not
    // appear for it.
    const double gone_at = p.gone_at.value_or(recording.end() + columns.per_column);
    for (std::size_t c = 0; c < count; ++c) {
        const char most = tallies[c].most();
        strip[c] = most != ' '                                     ? most
                   : columns.start(static_cast<int>(c)) >= gone_at ? gone.letter
                                                                   : ' ';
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
        // Each slice is taken as spread evenly: a slice from 0 to 2 over a column from 1 to 3
        // overlaps by 1, so half of its held, other and idle amounts count.
        const double part = overlap / (s.to - s.from);
        for (std::size_t k = 0; k < holders.size(); ++k) {
            held[k] += part * s.held[holders[k]];
        }
        other += part * s.other;
        idle += part * s.idle;
    }
    const auto top = std::max_element(held.begin(), held.end());
    // On a tie a watched holder wins over other processes and idle time, and other processes win
    // over idle.
    if (top != held.end() && *top > 0 && *top >= other && *top >= idle) {
        return key(static_cast<std::size_t>(top - held.begin()));
    }
    if (other > 0 && other >= idle) {
        return other_processes.letter;
    }
    return idle > 0 ? idle_time.letter : ' ';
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
