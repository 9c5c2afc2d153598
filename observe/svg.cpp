// The picture, top to bottom: a title, the processes (one row each, a
// coloured segment per state, marks where the parent changed and where the
// process ended) under a time axis, the legend, the processors (one row
// each: who held it over time), and each process's processor time over
// time. Plain SVG 1.1 with large type, meant for a projector.
//
// Elements carry what they show as attributes, for scripts and tests:
//   <g class="process" data-pid="P">         a process's row, holding
//     <rect class="state" data-state="S" data-from="T0" data-to="T1">   a state
//     <g class="state" data-state="R" data-from data-to data-running="S"
//        data-waiting="S">                   a runnable stretch (seconds of each)
//     <g class="adoption" data-t="T" data-parent="P">   a new parent
//     <g class="end" data-t="T" data-end="reaped|ended">
//   <g class="processor" data-cpu="N" data-other="F" data-idle="F">, holding
//     <path class="held" data-pid="P" data-share="F">   shares from 0 to 1
#include "describe.h"
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace render
{
namespace
{

constexpr double min_width = 1800;
constexpr double char_width = 13;   // about the width of a character at 22 px
constexpr double plot_left = 470;   // left of the time axis; labels before it
constexpr double plot_right = 1440; // right of the time axis; labels after it
constexpr double row_height = 66;
constexpr double bar_top = 24; // within a row
constexpr double bar_height = 34;
constexpr double processor_row_min = 84;
constexpr double label_line = 24; // a line of the labels right of a panel
constexpr double cpu_height = 380;
// The lane of printed lines under the process rows: rows of labels over a
// band of marks (or of bars counting a flood), then a line that says what
// was kept.
constexpr double lane_label_rows = 2;
constexpr double lane_label_line = 24;
constexpr double lane_band = 30;
constexpr double lane_height = lane_label_rows * lane_label_line + lane_band + 44;
constexpr double lane_char_width = 10.5; // at 18 px
constexpr std::size_t lane_label_most = 48;
constexpr double lane_bar_least = 3; // px: bins of a flood at least this wide

const char *colour_of(std::size_t process_index)
{
    return describe::process_colour(process_index);
}

// Text as XML: its specials escaped, and (by describe::visible) control
// characters and bytes that are not UTF-8 written as \xNN, which XML 1.0
// would refuse. A printed line comes already visible.
std::string escape(const std::string &text, bool already_visible = false)
{
    std::string s;
    for (char c : already_visible ? text : describe::visible(text, false)) {
        switch (c) {
        case '&':
            s += "&amp;";
            break;
        case '<':
            s += "&lt;";
            break;
        case '>':
            s += "&gt;";
            break;
        case '"':
            s += "&quot;";
            break;
        default:
            s += c;
        }
    }
    return s;
}

// A coordinate, and a time or share as attributes carry them.
std::string num(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}
std::string fixed3(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", v);
    return buffer;
}

// The fill of a style: its pattern where it has one, else its colour.
std::string fill_of(const describe::Style &s)
{
    return s.pattern != nullptr ? std::string("url(#") + s.pattern->id + ")" : s.colour;
}

// A legend entry: a swatch (or mark) and its words; its width in the line.
struct Entry {
    std::string swatch; // SVG drawn with its top left at (0, 0), 26 px square
    std::string words;
    double width() const
    {
        return 34 + char_width * static_cast<double>(words.size()) + 30;
    }
};

// Where everything goes.
struct Frame {
    double start = 0, end = 0.001; // seconds shown
    double width = min_width;
    double rows_top = 150, rows_bottom = 0;
    double lane_top = 0, lane_bottom = 0; // equal when nothing was printed
    double legend_top = 0;
    std::vector<std::vector<Entry>> legend_lines;
    double processors_top = 0, processors_bottom = 0;
    std::vector<double> processor_rows; // height of each
    double cpu_top = 0, cpu_bottom = 0;
    double height = 0;

    double x_of(double t) const
    {
        return plot_left +
               (plot_right - plot_left) * std::clamp((t - start) / (end - start), 0.0, 1.0);
    }
};

// The labels right of a processor row: one line per process that held it,
// and one for the rest.
std::vector<std::size_t> shown_holders(const describe::ProcessorUse &u)
{
    std::vector<std::size_t> shown;
    const describe::Shares shares = describe::shares(u);
    for (std::size_t i = 0; i < u.held.size(); ++i) {
        if (shares.held[i] >= 0.001) {
            shown.push_back(i);
        }
    }
    return shown;
}

std::vector<Entry> legend_entries(const timeline::Timeline &recording)
{
    // A runnable stretch is drawn as both running and waiting.
    std::set<char> seen = {describe::running, describe::waiting};
    for (const auto &s : recording.samples()) {
        seen.insert(s.fact.state);
    }
    std::vector<Entry> entries;
    for (const auto &e : describe::state_legend(seen)) {
        // Unknown letters share one swatch.
        if (entries.empty() || entries.back().words != e.words) {
            entries.push_back({"<rect width=\"26\" height=\"26\" fill=\"" +
                                   fill_of(describe::style(e.mark)) +
                                   "\" stroke=\"#444\" stroke-width=\"1\"/>",
                               e.words});
        }
    }
    entries.push_back({"<path d=\"M 13 26 l -9 -14 h 18 z\" fill=\"black\"/>", "new parent"});
    entries.push_back(
        {"<rect x=\"10\" y=\"-4\" width=\"5\" height=\"30\" fill=\"black\"/>", "ended or reaped"});
    return entries;
}

Frame frame_for(const timeline::Timeline &recording,
                const std::vector<describe::ProcessorUse> &uses)
{
    Frame f;
    f.start = recording.start();
    f.end = std::max(recording.end(), f.start + 0.001);
    // Wide enough for the longest label right of the panels.
    std::size_t longest = 0;
    for (const auto &p : recording.processes()) {
        longest = std::max(longest, std::to_string(p.pid).size() + p.command.size() + 20);
    }
    f.width = std::max(min_width, plot_right + 50 + char_width * static_cast<double>(longest));
    f.rows_bottom = f.rows_top + row_height * static_cast<double>(recording.processes().size());
    // The legend in as many lines as the width needs.
    f.lane_top = f.lane_bottom = f.rows_bottom;
    if (recording.line_total() > 0) {
        f.lane_top = f.rows_bottom + 10;
        f.lane_bottom = f.lane_top + lane_height;
    }
    f.legend_top = f.lane_bottom + 24;
    double x = 0;
    for (auto &e : legend_entries(recording)) {
        if (f.legend_lines.empty() || x + e.width() > f.width - plot_left) {
            f.legend_lines.emplace_back();
            x = 0;
        }
        x += e.width();
        f.legend_lines.back().push_back(std::move(e));
    }
    f.processors_top = f.legend_top + 40 * static_cast<double>(f.legend_lines.size()) + 90;
    f.processors_bottom = f.processors_top;
    for (const auto &u : uses) {
        const double lines = static_cast<double>(shown_holders(u).size() + 1);
        f.processor_rows.push_back(std::max(processor_row_min, lines * label_line + 12));
        f.processors_bottom += f.processor_rows.back();
    }
    f.cpu_top = f.processors_bottom + (uses.empty() ? 40 : 130);
    f.cpu_bottom = f.cpu_top + cpu_height;
    f.height = f.cpu_bottom + 110;
    return f;
}

void start(const Frame &f, const timeline::Timeline &recording, const About &about, std::FILE *out)
{
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%s\" "
                 "height=\"%s\" viewBox=\"0 0 %s %s\" font-family=\"DejaVu Sans, Verdana, "
                 "Arial, sans-serif\" font-size=\"24\">\n",
                 num(f.width).c_str(), num(f.height).c_str(), num(f.width).c_str(),
                 num(f.height).c_str());
    std::fprintf(out, "<title>%s: %s</title>\n", escape(about.tool).c_str(),
                 escape(about.command).c_str());
    // Waiting: stripes of the running colour over a tint of it; other
    // processes: grey stripes the other way.
    const describe::Pattern &wait = *describe::style(describe::waiting).pattern;
    const describe::Pattern &other = *describe::other_processes.pattern;
    std::fprintf(out,
                 "<defs>\n"
                 "<pattern id=\"%s\" width=\"12\" height=\"12\" patternUnits=\"userSpaceOnUse\" "
                 "patternTransform=\"rotate(45)\"><rect width=\"12\" height=\"12\" fill=\"%s\"/>"
                 "<rect width=\"4\" height=\"12\" fill=\"%s\"/></pattern>\n"
                 "<pattern id=\"%s\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
                 "patternTransform=\"rotate(-45)\"><rect width=\"8\" height=\"8\" fill=\"%s\"/>"
                 "<rect width=\"2.5\" height=\"8\" fill=\"%s\"/></pattern>\n"
                 "</defs>\n",
                 wait.id, wait.ground, wait.stripes, other.id, other.ground, other.stripes);
    std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    // The command as the heading, smaller when long, cut when still too long
    // (the whole of it is in the title above).
    const double room = f.width - 60;
    const double size =
        std::clamp(room / (0.62 * static_cast<double>(about.command.size())), 24.0, 36.0);
    std::string heading = about.command;
    const auto fits = static_cast<std::size_t>(room / (0.62 * size));
    if (heading.size() > fits) {
        heading = heading.substr(0, fits - 1) + "\xe2\x80\xa6";
    }
    std::fprintf(out, "<text x=\"30\" y=\"52\" font-size=\"%s\" font-weight=\"bold\">%s</text>\n",
                 num(size).c_str(), escape(heading).c_str());
    const std::size_t n = recording.processes().size();
    std::fprintf(out,
                 "<text x=\"30\" y=\"92\" font-size=\"24\" fill=\"#444\">%s after %.2f s, "
                 "%zu process%s, %s</text>\n",
                 escape(about.outcome).c_str(), about.length.value_or(recording.end()), n,
                 n == 1 ? "" : "es", escape(how(about, recording) + about.window).c_str());
}

// Vertical grid lines over the three panels, the seconds above the
// processes and below the processor time.
void time_axis(const Frame &f, std::FILE *out)
{
    // About eight ticks across.
    const double step = describe::tick_step((f.end - f.start) / 8);
    std::fprintf(out, "<g class=\"time-axis\" font-size=\"22\" text-anchor=\"middle\">\n");
    const auto grid = [&](double x, double top, double bottom) {
        std::fprintf(out,
                     "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#ddd\" "
                     "stroke-width=\"1.5\"/>\n",
                     num(x).c_str(), num(top).c_str(), num(x).c_str(), num(bottom).c_str());
    };
    for (double t : describe::ticks(f.start, f.end, step)) {
        const double x = f.x_of(t);
        grid(x, f.rows_top - 8, f.lane_bottom);
        if (f.processors_bottom > f.processors_top) {
            grid(x, f.processors_top, f.processors_bottom);
        }
        grid(x, f.cpu_top, f.cpu_bottom);
        const std::string text = describe::tick_label(t, step);
        std::fprintf(out, "<text x=\"%s\" y=\"%s\">%s</text>\n", num(x).c_str(),
                     num(f.rows_top - 16).c_str(), text.c_str());
        std::fprintf(out, "<text x=\"%s\" y=\"%s\">%s</text>\n", num(x).c_str(),
                     num(f.cpu_bottom + 32).c_str(), text.c_str());
    }
    std::fprintf(out, "<text x=\"%s\" y=\"%s\" text-anchor=\"start\">s</text>\n",
                 num(plot_right + 24).c_str(), num(f.rows_top - 16).c_str());
    std::fprintf(out, "<text x=\"%s\" y=\"%s\">time (s)</text>\n",
                 num((plot_left + plot_right) / 2).c_str(), num(f.cpu_bottom + 70).c_str());
    std::fprintf(out, "</g>\n");
}

void process_labels(const timeline::Process &p, const char *colour, double y, std::FILE *out)
{
    std::fprintf(out, "<circle cx=\"24\" cy=\"%s\" r=\"9\" fill=\"%s\"/>\n",
                 num(y + bar_top + 8).c_str(), colour);
    std::fprintf(out,
                 "<text x=\"42\" y=\"%s\" font-size=\"26\"><tspan "
                 "font-weight=\"bold\">%d</tspan> %s</text>\n",
                 num(y + bar_top + 17).c_str(), static_cast<int>(p.pid), escape(p.command).c_str());
    const std::string parents = "parent " + describe::parents(p, " \xe2\x86\x92 ");
    std::fprintf(
        out, "<text x=\"42\" y=\"%s\" font-size=\"19\" fill=\"#444\">%s \xc2\xb7 %s</text>\n",
        num(y + bar_top + 42).c_str(), escape(parents).c_str(), describe::scheduling(p).c_str());
}

// A runnable stretch of looks: waiting for a processor under the whole of
// it, and over that, from the bottom of the bar, the share spent on a
// processor, in steps at least 4 px wide.
void runnable_segment(const Frame &f, const std::vector<describe::Stretch> &run, double y,
                      const std::string &who, const std::string &cpus, std::FILE *out)
{
    double running = 0, waiting = 0;
    for (const auto &s : run) {
        running += s.running;
        waiting += s.waiting;
    }
    const double x0 = f.x_of(run.front().from);
    const double x1 = std::max(f.x_of(run.back().to), x0 + 5);
    const double bottom = y + bar_top + bar_height;
    std::fprintf(out,
                 "<g class=\"state\" data-state=\"R\" data-from=\"%s\" data-to=\"%s\" "
                 "data-running=\"%s\" data-waiting=\"%s\"><title>%s: %s %.3f s and %s %.3f s, "
                 "%.3f\xe2\x80\x93%.3f s%s%s</title>\n",
                 fixed3(run.front().from).c_str(), fixed3(run.back().to).c_str(),
                 fixed3(running).c_str(), fixed3(waiting).c_str(), who.c_str(),
                 describe::style(describe::running).word, running,
                 describe::style(describe::waiting).word, waiting, run.front().from, run.back().to,
                 cpus.empty() ? "" : ", on ", cpus.c_str());
    std::fprintf(out, "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"%s\"/>\n",
                 num(x0).c_str(), num(y + bar_top).c_str(), num(x1 - x0).c_str(),
                 num(bar_height).c_str(), fill_of(describe::style(describe::waiting)).c_str());
    // The running share as one outline: along the bottom, then back along
    // the top of each step (built from the last step to the first).
    std::string steps;
    double bin_run = 0, bin_wait = 0, bin_from = x0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        bin_run += run[i].running;
        bin_wait += run[i].waiting;
        const double x = i + 1 < run.size() ? f.x_of(run[i].to) : x1;
        if (x - bin_from < 4 && i + 1 < run.size()) {
            continue;
        }
        const double share = bin_run + bin_wait > 0 ? bin_run / (bin_run + bin_wait) : 0;
        steps = " V " + num(bottom - bar_height * share) + " H " + num(bin_from) + steps;
        bin_run = bin_wait = 0;
        bin_from = x;
    }
    std::fprintf(out, "<path d=\"M %s %s H %s%s V %s Z\" fill=\"%s\"/>\n</g>\n", num(x0).c_str(),
                 num(bottom).c_str(), num(x1).c_str(), steps.c_str(), num(bottom).c_str(),
                 describe::style(describe::running).colour);
}

