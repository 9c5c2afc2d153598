// What became of each process: its parents and scheduling in words, how
// its record ends, its share of the processor time, and the events of the
// recording in time order.
#pragma once

#include "timeline.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace describe
{

// Name of a scheduling policy: OTHER, FIFO, RR, BATCH, IDLE, DEADLINE.
const char *policy_name(int policy);
// Policy, real-time priority and nice value: "OTHER 0, nice +0", or in
// short "OTHER 0 +0".
std::string scheduling(const timeline::Process &p, bool brief = false);
// The parents, first to last: "1234", "1234>1" with arrow ">".
std::string parents(const timeline::Process &p, const char *arrow);

// How a process's record ends: when (if it ended while recorded) and the
// word for it: "reaped", "ended", "still a zombie", "still there".
struct Ending {
    std::optional<double> t;
    std::string word;
};
Ending ending(const timeline::Timeline &recording, const timeline::Process &p);

// The processors a process was last seen on at its samples `first` to
// `last` (indexes into p.samples): "cpu 1", "cpus 0, 1", or "" when the
// kernel did not say.
std::string processors_of(const timeline::Timeline &recording, const timeline::Process &p,
                          std::size_t first, std::size_t last);

// The processors a process ran on from `from` to `to`: from its switches
// in when the recording is exact (and it has any then), else from its
// samples in that time, as processors_of.
std::string processors_between(const timeline::Timeline &recording, const timeline::Process &p,
                               double from, double to);

// Its share of the time on a processor of all processes together, 0 to 1.
double share(const timeline::Timeline &recording, const timeline::Process &p);

// What happened to each process, in time order: new parents, zombies, ends
// (and, at the end of the recording, what was still there).
struct Event {
    double t;
    pid_t pid;
    std::string what;
    bool at_end = false; // not an event: the state of a process still there at the end
};
std::vector<Event> events(const timeline::Timeline &recording);

} // namespace describe
