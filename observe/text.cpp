// The text timeline: a header, a time axis, one strip of state letters per
// process, one strip per processor used, the events (parent changes,
// zombies, ends), then the time on a processor and waiting for one.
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
    int w_pid = 3, w_parent = 6, w_command = 7, w_sched = 5;
    int prefix = 0;  // columns before a strip
    int columns = 0; // columns of a strip
    double per_column = 0;
    int width = 80;
};

Layout layout_for(const timeline::Timeline &recording, int width)
{
    Layout l;
    for (const auto &p : recording.processes()) {
        l.w_pid = std::max(l.w_pid, static_cast<int>(std::to_string(p.pid).size()));
        l.w_parent = std::max(l.w_parent, static_cast<int>(describe::parents(p, ">").size()));
        l.w_command = std::max(l.w_command, static_cast<int>(p.command.size()));
        l.w_sched = std::max(l.w_sched, static_cast<int>(describe::scheduling(p, true).size()));
    }
    l.prefix = l.w_pid + l.w_parent + l.w_command + l.w_sched + 4;
    l.columns = std::max(10, width - l.prefix - 3); // room for " s" after the axis
    l.per_column = std::max(recording.end(), 0.001) / l.columns;
    l.width = width;
    return l;
}

// A tick step, in seconds, that leaves at least `min_columns` between labels.
double tick_step(double seconds_per_column, int min_columns)
{
    static const double steps[] = {0.1, 0.2, 0.5, 1,   2,   5,    10,  15,
                                   30,  60,  120, 300, 600, 1800, 3600};
    for (double step : steps) {
        if (step / seconds_per_column >= min_columns) {
            return step;
        }
    }
    return 7200;
}

// The ruler: a bar at each tick; `labels` gets the seconds above them.
std::string ruler(const Layout &l, double end, std::string *labels)
{
    std::string bars(static_cast<std::size_t>(l.columns), '-');
    std::string text(bars.size(), ' ');
    const double step = tick_step(l.per_column, 6);
    for (int k = 0; k * step <= end + 1e-9; ++k) {
        const auto column = static_cast<std::size_t>(std::lround(k * step / l.per_column));
        if (column >= bars.size()) {
            break;
        }
        bars[column] = '|';
        char label[32];
        const auto n = static_cast<std::size_t>(std::snprintf(label, sizeof label, "%g", k * step));
        if (column + n <= text.size()) {
            text.replace(column, n, label);
        }
    }
    if (labels != nullptr) {
        *labels = text.erase(text.find_last_not_of(' ') + 1);
    }
    return bars;
}

void header(const timeline::Timeline &recording, const About &about, int width, std::FILE *out)
{
    // The command line may be long: it is cut to the width.
    std::string title = "proctimeline: " + about.command;
    if (static_cast<int>(title.size()) > width && width > 3) {
        title.resize(static_cast<std::size_t>(width - 3));
        title += "...";
    }
    std::fprintf(out, "%s\n%s after %.2f s; %zu looks, %d ms apart\n", title.c_str(),
                 about.outcome.c_str(), recording.end(), recording.looks(), about.interval_ms);
}

// The columns of the strips: the whole recording.
describe::Columns columns_of(const Layout &l)
{
    return {0, l.per_column, l.columns};
}