// A process's row: its stretches of one state each, every one with a title
// that says, on hovering, whose it is, what, from when to when and where.
void state_segments(const Frame &f, const timeline::Timeline &recording, const timeline::Process &p,
                    double y, std::FILE *out)
{
    // From every switch: a pixel's worth at least, as there are far more
    // than a picture can show. (The looks' stretches go by look: their
    // processors are found by index.)
    const auto all = describe::stretches(recording, p);
    const auto stretches =
        recording.exact()
            ? describe::at_resolution(all, (f.end - f.start) / (plot_right - plot_left))
            : all;
    const std::string who = std::to_string(p.pid) + " " + escape(p.command);
    for (std::size_t k = 0; k < stretches.size();) {
        std::size_t j = k + 1;
        while (j < stretches.size() && stretches[j].state == stretches[k].state) {
            ++j;
        }
        const std::string cpus =
            recording.exact()
                ? describe::processors_between(recording, p, stretches[k].from, stretches[j - 1].to)
                : describe::processors_of(recording, p, k, j - 1);
        if (stretches[k].state == describe::running) {
            runnable_segment(
                f,
                std::vector<describe::Stretch>(stretches.begin() + static_cast<long>(k),
                                               stretches.begin() + static_cast<long>(j)),
                y, who, cpus, out);
        } else {
            const double from = stretches[k].from, to = stretches[j - 1].to;
            const double x0 = f.x_of(from);
            const double x1 = std::max(f.x_of(to), x0 + 5); // a short life stays visible
            const describe::Style &style = describe::style(stretches[k].state);
            std::fprintf(out,
                         "<rect class=\"state\" data-state=\"%c\" data-from=\"%s\" data-to=\"%s\" "
                         "x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"%s\">"
                         "<title>%s: %s, %.3f\xe2\x80\x93%.3f s%s%s</title></rect>\n",
                         stretches[k].state, fixed3(from).c_str(), fixed3(to).c_str(),
                         num(x0).c_str(), num(y + bar_top).c_str(), num(x1 - x0).c_str(),
                         num(bar_height).c_str(), fill_of(style).c_str(), who.c_str(), style.word,
                         from, to, cpus.empty() ? "" : ", last on ", cpus.c_str());
        }
        k = j;
    }
}

