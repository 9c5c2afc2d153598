// The stretches of a process between two looks, and how a runnable one
// divides into time on a processor and time waiting for one.
#pragma once

#include "timeline.h"

#include <limits>
#include <vector>

namespace describe
{

constexpr double all_along = -std::numeric_limits<double>::infinity();

// The time from one look at a process to the next (the last one to its
// end). `state` is the kernel's letter at the first look. A runnable
// stretch has `running` and `waiting` seconds, from the differences of
// /proc/PID/schedstat: the kernel reports time on a processor at each clock
// tick and switch, and time waiting only when the wait is over, so time
// reported late is placed back over the earlier stretches of the same
// runnable run, as far as they have room. A runnable stretch with nothing
// reported at all waited.
struct Stretch {
    double from = 0, to = 0;
    char state = '?';
    double running = 0, waiting = 0;

    // The share of a runnable stretch spent on a processor, 0 to 1.
    double running_share() const
    {
        const double known = running + waiting;
        return known > 0 ? running / known : 0;
    }
};
// Only the stretches from the one that holds `since` on, when it is given:
// they are the same as those of the whole list (time reported later is
// placed back, never forward).
std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p,
                               double since = all_along);

// The stretches as a drawing `least` seconds fine shows them: consecutive
// stretches shorter than that are put together in groups up to that long,
// each drawn as its main state (a runnable one with its running and waiting
// summed). Every switch of a busy process makes more stretches than a
// picture has pixels.
std::vector<Stretch> at_resolution(const std::vector<Stretch> &all, double least);

// Seconds spent in each shown state (R and W apart) within [from, to).
struct Tally {
    double seconds[128] = {};
    void add(const Stretch &s, double from, double to);
    // The letter with the most time; ' ' when there is none.
    char most() const;
};

// The first of a process's samples (as an index into p.samples) whose
// stretch holds `since`: the last one at or before it, or the first.
std::size_t first_sample(const timeline::Timeline &recording, const timeline::Process &p,
                         double since);

} // namespace describe
