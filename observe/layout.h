// Where things go, the same in every view: the time axis (its tick step
// and the labels of its ticks), the columns of the strips, the label
// columns before them (PID, parents, command, scheduling), the legends
// (which entries, in which order) and the lines of events.
#pragma once

#include "history.h"
#include "timeline.h"

#include <set>
#include <string>
#include <vector>

namespace describe
{

// A step of 1, 2 or 5 times a power of ten, the smallest at least `least`.
double nice_step(double least);
// The step between the ticks of a time axis: the smallest that is at least
// `least` seconds, in steps of 1, 2, 5 times a power of ten below ten
// seconds, then of 10, 15 and 30 seconds, minutes and hours.
double tick_step(double least);
// The ticks of step `step` from `from` to `to` (seconds).
std::vector<double> ticks(double from, double to, double step);
// A tick's label: its value with as many decimals as the step needs, and
// no trailing zeros: "0", "0.5", "1", "1.25".
std::string tick_label(double t, double step);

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

// The time axis over strips: a bar with a '|' at each tick, leaving at
// least `min_columns` between them, and the labels above the ticks, each
// followed by `unit`, where they fit (a space apart, before the end).
struct Ruler {
    std::string bars;
    std::string labels;
};
Ruler ruler(const Columns &columns, int min_columns, const char *unit);

// The label columns before a strip, as wide as their longest entry (and
// their head). A scheduling column of width 0 is left out.
struct LabelWidths {
    int pid = 3, parent = 6, command = 7, sched = 5;
    void fit(const timeline::Process &p);
    // Columns before a strip, the space before it included.
    int prefix() const;
};
// The heads, "PID PARENT COMMAND SCHED ", and a process's label, each as
// wide as the prefix; parents too long for their column keep their end.
std::string heads(const LabelWidths &w);
std::string row_label(const timeline::Process &p, const LabelWidths &w);

// An event as a line: "   1.250 s  1234 zombie".
std::string event_line(const Event &e, int pid_width);

// A legend's entry: a mark (a letter, a key) and its words.
struct LegendEntry {
    char mark;
    std::string words;
};
// The states among `used` letters, in the order of styles(), then each
// unknown letter as other, then gone.
std::vector<LegendEntry> state_legend(const std::set<char> &used);
// The keys of the processes that held the processors (`holders`, indexes
// into Timeline::processes()), with PID and command, then other processes
// and idle time.
std::vector<LegendEntry> processor_legend(const timeline::Timeline &recording,
                                          const std::vector<std::size_t> &holders);

} // namespace describe