// Marks: a new parent (a triangle over the bar), and the end.
void marks(const Frame &f, const timeline::Timeline &recording, const timeline::Process &p,
           double y, std::FILE *out)
{
    for (const auto &change : p.parent_changes) {
        const double x = f.x_of(change.t);
        std::fprintf(out,
                     "<g class=\"adoption\" data-t=\"%s\" data-parent=\"%d\"><line x1=\"%s\" "
                     "y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"black\" stroke-width=\"3\"/>"
                     "<path d=\"M %s %s l -9 -14 h 18 z\" fill=\"black\"/>"
                     "<text x=\"%s\" y=\"%s\" font-size=\"19\">parent %d</text></g>\n",
                     fixed3(change.t).c_str(), static_cast<int>(change.to), num(x).c_str(),
                     num(y + bar_top - 2).c_str(), num(x).c_str(),
                     num(y + bar_top + bar_height).c_str(), num(x).c_str(),
                     num(y + bar_top - 2).c_str(), num(x + 12).c_str(),
                     num(y + bar_top - 5).c_str(), static_cast<int>(change.to));
    }
    const describe::Ending end = describe::ending(recording, p);
    if (!end.t) {
        if (recording.last_sample(p).fact.state == 'Z') {
            std::fprintf(out,
                         "<text class=\"unreaped\" x=\"%s\" y=\"%s\" font-size=\"19\">"
                         "not reaped</text>\n",
                         num(plot_right + 8).c_str(),
                         num(y + bar_top + bar_height / 2 + 7).c_str());
        }
        return;
    }
    const double x = f.x_of(*end.t);
    std::fprintf(out,
                 "<g class=\"end\" data-t=\"%s\" data-end=\"%s\"><rect x=\"%s\" y=\"%s\" "
                 "width=\"5\" height=\"%s\" fill=\"black\"/><text x=\"%s\" y=\"%s\" "
                 "font-size=\"19\">%s</text></g>\n",
                 fixed3(*end.t).c_str(), end.word.c_str(), num(x - 2.5).c_str(),
                 num(y + bar_top - 6).c_str(), num(bar_height + 12).c_str(), num(x + 8).c_str(),
                 num(y + bar_top + bar_height / 2 + 7).c_str(), end.word.c_str());
}

