// The text timeline: a header, a time axis, one strip of state letters per
// process, one strip per processor used, the events (parent changes,
// zombies, ends) with the lines the command printed among them, then the
// time on a processor and waiting for one.
#include "describe.h"
#include "render.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace render
{
namespace
{

// Where the strips go: the columns before them hold the labels.
struct Layout {
    describe::LabelWidths w;
    double from = 0; // the time of the strips' first column
    int prefix = 0;  // columns before a strip
    int columns = 0; // columns of a strip
    double per_column = 0;
    int width = 80;
};

Layout layout_for(const timeline::Timeline &recording, int width)
{
    Layout l;
    for (const auto &p : recording.processes()) {
        l.w.fit(p);
    }
    l.prefix = l.w.prefix();
    l.columns = std::max(10, width - l.prefix - 3); // room for " s" after the axis
    l.from = recording.start();
    l.per_column = std::max(recording.end() - l.from, 0.001) / l.columns;
    l.width = width;
    return l;
}

void header(const timeline::Timeline &recording, const About &about, int width, std::FILE *out)
{
    // The command line may be long: it is cut to the width.
    // Control characters in it are shown, not sent to the terminal.
    std::string title = about.tool + ": " + describe::visible(about.command, false);
    if (static_cast<int>(title.size()) > width && width > 3) {
        title.resize(static_cast<std::size_t>(width - 3));
        title += "...";
    }
    std::fprintf(out, "%s\n%s after %.2f s; %s; %zu looks, %d ms apart\n", title.c_str(),
                 about.outcome.c_str(), about.length.value_or(recording.end()),
                 (how(about, recording) + about.window).c_str(), recording.looks(),
                 about.interval_ms);
}

// The columns of the strips: the whole recording.
describe::Columns columns_of(const Layout &l)
{
    return {l.from, l.per_column, l.columns};
}

// The time axis over the strips, at least six columns between ticks.
describe::Ruler ruler(const Layout &l)
{
    return describe::ruler(columns_of(l), 6, "");
}

// A legend under the strips, wrapped to the width.
void legend(const std::vector<describe::LegendEntry> &entries, const Layout &l, std::FILE *out)
{
    std::string line;
    const std::size_t room = static_cast<std::size_t>(std::max(20, l.width - l.prefix - 1));
    for (const auto &e : entries) {
        const std::string entry = std::string(1, e.mark) + " " + e.words;
        if (!line.empty() && line.size() + 2 + entry.size() > room) {
            std::fprintf(out, "%*s %s,\n", l.prefix, "", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : ", ") + entry;
    }
    std::fprintf(out, "%*s %s\n", l.prefix, "", line.c_str());
}

void process_rows(const timeline::Timeline &recording, const Layout &l, std::FILE *out)
{
    describe::Ruler r = ruler(l);
    std::fprintf(out, "%*s %s s\n", l.prefix, "",
                 r.labels.erase(r.labels.find_last_not_of(' ') + 1).c_str());
    std::fprintf(out, "%s%s\n", describe::heads(l.w).c_str(), r.bars.c_str());
    std::set<char> used;
    for (const auto &p : recording.processes()) {
        const std::string strip = describe::state_strip(recording, p, columns_of(l));
        used.insert(strip.begin(), strip.end());
        std::fprintf(out, "%s%s\n", describe::row_label(p, l.w).c_str(), strip.c_str());
    }
    legend(describe::state_legend(used), l, out);
}

// One strip per processor used, lined up with the process strips above,
// and the keys under them.
void processor_rows(const timeline::Timeline &recording,
                    const std::vector<describe::ProcessorUse> &uses,
                    const std::vector<std::size_t> &holders, const Layout &l, std::FILE *out)
{
    std::fprintf(out, "\n%-*s %s\n", l.prefix - 1, "processors", ruler(l).bars.c_str());
    for (const auto &u : uses) {
        const std::string strip = describe::processor_strip(u, holders, columns_of(l));
        char label[32];
        std::snprintf(label, sizeof label, "cpu %d", u.id);
        std::fprintf(out, "%-*s %s\n", l.prefix - 1, label, strip.c_str());
    }
    legend(describe::processor_legend(recording, holders), l, out);
}

// Words wrapped to the width, each line after `indent` spaces.
void wrapped(const std::string &words, int indent, int width, std::FILE *out)
{
    const auto room = static_cast<std::size_t>(std::max(20, width - indent));
    std::string line;
    std::size_t from = 0;
    while (from < words.size()) {
        std::size_t end = words.find(' ', from);
        end = end == std::string::npos ? words.size() : end;
        const std::string word = words.substr(from, end - from);
        if (!line.empty() && line.size() + 1 + word.size() > room) {
            std::fprintf(out, "%*s%s\n", indent, "", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = end + 1;
    }
    std::fprintf(out, "%*s%s\n", indent, "", line.c_str());
}

// The lines the command printed, among the events in time order: each line
// while there are few, else counted in bins of about a twentieth of the
// recording (a tick step), each with its first line.
constexpr std::size_t lines_listed = 40;

void event_list(const timeline::Timeline &recording, const About &about, const Layout &l,
                std::FILE *out)
{
    const auto events = describe::events(recording);
    const double interval = about.interval_ms / 1000.0;
    const double bin =
        interval *
        std::ceil(describe::tick_step((recording.end() - recording.start()) / 20) / interval -
                  1e-9);
    const auto lines = describe::printed(recording, interval, bin, lines_listed);
    if (events.empty() && lines.empty()) {
        return;
    }
    if (lines.empty()) {
        std::fputs("\nevents\n", out);
    } else {
        std::fputs("\nevents and lines printed (out, err, tty: where the line went)\n", out);
        std::string total = describe::printed_total(recording, about.interval_ms);
        if (!lines.front().single()) {
            total += "; shown counted per " + describe::tick_label(bin, bin) + " s";
        }
        wrapped(total, 3, l.width, out);
    }
    // A line printed at the time of an event came before it: the look
    // that saw the event followed.
    std::size_t k = 0;
    for (const auto &e : events) {
        for (; k < lines.size() && lines[k].from <= e.t; ++k) {
            std::fprintf(out, "%s\n", describe::printed_line(lines[k], l.w.pid, l.width).c_str());
        }
        std::fprintf(out, "%s\n", describe::event_line(e, l.w.pid).c_str());
    }
    for (; k < lines.size(); ++k) {
        std::fprintf(out, "%s\n", describe::printed_line(lines[k], l.w.pid, l.width).c_str());
    }
}

void processor_time(const timeline::Timeline &recording, const Layout &l, std::FILE *out)
{
    std::fprintf(out, "\nprocessor time (s)\n%*s %-*s %10s %7s %10s\n", l.w.pid, "PID", l.w.command,
                 "COMMAND", "RUNNING", "SHARE", "WAITING");
    double waited = 0;
    for (const auto &p : recording.processes()) {
        waited += units::seconds(p.wait_ns);
        std::fprintf(out, "%*d %-*s %10.3f %6.1f%% %10.3f\n", l.w.pid, p.pid, l.w.command,
                     p.command.c_str(), units::seconds(p.cpu_ns),
                     100 * describe::share(recording, p), units::seconds(p.wait_ns));
    }
    std::fprintf(out, "%*s %-*s %10.3f %7s %10.3f\n", l.w.pid, "", l.w.command, "total",
                 units::seconds(recording.total_cpu_ns()), "", waited);
}

// Each processor's time over the whole recording, shared out.
void processor_shares(const timeline::Timeline &recording,
                      const std::vector<describe::ProcessorUse> &uses,
                      const std::vector<std::size_t> &holders, const Layout &l, std::FILE *out)
{
    for (const auto &u : uses) {
        const describe::Shares shares = describe::shares(u);
        std::vector<std::string> entries;
        for (std::size_t k = 0; k < holders.size(); ++k) {
            if (u.held[holders[k]] > 0) {
                char text[64];
                std::snprintf(text, sizeof text, "%c %d %.1f%%", describe::key(k),
                              recording.processes()[holders[k]].pid, 100 * shares.held[holders[k]]);
                entries.emplace_back(text);
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, "%s %.1f%%", describe::other_processes_brief,
                      100 * shares.other);
        entries.emplace_back(text);
        std::snprintf(text, sizeof text, "%s %.1f%%", describe::idle_time.word, 100 * shares.idle);
        entries.emplace_back(text);
        std::string line = "cpu " + std::to_string(u.id) + ":";
        for (const auto &e : entries) {
            if (line.size() + 1 + e.size() > static_cast<std::size_t>(l.width)) {
                std::fprintf(out, "%s\n", line.c_str());
                line = "      ";
            }
            line += " " + e;
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

// The lesson's theory beside the run: each row's name, then its values on
// one line (predicted, theory, run, difference, verdict), then what could
// explain a disagreement.
void theory_table(const theory::Table &t, std::FILE *out)
{
    std::fprintf(out, "\ntheory beside the run: %s (the theory computed from this machine)\n",
                 t.lesson.c_str());
    if (t.rows.empty()) {
        std::fprintf(out, "  %s\n", t.note.c_str());
    }
    for (const auto &r : t.rows) {
        std::string values;
        const auto add = [&](const char *name, const std::string &value) {
            if (!value.empty()) {
                values += (values.empty() ? "" : " | ") + std::string(name) + value;
            }
        };
        add("predicted ", r.predicted);
        add("theory ", r.theory);
        add("run ", r.run);
        add("difference ", r.difference);
        add("", std::string(theory::verdict_word(r.verdict)) +
                    (r.tolerance.empty() ? "" : " (" + r.tolerance + ")"));
        std::fprintf(out, "  %s\n      %s\n", r.what.c_str(), values.c_str());
        if (!r.why.empty()) {
            std::fprintf(out, "      why: %s\n", r.why.c_str());
        }
    }
}

} // namespace

void text(const timeline::Timeline &recording, const About &about, std::FILE *out, int width)
{
    header(recording, about, width, out);
    if (recording.processes().empty()) {
        std::fputs("no process was seen (it ended within one interval)\n", out);
        if (about.theory != nullptr) {
            theory_table(*about.theory, out);
        }
        return;
    }
    const Layout l = layout_for(recording, width);
    process_rows(recording, l, out);
    const auto uses = describe::processors(recording);
    const auto holders = describe::holders(recording, uses);
    if (!uses.empty()) {
        processor_rows(recording, uses, holders, l, out);
    }
    event_list(recording, about, l, out);
    processor_time(recording, l, out);
    if (!uses.empty()) {
        std::fputs("\nprocessors used (share of each over the recording)\n", out);
        processor_shares(recording, uses, holders, l, out);
    }
    if (about.theory != nullptr) {
        theory_table(*about.theory, out);
    }
}

} // namespace render