// The state legend under the strips, wrapped to the width.
void legend(const std::vector<std::string> &entries, const Layout &l, std::FILE *out)
{
    std::string line;
    const std::size_t room = static_cast<std::size_t>(std::max(20, l.width - l.prefix - 1));
    for (const auto &entry : entries) {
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
    std::string labels;
    const std::string bars = ruler(l, recording.end(), &labels);
    std::fprintf(out, "%*s %s s\n", l.prefix, "", labels.c_str());
    std::fprintf(out, "%*s %-*s %-*s %-*s %s\n", l.w_pid, "PID", l.w_parent, "PARENT", l.w_command,
                 "COMMAND", l.w_sched, "SCHED", bars.c_str());
    std::set<char> used;
    for (const auto &p : recording.processes()) {
        const std::string strip = describe::state_strip(recording, p, columns_of(l));
        used.insert(strip.begin(), strip.end());
        std::fprintf(out, "%*d %-*s %-*s %-*s %s\n", l.w_pid, p.pid, l.w_parent,
                     describe::parents(p, ">").c_str(), l.w_command, p.command.c_str(), l.w_sched,
                     describe::scheduling(p, true).c_str(), strip.c_str());
    }
    std::vector<std::string> entries;
    for (const auto &s : describe::styles()) {
        if (used.contains(s.letter)) {
            entries.push_back(std::string(1, s.letter) + " " + s.word);
        }
    }
    for (char letter : used) {
        if (letter != ' ' && letter != describe::gone && describe::style(letter).letter != letter) {
            entries.push_back(std::string(1, letter) + " other");
        }
    }
    if (used.contains(describe::gone)) {
        entries.push_back(". gone");
    }
    legend(entries, l, out);
}

// One strip per processor used, lined up with the process strips above,
// and the keys under them.
void processor_rows(const timeline::Timeline &recording,
                    const std::vector<describe::ProcessorUse> &uses,
                    const std::vector<std::size_t> &holders, const Layout &l, std::FILE *out)
{
    std::fprintf(out, "\n%-*s %s\n", l.prefix - 1, "processors",
                 ruler(l, recording.end(), nullptr).c_str());
    for (const auto &u : uses) {
        const std::string strip = describe::processor_strip(u, holders, columns_of(l));
        char label[32];
        std::snprintf(label, sizeof label, "cpu %d", u.id);
        std::fprintf(out, "%-*s %s\n", l.prefix - 1, label, strip.c_str());
    }
    std::vector<std::string> entries;
    for (std::size_t k = 0; k < holders.size(); ++k) {
        const auto &p = recording.processes()[holders[k]];
        entries.push_back(std::string(1, describe::key(k)) + " " + std::to_string(p.pid) + " " +
                          p.command);
    }
    entries.push_back("# other processes");
    entries.push_back("_ idle");
    legend(entries, l, out);
}

void event_list(const timeline::Timeline &recording, const Layout &l, std::FILE *out)
{
    const auto events = describe::events(recording);
    if (events.empty()) {
        return;
    }
    std::fputs("\nevents\n", out);
    for (const auto &e : events) {
        std::fprintf(out, "%8.3f s %*d %s\n", e.t, l.w_pid, e.pid, e.what.c_str());
    }
}

void processor_time(const timeline::Timeline &recording, const Layout &l, std::FILE *out)
{
    std::fprintf(out, "\nprocessor time (s)\n%*s %-*s %10s %7s %10s\n", l.w_pid, "PID", l.w_command,
                 "COMMAND", "RUNNING", "SHARE", "WAITING");
    double waited = 0;
    for (const auto &p : recording.processes()) {
        waited += static_cast<double>(p.wait_ns) / 1e9;
        std::fprintf(out, "%*d %-*s %10.3f %6.1f%% %10.3f\n", l.w_pid, p.pid, l.w_command,
                     p.command.c_str(), static_cast<double>(p.cpu_ns) / 1e9,
                     100 * describe::share(recording, p), static_cast<double>(p.wait_ns) / 1e9);
    }
    std::fprintf(out, "%*s %-*s %10.3f %7s %10.3f\n", l.w_pid, "", l.w_command, "total",
                 static_cast<double>(recording.total_cpu_ns()) / 1e9, "", waited);
}

// Each processor's time over the whole recording, shared out.
void processor_shares(const timeline::Timeline &recording,
                      const std::vector<describe::ProcessorUse> &uses,
                      const std::vector<std::size_t> &holders, const Layout &l, std::FILE *out)
{
    for (const auto &u : uses) {
        const double total = std::max(u.total(), 1e-9);
        std::vector<std::string> entries;
        for (std::size_t k = 0; k < holders.size(); ++k) {
            const double held = u.held[holders[k]];
            if (held > 0) {
                char text[64];
                std::snprintf(text, sizeof text, "%c %d %.1f%%", describe::key(k),
                              recording.processes()[holders[k]].pid, 100 * held / total);
                entries.emplace_back(text);
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, "other %.1f%%", 100 * u.other / total);
        entries.emplace_back(text);
        std::snprintf(text, sizeof text, "idle %.1f%%", 100 * u.idle / total);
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

} // namespace

void text(const timeline::Timeline &recording, const About &about, std::FILE *out, int width)
{
    header(recording, about, width, out);
    if (recording.processes().empty()) {
        std::fputs("no process was seen (it ended within one interval)\n", out);
        return;
    }
    const Layout l = layout_for(recording, width);
    process_rows(recording, l, out);
    const auto uses = describe::processors(recording);
    const auto holders = describe::holders(recording, uses);
    if (!uses.empty()) {
        processor_rows(recording, uses, holders, l, out);
    }
    event_list(recording, l, out);
    processor_time(recording, l, out);
    if (!uses.empty()) {
        std::fputs("\nprocessors used (share of each over the recording)\n", out);
        processor_shares(recording, uses, holders, l, out);
    }
}

} // namespace render