void process_rows(const Frame &f, const timeline::Timeline &recording, std::FILE *out)
{
    const auto &processes = recording.processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto &p = processes[i];
        const double y = f.rows_top + row_height * static_cast<double>(i);
        std::fprintf(out, "<g class=\"process\" data-pid=\"%d\">\n", static_cast<int>(p.pid));
        process_labels(p, colour_of(i), y, out);
        state_segments(f, recording, p, y, out);
        marks(f, recording, p, y, out);
        std::fprintf(out, "</g>\n");
    }
}

// The lane of what the command printed, on the time axis of the rows
// above: at its left the lane's word and the number of lines; each line a
// mark at its time in its stream's colour, with its text where it fits in
// one of the rows of labels over the band (a mark without room for its
// text stays alone, its text in its title); a flood, bars of the lines
// counted in bins at least a few pixels wide, with the first line of a bin
// as its label where it fits. Under the band, what was kept of them.
void lane_mark(const Frame &f, const describe::Printed &p, const describe::Placed &at,
               const char *cls, std::FILE *out)
{
    const describe::PrintedLane &lane = describe::printed_lane;
    const double x = f.x_of(p.line->t);
    const double band_top = f.lane_top + lane_label_rows * lane_label_line + 6;
    const double top = at.row < 0 ? band_top : f.lane_top + lane_label_line * at.row + 6;
    const std::string text = describe::visible(p.line->bytes);
    std::fprintf(out,
                 "<g class=\"%s\" data-t=\"%s\" data-stream=\"%s\"><title>%.3f s %s: %s</title>"
                 "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"%s\" "
                 "stroke-width=\"2.5\"/>",
                 cls, fixed3(p.line->t).c_str(), lane.streams[p.stream], p.line->t,
                 lane.streams[p.stream], escape(text, true).c_str(), num(x).c_str(),
                 num(top).c_str(), num(x).c_str(), num(band_top + lane_band).c_str(),
                 lane.colours[p.stream]);
    if (at.row >= 0) {
        const auto columns = static_cast<std::size_t>(at.room / lane_char_width);
        std::fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"18\">%s</text>", num(x + 5).c_str(),
                     num(top + 16).c_str(),
                     escape(describe::elide(text, columns, "\xe2\x80\xa6"), true).c_str());
    }
    std::fputs("</g>\n", out);
}

