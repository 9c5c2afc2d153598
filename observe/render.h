// The ways a recording is shown once it is over: a text timeline for the
// terminal, an SVG picture, every sample as CSV, and a trace for trace
// viewers. All take what they say about a process from describe.h (and so
// does the live view, live.h, while recording).
#pragma once

#include "theory.h"
#include "timeline.h"

#include <cstdio>
#include <optional>
#include <string>

namespace render
{

struct About {
    std::string tool = "proctimeline"; // the front end that recorded it
    std::string command;               // the command line, as typed, or the processes attached to
    int interval_ms = 10;              // the sampling interval
    std::string outcome;               // how the command ended, e.g. "exit 0", "SIGINT"
    bool exact = false;                // stretches from every switch, not from the looks
    // When a window of the recording is shown: the whole recording's
    // length, and the words for the window (", shown from 1.200 s to
    // 1.250 s"), said after how() in every header.
    std::optional<double> length;
    std::string window;
    const theory::Table *theory = nullptr; // the lesson's theory beside the run, when asked
};

// How the recording was made, as every view's header says it: "every
// switch", or "a look every 10 ms", or "every switch until 1.200 s, then a
// look every 10 ms" when a processor came online unfollowed; what the
// records lost or could not follow is said after it, in parentheses:
// "every switch (12 records lost: buffer full; 2 processes sampled (4242,
// 4243): perf_event_open: Too many open files)".
std::string how(const About &about, const timeline::Timeline &recording);

// A timeline `width` columns wide: one strip of state letters per process,
// one strip per processor used with who held it, the events, then each
// process's time on a processor and waiting for one.
void text(const timeline::Timeline &recording, const About &about, std::FILE *out, int width);

// A self-contained SVG picture: states over time, parent changes and ends,
// who held each processor, and processor time over time.
void svg(const timeline::Timeline &recording, const About &about, std::FILE *out);

// Every sample: time,pid,ppid,pgid,state,policy,rtprio,nice,cpu,command,wait,processor.
void csv(const timeline::Timeline &recording, std::FILE *out);

// The kernel's records, one a line, in time order:
// time,pid,processor,kind,detail (the parent of a fork, the name of an exec),
// pid being the thread's; a last line of kind "lost" counts the records the
// kernel dropped, if any. Empty but for its header when the recording was
// sampled.
void records(const timeline::Timeline &recording, std::FILE *out);

// The JSON trace event format: a track per process with its states as
// slices, its processor time and waiting as counters, its new parents and
// end as instant events (see trace.cpp).
void trace(const timeline::Timeline &recording, const About &about, std::FILE *out);

} // namespace render
