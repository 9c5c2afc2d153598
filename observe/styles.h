// How everything shown is named and drawn: each state's letter, word and
// colour, those of the processors' other processes and idle time, and the
// colours and keys of the processes. Every view takes its letters, words
// and colours from here.
#pragma once

#include <cstddef>
#include <vector>

namespace describe
{

// The kernel's R is runnable: on a processor, or waiting on a run queue for
// one. The views show the two apart, as R and W.
constexpr char running = 'R';
constexpr char waiting = 'W';

// Stripes of one colour over a ground of another, where a picture can draw
// them (svg.cpp); elsewhere the style's colour stands for them.
struct Pattern {
    const char *id;
    const char *ground;
    const char *stripes;
};

struct Style {
    char letter;            // in the text timeline (and the kernel's, but for W)
    const char *word;       // in the legends
    const char *colour;     // the fill in the picture, the background in a terminal
    const Pattern *pattern; // drawn over that fill where it can be, or nullptr
};

// The style of a state letter; an unknown letter gets that of `other_state`.
const Style &style(char letter);
// Every known state, in the order of the legends.
const std::vector<Style> &styles();
// A state letter the kernel gave that is none of the known ones.
extern const Style other_state;
// After a process was gone: '.' (drawn blank in the picture).
extern const Style gone;

// The processors' strips and panel: time of processes not watched (and of
// the kernel), and idle time. A watched process is shown by its key.
extern const Style other_processes;
extern const Style idle_time;
// Other processes in short, beside their share of a processor.
constexpr const char *other_processes_brief = "other";

// The colours of the processes, by index into Timeline::processes() (its
// dot, its share of a processor, its processor time): neighbours differ,
// and none is that of running. Taken in turn, `palette_size` of them.
constexpr std::size_t palette_size = 6;
const char *process_colour(std::size_t index);
// The key of the process at `index` among those drawn in the processor
// strips: a, b, c..., then '?'.
char key(std::size_t index);

// The lane of the lines the command printed: its word (the label of the
// lane in the picture, the track of a trace), the short word of each
// stream (by the numbers of output::Stream: standard output, standard
// error, the terminal that carries both), the colour of each stream's
// marks, and that of the bars that count the lines of a flood. Standard
// error's marks differ from the others in lightness as well as in hue.
struct PrintedLane {
    const char *word;
    const char *streams[3];
    const char *colours[3];
    const char *count_colour;
};
extern const PrintedLane printed_lane;

} // namespace describe