// The bars of a flood, stacked by stream within a bin, as tall as the band
// for the fullest bin.
void lane_bars(const Frame &f, const std::vector<describe::Printed> &bins, std::FILE *out)
{
    const describe::PrintedLane &lane = describe::printed_lane;
    std::uint64_t most = 1;
    for (std::size_t i = 0; i < bins.size();) {
        std::uint64_t in_bin = 0;
        std::size_t j = i;
        for (; j < bins.size() && bins[j].from == bins[i].from; ++j) {
            in_bin += bins[j].count;
        }
        most = std::max(most, in_bin);
        i = j;
    }
    const double bottom = f.lane_top + lane_label_rows * lane_label_line + 6 + lane_band;
    double stacked = 0, bin_from = -1;
    for (const auto &b : bins) {
        stacked = b.from == bin_from ? stacked : 0;
        bin_from = b.from;
        const double height = lane_band * static_cast<double>(b.count) / static_cast<double>(most);
        const double x0 = f.x_of(b.from), x1 = f.x_of(b.to);
        std::fprintf(out,
                     "<rect class=\"count\" data-from=\"%s\" data-to=\"%s\" data-stream=\"%s\" "
                     "data-lines=\"%llu\" x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" "
                     "fill=\"%s\"><title>%.3f\xe2\x80\x93%.3f s %s: %s</title></rect>\n",
                     fixed3(b.from).c_str(), fixed3(b.to).c_str(), lane.streams[b.stream],
                     static_cast<unsigned long long>(b.count), num(x0).c_str(),
                     num(bottom - stacked - height).c_str(), num(std::max(x1 - x0, 1.0)).c_str(),
                     num(height).c_str(), b.stream == 1 ? lane.colours[1] : lane.count_colour,
                     b.from, b.to, lane.streams[b.stream],
                     (describe::grouped(b.count) + (b.count == 1 ? " line" : " lines")).c_str());
        stacked += height;
    }
}

void printed_lane(const Frame &f, const timeline::Timeline &recording, const About &about,
                  std::FILE *out)
{
    if (f.lane_bottom <= f.lane_top) {
        return;
    }
    const describe::PrintedLane &lane = describe::printed_lane;
    const std::uint64_t total = recording.line_total();
    const std::string said = describe::printed_total(recording, about.interval_ms);
    std::fprintf(out, "<g class=\"printed\" data-lines=\"%llu\">\n<title>%s</title>\n",
                 static_cast<unsigned long long>(total), said.c_str());
    const double band_top = f.lane_top + lane_label_rows * lane_label_line + 6;
    std::fprintf(out,
                 "<text x=\"42\" y=\"%s\" font-size=\"26\" font-weight=\"bold\">%s</text>"
                 "<text x=\"42\" y=\"%s\" font-size=\"19\" fill=\"#444\">%s %s</text>\n"
                 "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#f4f4f4\"/>\n",
                 num(band_top - 4).c_str(), lane.word, num(band_top + 22).c_str(),
                 describe::grouped(total).c_str(), total == 1 ? "line" : "lines",
                 num(plot_left).c_str(), num(band_top).c_str(), num(plot_right - plot_left).c_str(),
                 num(lane_band).c_str());
    // Bins of the recording's interval, or wider where that would be too
    // narrow to see.
    const double interval = about.interval_ms / 1000.0;
    const double px = (plot_right - plot_left) * interval / (f.end - f.start);
    const double bin = interval * std::max(1.0, std::ceil(lane_bar_least / px - 1e-9));
    const auto entries =
        describe::printed(recording, interval, bin, timeline::Timeline::lines_in_full);
    const bool flood = !entries.empty() && !entries.front().single();
    if (flood) {
        lane_bars(f, entries, out);
    }
    std::vector<const describe::Printed *> marked;
    std::vector<double> at, want;
    for (const auto &p : entries) {
        if (p.line != nullptr) {
            marked.push_back(&p);
            at.push_back(f.x_of(p.line->t) + 5);
            const std::size_t columns = std::min(
                lane_label_most, describe::elide(describe::visible(p.line->bytes), 10000).size());
            want.push_back(lane_char_width * static_cast<double>(columns));
        }
    }
    const auto placed = describe::place_labels(at, want, static_cast<int>(lane_label_rows), 12,
                                               f.width - 20, 4 * lane_char_width);
    for (std::size_t i = 0; i < marked.size(); ++i) {
        // In a flood only the lines with a label are marked: the bars show the rest.
        if (!flood || placed[i].row >= 0) {
            lane_mark(f, *marked[i], placed[i], flood ? "sample" : "line", out);
        }
    }
    std::fprintf(
        out, "<text x=\"%s\" y=\"%s\" font-size=\"18\" fill=\"#444\">%s%s</text>\n",
        num(plot_left).c_str(), num(band_top + lane_band + 24).c_str(), said.c_str(),
        flood ? ("; bars: lines per " + describe::tick_label(bin * 1000, 1) + " ms").c_str() : "");
    std::fputs("</g>\n", out);
}

