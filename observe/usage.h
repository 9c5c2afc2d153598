// Who held each processor over time: the watched processes, other
// processes and idle time, and the share of each.
#pragma once

#include "stretches.h"
#include "timeline.h"

#include <vector>

namespace describe
{

// Who held one processor over time, from /proc/stat readings (busy, idle)
// and the watched processes' time on a processor between looks, counted on
// the processor each last ran on; when the recording is exact, from every
// switch: the readings' slices are cut at each turn, each piece held by
// the process on the processor or, between turns, a part of the slice's
// other and idle time.
struct Slice {
    double from = 0, to = 0;
    std::vector<double> held; // seconds, by index into Timeline::processes()
    double other = 0;         // seconds for other processes (and the kernel)
    double idle = 0;          // seconds idle
    double total() const;
};
struct ProcessorUse {
    int id = 0;
    std::vector<Slice> slices;
    std::vector<double> held; // seconds over the whole recording, by process index
    double other = 0, idle = 0;
    double total() const;
};
// The processors on which a watched process ran, by id; from the reading
// at or before `since` on, when it is given (a busy tick owed by a slice
// before it is then not carried over).
std::vector<ProcessorUse> processors(const timeline::Timeline &recording, double since = all_along);
// The processes that held one of these processors, by index into
// Timeline::processes(), in that order: those the keys are given to.
std::vector<std::size_t> holders(const timeline::Timeline &recording,
                                 const std::vector<ProcessorUse> &uses);

// The slices put together, in order, into pieces at least `least` seconds
// long (the last may be shorter): a picture's pixel, where every switch
// makes a slice.
ProcessorUse at_resolution(const ProcessorUse &u, double least);

// The shares of one processor's time over the whole recording, 0 to 1.
struct Shares {
    std::vector<double> held; // by process index
    double other = 0, idle = 0;
};
Shares shares(const ProcessorUse &u);

} // namespace describe
