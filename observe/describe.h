// One description of what was recorded, shared by every output: what each
// state is called and how it is drawn, a process's parents, scheduling and
// ending, how each stretch between two looks divides into time on a
// processor and time waiting for one, and who held each processor.
#pragma once

#include "timeline.h"

#include <sys/types.h>

#include <limits>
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

// The colour of the process at `index` in Timeline::processes() (its dot,
// its share of a processor, its processor time): neighbours differ, and
// none is that of running.
const char *process_colour(std::size_t index);
// The key of the process at `index` among those drawn in the processor
// strips: a, b, c..., then '?'.
char key(std::size_t index);

constexpr double all_along = -std::numeric_limits<double>::infinity();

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

// What happened to each process, in time order: new parents, zombies, ends
// (and, at the end of the recording, what was still there).
struct Event {
    double t;
    pid_t pid;
    std::string what;
    bool at_end = false; // not an event: the state of a process still there at the end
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
// Only the stretches from the one that holds `since` on, when it is given:
// they are the same as those of the whole list (time reported later is
// placed back, never forward).
std::vector<Stretch> stretches(const timeline::Timeline &recording, const timeline::Process &p,
                               double since = all_along);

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
// The processors on which a watched process ran, by id; from the reading
// at or before `since` on, when it is given (a busy tick owed by a slice
// before it is then not carried over).
std::vector<ProcessorUse> processors(const timeline::Timeline &recording, double since = all_along);
// The processes that held one of these processors, by index into
// Timeline::processes(), in that order: those the keys are given to.
std::vector<std::size_t> holders(const timeline::Timeline &recording,
                                 const std::vector<ProcessorUse> &uses);

// Strips of columns of equal time, `per_column` seconds each, the first
// starting at `from`.
struct Columns {
    double from = 0;
    double per_column = 1;
    int count = 0;
    double start(int column) const
    {
        return from + column * per_column;
    }
};
// A process's strip: in each column the letter of the state it spent most
// of that column in (running and waiting told apart); blank before it was
// first seen, '.' once it was gone.
std::string state_strip(const timeline::Timeline &recording, const timeline::Process &p,
                        const Columns &columns);
// A processor's strip: in each column the key of the holder (of
// `holders`) that held it most, '#' when other processes did, '_' when it
// was mostly idle.
std::string processor_strip(const ProcessorUse &u, const std::vector<std::size_t> &holders,
                            const Columns &columns);

} // namespace describe