void legend(const Frame &f, std::FILE *out)
{
    std::fprintf(out, "<g class=\"legend\" font-size=\"22\">\n");
    double y = f.legend_top;
    for (const auto &line : f.legend_lines) {
        double x = plot_left;
        for (const auto &e : line) {
            std::fprintf(out, "<g transform=\"translate(%s %s)\">%s</g>", num(x).c_str(),
                         num(y).c_str(), e.swatch.c_str());
            std::fprintf(out, "<text x=\"%s\" y=\"%s\">%s</text>\n", num(x + 34).c_str(),
                         num(y + 21).c_str(), escape(e.words).c_str());
            x += e.width();
        }
        y += 40;
    }
    std::fprintf(out, "</g>\n");
}

// A band of a processor row from `lower` to `upper` (shares of each slice,
// from the bottom), as one closed path of steps.
std::string band(const Frame &f, const describe::ProcessorUse &u, const std::vector<double> &lower,
                 const std::vector<double> &upper, double top, double height)
{
    const auto y_of = [&](double share) { return num(top + height * (1 - share)); };
    std::string d = "M " + num(f.x_of(u.slices.front().from)) + " " + y_of(lower.front());
    for (std::size_t j = 0; j < u.slices.size(); ++j) {
        d += " V " + y_of(upper[j]) + " H " + num(f.x_of(u.slices[j].to));
    }
    for (std::size_t j = u.slices.size(); j-- > 0;) {
        d += " V " + y_of(lower[j]) + " H " + num(f.x_of(u.slices[j].from));
    }
    return d + " Z";
}

// The labels right of a processor row: each holder's share, then the rest.
void processor_labels(const timeline::Timeline &recording, const describe::ProcessorUse &u,
                      double top, std::FILE *out)
{
    const describe::Shares shares = describe::shares(u);
    const auto &processes = recording.processes();
    double y = top + label_line;
    for (std::size_t i : shown_holders(u)) {
        std::fprintf(out,
                     "<rect x=\"%s\" y=\"%s\" width=\"18\" height=\"18\" fill=\"%s\"/>"
                     "<text x=\"%s\" y=\"%s\" font-size=\"21\">%d %s %.1f %%</text>\n",
                     num(plot_right + 14).c_str(), num(y - 16).c_str(), colour_of(i),
                     num(plot_right + 40).c_str(), num(y).c_str(),
                     static_cast<int>(processes[i].pid), escape(processes[i].command).c_str(),
                     100 * shares.held[i]);
        y += label_line;
    }
    std::fprintf(out,
                 "<text x=\"%s\" y=\"%s\" font-size=\"21\" fill=\"#444\">%s %.1f %%, %s "
                 "%.1f %%</text>\n",
                 num(plot_right + 14).c_str(), num(y).c_str(), describe::other_processes_brief,
                 100 * shares.other, describe::idle_time.word, 100 * shares.idle);
}

// One processor: the watched processes that held it, stacked from the
// bottom in their colours, then other processes, then idle time.
void processor_row(const Frame &f, const timeline::Timeline &recording,
                   const describe::ProcessorUse &u, double top, double height, std::FILE *out)
{
    const describe::Shares shares = describe::shares(u);
    const double band_top = top + 6, band_height = height - 14;
    std::fprintf(out,
                 "<g class=\"processor\" data-cpu=\"%d\" data-other=\"%s\" data-idle=\"%s\">\n",
                 u.id, fixed3(shares.other).c_str(), fixed3(shares.idle).c_str());
    std::fprintf(out,
                 "<text x=\"%s\" y=\"%s\" font-size=\"26\" text-anchor=\"end\">cpu %d</text>\n",
                 num(plot_left - 16).c_str(), num(band_top + band_height / 2 + 9).c_str(), u.id);
    std::vector<double> lower(u.slices.size(), 0.0), upper(u.slices.size(), 0.0);
    const auto stack = [&](const auto &share_of, const std::string &attributes, const char *fill) {
        for (std::size_t j = 0; j < u.slices.size(); ++j) {
            const double slice_total = u.slices[j].total();
            lower[j] = upper[j];
            upper[j] += slice_total > 0 ? share_of(u.slices[j]) / slice_total : 0;
        }
        std::fprintf(out, "<path %s d=\"%s\" fill=\"%s\" stroke=\"white\" stroke-width=\"1\"/>\n",
                     attributes.c_str(), band(f, u, lower, upper, band_top, band_height).c_str(),
                     fill);
    };
    const auto &processes = recording.processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (u.held[i] > 0) {
            stack([i](const describe::Slice &s) { return s.held[i]; },
                  "class=\"held\" data-pid=\"" + std::to_string(processes[i].pid) +
                      "\" data-share=\"" + fixed3(shares.held[i]) + "\"",
                  colour_of(i));
        }
    }
    stack([](const describe::Slice &s) { return s.other; }, "class=\"other\"",
          fill_of(describe::other_processes).c_str());
    stack([](const describe::Slice &s) { return s.idle; }, "class=\"idle\"",
          fill_of(describe::idle_time).c_str());
    std::fprintf(out,
                 "<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"none\" "
                 "stroke=\"#444\" stroke-width=\"1.5\"/>\n",
                 num(plot_left).c_str(), num(band_top).c_str(), num(plot_right - plot_left).c_str(),
                 num(band_height).c_str());
    processor_labels(recording, u, top, out);
    std::fprintf(out, "</g>\n");
}

