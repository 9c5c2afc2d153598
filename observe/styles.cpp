#include "styles.h"

#include "output.h"

#include <iterator>
#include <string>

namespace describe
{
namespace
{

// Waiting is a light tint of the running colour with stripes of it; other
// processes are grey stripes on a lighter grey.
const Pattern waiting_stripes = {"waiting", "#d6d3e7", "#332288"};
const Pattern other_stripes = {"other", "#e4e4e4", "#808080"};

// Colours from Paul Tol's muted scheme, made to be told apart by colour-
// blind readers, and of different lightness so that grey print keeps them
// apart too: running dark, zombie middling, sleeping light.
const std::vector<Style> all_styles = {
    {'R', "running", "#332288", nullptr},
    {'W', "waiting for a processor", "#d6d3e7", &waiting_stripes},
    {'S', "sleeping", "#88ccee", nullptr},
    {'D', "disk sleep", "#ddcc77", nullptr},
    {'Z', "zombie", "#cc6677", nullptr},
    {'T', "stopped", "#882255", nullptr},
    {'t', "traced", "#aa4499", nullptr},
    {'I', "idle", "#dddddd", nullptr},
    {'X', "dead", "#555555", nullptr},
};

// Process colours, from Paul Tol's schemes for colour-blind readers, of
// lightness that differs between neighbours (processes are stacked in this
// order in the processor rows); none is that of running.
const char *const palette[] = {"#4477aa", "#ee6677", "#ccbb44", "#aa3377", "#44aa99", "#66ccee"};

static_assert(std::size(palette) == palette_size);

} // namespace

const Style other_state = {'?', "other", "#999999", nullptr};
const Style gone = {'.', "gone", "#ffffff", nullptr};
// The grey of other processes where no stripes are drawn is about as light
// as the stripes seen from afar.
const Style other_processes = {'#', "other processes", "#bbbbbb", &other_stripes};
const Style idle_time = {'_', "idle", "#ffffff", nullptr};

// Marks nearly black for standard output and the terminal, Paul Tol's
// orange (much lighter in grey) for standard error; the bars of a flood a
// middle grey, behind the marks of its sample lines.
const PrintedLane printed_lane = {
    "printed", {"out", "err", "tty"}, {"#222222", "#ee7733", "#222222"}, "#999999"};
static_assert(output::out == 0 && output::err == 1 && output::terminal == 2);

const Style &style(char letter)
{
    for (const Style &s : all_styles) {
        if (s.letter == letter) {
            return s;
        }
    }
    return other_state;
}

const std::vector<Style> &styles()
{
    return all_styles;
}

const char *process_colour(std::size_t index)
{
    return palette[index % palette_size];
}

char key(std::size_t index)
{
    static const std::string keys = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return index < keys.size() ? keys[index] : '?';
}

} // namespace describe
