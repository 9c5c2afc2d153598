// One description of what was recorded, shared by every output: what each
// state is called and how it is drawn, a process's parents, scheduling and
// ending, how each stretch between two looks divides into time on a
// processor and time waiting for one, and who held each processor.
#pragma once

#include "timeline.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace describe
{

// The kernel's R is runnable: on a processor, or waiting on a run queue for
// one. The outputs show the two apart, as R and W.
constexpr char running = 'R';
constexpr char waiting = 'W';
constexpr char gone = '.';

struct Style {
    char letter;         // in the text timeline (and the kernel's, but for W)
    const char *word;    // in the legends
    const char *colour;  // the fill in the picture
    const char *pattern; // a pattern over that fill, or nullptr (see svg.cpp)
};

// The style of a state letter; an unknown letter gets a neutral one.
const Style &style(char letter);
// Every state, in the order of the legends.
const std::vector<Style> &styles();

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

// Its share of the time on a processor of all processes together, 0 to 1.
double share(const timeline::Timeline &recording, const timeline::Process &p);

// What happened to each process, in time order: new parents, zombies, ends.
struct Event {
    double t;
    pid_t pid;
    std::string what;
};
std::vector<Event> events(const timeline::Timeline &recording);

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
std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p);

// Seconds spent in each shown state (R and W apart) within [from, to).
struct Tally {
    double seconds[128] = {};
    void add(const Stretch &s, double from, double to);
    // The letter with the most time; ' ' when there is none.
    char most() const;
};

// Who held one processor over time, from /proc/stat readings (busy, idle)
// and the watched processes' time on a processor between looks, counted on
// the processor each last ran on.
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
// The processors on which a watched process ran, by id.
std::vector<ProcessorUse> processors(const timeline::Timeline &recording);

} // namespace describe
