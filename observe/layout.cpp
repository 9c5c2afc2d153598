#include "layout.h"

#include "styles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace describe
{

double nice_step(double least)
{
    const double power = std::pow(10.0, std::floor(std::log10(least)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= least) {
            return m * power;
        }
    }
    return 10 * power;
}

double tick_step(double least)
{
    if (!(least > 0)) {
        return 1;
    }
    if (least <= 10) {
        return nice_step(least);
    }
    static const double steps[] = {15, 30, 60, 120, 300, 600, 1800, 3600};
    for (double step : steps) {
        if (step >= least) {
            return step;
        }
    }
    return 3600 * nice_step(least / 3600);
}

std::vector<double> ticks(double from, double to, double step)
{
    std::vector<double> list;
    const auto first = static_cast<long long>(std::max(0.0, std::ceil(from / step - 1e-9)));
    for (long long k = first; static_cast<double>(k) * step <= to * (1 + 1e-9) + 1e-9; ++k) {
        list.push_back(static_cast<double>(k) * step);
    }
    return list;
}

std::string tick_label(double t, double step)
{
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, t);
    std::string s = buffer;
    if (decimals > 0) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

Ruler ruler(const Columns &columns, int min_columns, const char *unit)
{
    Ruler r;
    r.bars.assign(static_cast<std::size_t>(std::max(columns.count, 0)), '-');
    r.labels.assign(r.bars.size(), ' ');
    const double step = tick_step(min_columns * columns.per_column);
    std::size_t free = 0; // the first column after the last label and a space
    for (double t : ticks(columns.from, columns.start(columns.count), step)) {
        const auto column =
            static_cast<std::size_t>(std::lround((t - columns.from) / columns.per_column));
        if (column >= r.bars.size()) {
            break;
        }
        r.bars[column] = '|';
        const std::string label = tick_label(t, step) + unit;
        if (column >= free && column + label.size() <= r.labels.size()) {
            r.labels.replace(column, label.size(), label);
            free = column + label.size() + 1;
        }
    }
    return r;
}

void LabelWidths::fit(const timeline::Process &p)
{
    pid = std::max(pid, static_cast<int>(std::to_string(p.pid).size()));
    parent = std::max(parent, static_cast<int>(parents(p, ">").size()));
    command = std::max(command, static_cast<int>(p.command.size()));
    sched = std::max(sched, static_cast<int>(scheduling(p, true).size()));
}

int LabelWidths::prefix() const
{
    return pid + parent + command + sched + (sched > 0 ? 4 : 3);
}

namespace
{

std::string columns(const LabelWidths &w, const char *pid, const std::string &parent,
                    const std::string &command, const std::string &sched)
{
    char text[256];
    std::snprintf(text, sizeof text, "%*s %-*s %-*s ", w.pid, pid, w.parent, parent.c_str(),
                  w.command, command.c_str());
    std::string s = text;
    if (w.sched > 0) {
        std::snprintf(text, sizeof text, "%-*s ", w.sched, sched.c_str());
        s += text;
    }
    return s;
}

} // namespace

std::string heads(const LabelWidths &w)
{
    return columns(w, "PID", "PARENT", "COMMAND", "SCHED");
}

std::string row_label(const timeline::Process &p, const LabelWidths &w)
{
    std::string line = parents(p, ">");
    if (static_cast<int>(line.size()) > w.parent) {
        line = "..." + line.substr(line.size() - static_cast<std::size_t>(w.parent) + 3);
    }
    return columns(w, std::to_string(p.pid).c_str(), line, p.command, scheduling(p, true));
}

std::string event_line(const Event &e, int pid_width)
{
    char text[64];
    std::snprintf(text, sizeof text, "%8.3f s %*d ", e.t, pid_width, static_cast<int>(e.pid));
    return text + e.what;
}

std::vector<LegendEntry> state_legend(const std::set<char> &used)
{
    std::vector<LegendEntry> entries;
    for (const auto &s : styles()) {
        if (used.contains(s.letter)) {
            entries.push_back({s.letter, s.word});
        }
    }
    for (char letter : used) {
        if (letter != ' ' && letter != gone.letter && style(letter).letter != letter) {
            entries.push_back({letter, other_state.word});
        }
    }
    if (used.contains(gone.letter)) {
        entries.push_back({gone.letter, gone.word});
    }
    return entries;
}

std::vector<LegendEntry> processor_legend(const timeline::Timeline &recording,
                                          const std::vector<std::size_t> &holders)
{
    std::vector<LegendEntry> entries;
    for (std::size_t k = 0; k < holders.size(); ++k) {
        const auto &p = recording.processes()[holders[k]];
        entries.push_back({key(k), std::to_string(p.pid) + " " + p.command});
    }
    entries.push_back({other_processes.letter, other_processes.word});
    entries.push_back({idle_time.letter, idle_time.word});
    return entries;
}

} // namespace describe