void processors_panel(const Frame &f, const timeline::Timeline &recording,
                      const std::vector<describe::ProcessorUse> &uses, std::FILE *out)
{
    if (uses.empty()) {
        return;
    }
    std::fprintf(out, "<g class=\"processors\">\n");
    std::fprintf(out,
                 "<text x=\"30\" y=\"%s\" font-size=\"28\" font-weight=\"bold\">processors: "
                 "who held each one</text>\n",
                 num(f.processors_top - 40).c_str());
    // Its own legend, beside the title: the colours of the processes are
    // those of the dots before their rows.
    const double x = plot_left + 420;
    std::fprintf(out,
                 "<g font-size=\"22\"><rect x=\"%s\" y=\"%s\" width=\"26\" height=\"26\" "
                 "fill=\"%s\" stroke=\"#444\"/><text x=\"%s\" y=\"%s\">%s</text>"
                 "<rect x=\"%s\" y=\"%s\" width=\"26\" height=\"26\" fill=\"%s\" "
                 "stroke=\"#444\"/><text x=\"%s\" y=\"%s\">%s</text></g>\n",
                 num(x).c_str(), num(f.processors_top - 61).c_str(),
                 fill_of(describe::other_processes).c_str(), num(x + 34).c_str(),
                 num(f.processors_top - 40).c_str(), describe::other_processes.word,
                 num(x + 260).c_str(), num(f.processors_top - 61).c_str(),
                 fill_of(describe::idle_time).c_str(), num(x + 294).c_str(),
                 num(f.processors_top - 40).c_str(), describe::idle_time.word);
    double top = f.processors_top;
    for (std::size_t r = 0; r < uses.size(); ++r) {
        processor_row(f, recording, uses[r], top, f.processor_rows[r], out);
        top += f.processor_rows[r];
    }
    std::fprintf(out, "</g>\n");
}

// The vertical scale of the processor-time panel: in milliseconds when no
// process reached a second.
struct CpuScale {
    bool in_ms = false;
    double per_second = 1; // axis units per second
    double step = 1, max = 1;
    double y_of(const Frame &f, double seconds) const
    {
        return f.cpu_bottom - cpu_height * seconds * per_second / max;
    }
};

CpuScale cpu_scale(const timeline::Timeline &recording)
{
    double top = 0;
    for (const auto &p : recording.processes()) {
        top = std::max(top, units::seconds(p.cpu_ns));
    }
    CpuScale c;
    c.in_ms = top < 1;
    c.per_second = c.in_ms ? 1000 : 1;
    c.step = describe::nice_step(std::max(top * c.per_second, 0.001) / 5);
    c.max = std::max(c.step, std::ceil(top * c.per_second / c.step - 1e-9) * c.step);
    return c;
}

void cpu_axis(const Frame &f, const CpuScale &c, std::FILE *out)
{
    std::fprintf(out,
                 "<text x=\"30\" y=\"%s\" font-size=\"28\" font-weight=\"bold\">processor "
                 "time used (%s)</text>\n",
                 num(f.cpu_top - 40).c_str(), c.in_ms ? "ms" : "s");
    for (int k = 0; k * c.step <= c.max * (1 + 1e-9); ++k) {
        const double y = f.cpu_bottom - cpu_height * k * c.step / c.max;
        std::fprintf(out,
                     "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"%s\" "
                     "stroke-width=\"1.5\"/><text x=\"%s\" y=\"%s\" font-size=\"22\" "
                     "text-anchor=\"end\">%s</text>\n",
                     num(plot_left).c_str(), num(y).c_str(), num(plot_right).c_str(),
                     num(y).c_str(), k == 0 ? "#444" : "#ddd", num(plot_left - 12).c_str(),
                     num(y + 8).c_str(), describe::tick_label(k * c.step, c.step).c_str());
    }
}

struct EndLabel {
    double y;
    std::string text;
    const char *colour;
};

