// Where things go, the same in every view: the time axis (its tick step
// and the labels of its ticks), the columns of the strips, the label
// columns before them (PID, parents, command, scheduling), the legends
// (which entries, in which order) and the lines of events.
#pragma once

#include "history.h"
#include "timeline.h"

#include <cstdint>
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

// What the command printed, as every view shows it: under the process
// rows of the picture as a lane of its own, among the events of the text,
// as a track of its own in a trace.

// A printed line made safe to show, as the --lines CSV writes it: UTF-8
// passed on, and control characters, DEL and bytes that are not UTF-8
// written as \xNN (an escape \x1b, a tab \x09), a backslash as \\ (but
// when `backslash` is false: in names and command lines, where no escape
// is expected to be read back).
std::string visible(const std::string &bytes, bool backslash = true);
// A visible line cut to at most `columns` characters, ending in `ellipsis`
// (counted as one) when cut; an escape is never cut in two.
std::string elide(const std::string &visible, std::size_t columns, const char *ellipsis = "...");
// 1234567 as "1,234,567".
std::string grouped(std::uint64_t n);

// A line shown in full (count 1, from == to), or the lines of one stream in
// a bin of time, counted, with the first of them recorded as a sample.
struct Printed {
    double from = 0, to = 0;
    int stream = 0;
    std::uint64_t count = 1;
    const timeline::OutputLine *line = nullptr; // the line, or the sample
    bool single() const
    {
        return from == to;
    }
};
// Every line in full when all were recorded and there are at most
// `most_in_full`; else the lines counted in bins of `bin` seconds (a
// multiple of the recording's `interval`, in which it counted them), in
// time order, each stream apart.
std::vector<Printed> printed(const timeline::Timeline &recording, double interval, double bin,
                             std::size_t most_in_full);
// The whole count, and what the recording kept of it: "4 lines printed",
// "2,000,000 lines printed; 1,000 kept in full, then the first of each
// stream in each 10 ms".
std::string printed_total(const timeline::Timeline &recording, int interval_ms);
// A printed line among the events: "   0.507 s   out two", or for a bin
// "   0.100 s   out 12,345 lines, the first: je suis le fils", cut to
// `width` columns.
std::string printed_line(const Printed &p, int pid_width, int width);

// Labels along a time axis, in time order: each starts at its mark (`at`)
// and wants `want` of room (both in one unit: pixels, columns). Each goes
// in the first of `rows` rows where it starts `gap` after the label before
// it and its mark, running down through the rows under it, crosses no
// label there; it is cut to end before `right`; a label that fits in none, or that would
// be cut below `least` (or its whole want, when less), is left out (row
// -1) and its mark stays alone.
struct Placed {
    int row = -1;
    double room = 0; // the room it was given
};
std::vector<Placed> place_labels(const std::vector<double> &at, const std::vector<double> &want,
                                 int rows, double gap, double right, double least);

} // namespace describe