// Labels right of the panel, pushed apart so that none overlap: dark words
// after a short line of the process's colour (a light colour would be hard
// to read as text).
void end_labels(const Frame &f, std::vector<EndLabel> labels, std::FILE *out)
{
    std::sort(labels.begin(), labels.end(),
              [](const EndLabel &a, const EndLabel &b) { return a.y > b.y; });
    double lowest = f.cpu_bottom + 40;
    for (auto &l : labels) {
        l.y = std::min(l.y, lowest - 26);
        lowest = l.y;
    }
    for (const auto &l : labels) {
        std::fprintf(out,
                     "<line x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"%s\" "
                     "stroke-width=\"6\"/><text x=\"%s\" y=\"%s\" font-size=\"21\">%s</text>\n",
                     num(plot_right + 14).c_str(), num(l.y - 7).c_str(),
                     num(plot_right + 36).c_str(), num(l.y - 7).c_str(), l.colour,
                     num(plot_right + 42).c_str(), num(l.y).c_str(), escape(l.text).c_str());
    }
}

// Processor time over time, one line per process, labelled with its total
// and its share of the whole.
void cpu_panel(const Frame &f, const timeline::Timeline &recording, std::FILE *out)
{
    const CpuScale c = cpu_scale(recording);
    std::fprintf(out, "<g class=\"cpu\">\n");
    cpu_axis(f, c, out);
    std::vector<EndLabel> labels;
    const auto &processes = recording.processes();
    const auto &samples = recording.samples();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto &p = processes[i];
        std::string points;
        for (std::size_t index : p.samples) {
            const auto &s = samples[index];
            points += num(f.x_of(s.t)) + "," + num(c.y_of(f, units::seconds(s.fact.cpu_ns))) + " ";
        }
        std::fprintf(out,
                     "<polyline class=\"cpu-line\" data-pid=\"%d\" points=\"%s\" fill=\"none\" "
                     "stroke=\"%s\" stroke-width=\"4\" stroke-linejoin=\"round\"/>\n",
                     static_cast<int>(p.pid), points.c_str(), colour_of(i));
        const double seconds = units::seconds(p.cpu_ns);
        char text[96];
        std::snprintf(text, sizeof text,
                      c.in_ms ? "%d %s %.1f ms (%.1f %%)" : "%d %s %.2f s (%.1f %%)",
                      static_cast<int>(p.pid), p.command.c_str(), seconds * c.per_second,
                      100 * describe::share(recording, p));
        labels.push_back({c.y_of(f, seconds) + 8, text, colour_of(i)});
    }
    end_labels(f, std::move(labels), out);
    std::fprintf(out, "</g>\n");
}

// The lesson's theory beside the run, below the processor time: per row,
// its name, then its values and verdict (agreeing in green, disagreeing in
// red), then what could explain a disagreement.
constexpr double theory_line = 34;

std::vector<std::pair<std::string, const char *>> theory_lines(const theory::Table &t)
{
    std::vector<std::pair<std::string, const char *>> lines;
    lines.emplace_back("theory beside the run: " + t.lesson + " (computed from this machine)",
                       "#000");
    if (t.rows.empty()) {
        lines.emplace_back(t.note, "#444");
    }
    for (const auto &r : t.rows) {
        lines.emplace_back(r.what, "#000");
        std::string values = r.predicted.empty() ? "" : "predicted " + r.predicted + " | ";
        values += "theory " + r.theory + " | run " + r.run;
        values += r.difference.empty() ? "" : " | difference " + r.difference;
        values += std::string(" | ") + theory::verdict_word(r.verdict) +
                  (r.tolerance.empty() ? "" : " (" + r.tolerance + ")");
        lines.emplace_back(values, r.verdict == theory::Verdict::agrees      ? "#1a7f37"
                                   : r.verdict == theory::Verdict::disagrees ? "#c62828"
                                                                             : "#555");
        if (!r.why.empty()) {
            lines.emplace_back("why: " + r.why, "#444");
        }
    }
    return lines;
}

double theory_height(const About &about)
{
    return about.theory == nullptr
               ? 0
               : 40 + theory_line * static_cast<double>(theory_lines(*about.theory).size());
}

void theory_panel(const Frame &f, const About &about, std::FILE *out)
{
    if (about.theory == nullptr) {
        return;
    }
    std::fprintf(out, "<g class=\"theory\">\n");
    double y = f.height - theory_height(about) + 20;
    bool first = true;
    for (const auto &[text, colour] : theory_lines(*about.theory)) {
        const bool indented = !first && colour != std::string("#000");
        std::fprintf(out, "<text x=\"%s\" y=\"%s\" font-size=\"%s\" fill=\"%s\"%s>%s</text>\n",
                     num(indented ? 70 : 30).c_str(), num(y).c_str(), first ? "28" : "22", colour,
                     first ? " font-weight=\"bold\"" : "", escape(text).c_str());
        y += theory_line;
        first = false;
    }
    std::fprintf(out, "</g>\n");
}

} // namespace

void svg(const timeline::Timeline &recording, const About &about, std::FILE *out)
{
    auto uses = describe::processors(recording);
    for (auto &u : uses) {
        // A pixel's worth at least (a slice for every switch is far more).
        u = describe::at_resolution(u, std::max(recording.end() - recording.start(), 0.001) /
                                           (plot_right - plot_left));
    }
    Frame f = frame_for(recording, uses);
    f.height += theory_height(about);
    start(f, recording, about, out);
    time_axis(f, out);
    process_rows(f, recording, out);
    printed_lane(f, recording, about, out);
    legend(f, out);
    processors_panel(f, recording, uses, out);
    cpu_panel(f, recording, out);
    theory_panel(f, about, out);
    std::fprintf(out, "</svg>\n");
}

} // namespace render
