/*
 * Turns a recording into lines of text for a terminal report. It chooses round tick steps and
 * draws a time ruler, and it sizes and fills the label columns in front of each process row. It
 * also builds the legends, escapes and shortens captured output, and samples printed lines per
 * bin, and it stacks labels into rows. LabelWidths::fit must see every process shown before heads,
 * row_label or prefix use its widths. visible and elide share one escape form, so elide never
 * splits a "\xNN" escape that visible produced.
 */
#include "layout.h"

#include "styles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace describe
{

// Rounds least up to 1, 2 or 5 times a power of ten. For least 0.37 the power is 0.1, and 0.1 and
// 0.2 fall short, so the result is 0.5. Least must be positive for log10.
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

// A non-positive or NaN least gives 1, because the negated comparison also catches NaN. Above 10
// the fixed steps are tried, and past 3600 a round multiple of 3600 is used. For example, 5000
// gives 5000/3600 = 1.39, nice_step makes that 2, and the result is 7200.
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

// Lists the multiples of step from the first one at or after from, never below 0, up to to. The
// 1e-9 tolerances keep a tick that rounding puts just past either end. With from 0.95 and step
// 0.5, first is ceil(1.9) = 2, so the ticks start at 1.0.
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
    // Uses as many decimals as the step needs, so step 0.05 gives ceil(1.30) = 2. Trailing zeros
    // and a bare point are then stripped: 0.5 prints "0.50", which becomes "0.5", and 1 prints
    // "1.00", which becomes "1".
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

// Builds two rows as wide as the columns: dashes with '|' at each tick, and the tick labels
// starting at their tick's column. Basing the step on min_columns columns keeps ticks at least
// that far apart. A label is dropped when it would touch the previous label, which needs one space
// after it, or run past the right end.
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

// Widens each label column to fit p, so the widths end as the maximum over every process passed
// in.
void LabelWidths::fit(const timeline::Process &p)
{
    pid = std::max(pid, static_cast<int>(std::to_string(p.pid).size()));
    parent = std::max(parent, static_cast<int>(parents(p, ">").size()));
    command = std::max(command, static_cast<int>(p.command.size()));
    sched = std::max(sched, static_cast<int>(scheduling(p, true).size()));
}

int LabelWidths::prefix() const
{
    // Adds one separating space per column that columns() prints: 3 for PID, PARENT and COMMAND,
    // and a fourth when SCHED is shown.
    return pid + parent + command + sched + (sched > 0 ? 4 : 3);
}

namespace
{

std::string columns(const LabelWidths &w, const char *pid, const std::string &parent,
                    const std::string &command, const std::string &sched)
{
    char text[256];
    // PID is right-aligned and the other fields left-aligned, each padded to its width and
    // followed by one space.
    std::snprintf(text, sizeof text, "%*s %-*s %-*s ", w.pid, pid, w.parent, parent.c_str(),
                  w.command, command.c_str());
    std::string s = text;
    // The SCHED column appears only when some process had scheduling text, that is, when the width
    // is above 0.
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
    // A parent chain too long for its column keeps its tail behind "...". For width 10 and a
    // 14-character chain, the result is "..." plus the last 7 characters.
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
    // Known states come first in styles() order. Letters with no style of their own follow as the
    // other-state word, and the gone letter comes last. A space never gets an entry.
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
        // holders are indices into processes(), and the k-th one is shown under key(k).
        const auto &p = recording.processes()[holders[k]];
        entries.push_back({key(k), std::to_string(p.pid) + " " + p.command});
    }
    entries.push_back({other_processes.letter, other_processes.word});
    entries.push_back({idle_time.letter, idle_time.word});
    return entries;
}

namespace
{

// The length of the UTF-8 sequence at [p, end), or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF refused).
std::size_t utf8_length(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    std::size_t n = 0;
    unsigned min = 0, value = 0;
    // Lead bytes 0xc0, 0xc1 and those above 0xf4 are refused at once, since they can only start
    // overlong forms or values past U+10FFFF. For e2 82 ac the value is 0x20ac, which is at least
    // 0x800, so the length is 3.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, value = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, value = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n) {
        return 0;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return 0;
        }
        value = value << 6 | (p[i] & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return 0;
    }
    return n;
}

// The bytes of the character of a visible line at `i`: an escape whole.
std::size_t character_at(const std::string &s, std::size_t i)
{
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
        // "\xNN" takes 4 bytes and any other backslash escape takes 2, clipped at the end of the
        // string.
        return std::min(s.size() - i, s.compare(i, 2, "\\x") == 0 ? std::size_t{4} : 2);
    }
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80) {
        ++n;
    }
    return n;
}

} // namespace

// Valid UTF-8 sequences are kept as they are. Control bytes, DEL and stray high bytes become \xNN,
// so 0x1b becomes "\x1b". When backslash is set, a literal backslash is doubled so it cannot be
// read as an escape.
std::string visible(const std::string &bytes, bool backslash)
{
    static const char hex[] = "0123456789abcdef";
    std::string v;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            if (const std::size_t n = utf8_length(p, end)) {
                v.append(reinterpret_cast<const char *>(p), n);
                p += n;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
            v += "\\x";
            v += hex[c >> 4];
            v += hex[c & 0xf];
        } else if (c == '\\' && backslash) {
            v += "\\\\";
        } else {
            v += static_cast<char>(c);
        }
        ++p;
    }
    return v;
}

std::string elide(const std::string &visible, std::size_t columns, const char *ellipsis)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < visible.size(); i += character_at(visible, i)) {
        ++characters;
    }
    if (characters <= columns) {
        return visible;
    }
    std::string cut;
    // Keeps columns-1 characters so that the ellipsis takes the last column. A string of 10
    // characters cut to 6 keeps 5. When columns is 0, nothing is kept and no ellipsis is added.
    for (std::size_t i = 0, kept = 0; kept + 1 < columns; ++kept) {
        const std::size_t n = character_at(visible, i);
        cut.append(visible, i, n);
        i += n;
    }
    return columns > 0 ? cut + ellipsis : cut;
}

std::string grouped(std::uint64_t n)
{
    std::string digits = std::to_string(n);
    // Inserts from the right so that earlier positions stay valid. For 1234567, a comma goes in at
    // 4 and then at 1, giving "1,234,567".
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::vector<Printed> printed(const timeline::Timeline &recording, double interval, double bin,
                             std::size_t most_in_full)
{
    std::vector<Printed> list;
    const auto &lines = recording.lines();
    // When every line was kept and there are few enough, each line is listed alone with a count of
    // 1.
    if (lines.size() == recording.line_total() && lines.size() <= most_in_full) {
        for (const auto &line : lines) {
            list.push_back({line.t, line.t, line.stream, 1, &line});
        }
        return list;
    }
    // The bin of a time: that of the interval it was counted in.
    const auto bin_of = [&](double t) {
        // Maps a time to its counting interval first and then to the bin holding that interval's
        // start. With interval 0.1 and bin 0.5, t = 0.73 lies in interval 7, and 0.7/0.5 = 1.4
        // gives bin 1. The epsilons absorb rounding at the edges.
        return static_cast<long long>(
            std::floor(std::floor(t / interval + 1e-9) * interval / bin + 1e-6));
    };
    std::size_t next = 0; // the first line not yet taken as a sample
    const auto &counts = recording.line_counts();
    for (std::size_t i = 0; i < counts.size();) {
        // Taking the middle of each counting interval keeps rounding from putting it in the bin
        // before. Consecutive intervals that share a bin are summed per stream.
        const long long b = bin_of(counts[i].from + interval / 2);
        std::uint64_t in_bin[3] = {};
        for (; i < counts.size() && bin_of(counts[i].from + interval / 2) == b; ++i) {
            for (int s = 0; s < 3; ++s) {
                in_bin[s] += counts[i].lines[s];
            }
        }
        // Both counts and lines are walked in time order, so next only moves forward across bins.
        while (next < lines.size() && bin_of(lines[next].t) < b) {
            ++next;
        }
        for (int s = 0; s < 3; ++s) {
            if (in_bin[s] == 0) {
                continue;
            }
            // The sample is the first kept line of this stream in the bin. It stays null when only
            // counts survived.
            const timeline::OutputLine *sample = nullptr;
            for (std::size_t k = next; k < lines.size() && bin_of(lines[k].t) == b; ++k) {
                if (lines[k].stream == s) {
                    sample = &lines[k];
                    break;
                }
            }
            const double from = static_cast<double>(b) * bin;
            list.push_back({from, from + bin, s, in_bin[s], sample});
        }
    }
    return list;
}

std::string printed_total(const timeline::Timeline &recording, int interval_ms)
{
    const std::uint64_t total = recording.line_total();
    std::string s = grouped(total) + (total == 1 ? " line printed" : " lines printed");
    // The note is added only when some lines were counted but not kept.
    if (recording.lines().size() < total) {
        s += "; " + grouped(timeline::Timeline::lines_in_full) +
             " kept in full, then the first of each stream in each " + std::to_string(interval_ms) +
             " ms";
    }
    return s;
}

std::string printed_line(const Printed &p, int pid_width, int width)
{
    char text[96];
    // The stream's name stands in the PID column, padded to the same width.
    std::snprintf(text, sizeof text, "%8.3f s %*s ", p.from, pid_width,
                  printed_lane.streams[p.stream]);
    std::string line = text;
    if (!p.single()) {
        line += grouped(p.count) + (p.count == 1 ? " line" : " lines");
        line += p.line != nullptr ? ", the first: " : "";
    }
    if (p.line != nullptr) {
        // At least 8 columns are left for the line text, even when the prefix already fills the
        // width.
        const auto room =
            static_cast<std::size_t>(std::max(8, width - static_cast<int>(line.size())));
        line += elide(visible(p.line->bytes), room);
    }
    return line;
}

std::vector<Placed> place_labels(const std::vector<double> &at, const std::vector<double> &want,
                                 int rows, double gap, double right, double least)
{
    // Labels are placed greedily in the order given, each in the first row that fits. A label that
    // fits in no row keeps a default-constructed Placed. free[r] is the leftmost position at which
    // row r is free.
    std::vector<Placed> placed(at.size());
    std::vector<double> free(static_cast<std::size_t>(std::max(rows, 0)), -1e300);
    for (std::size_t i = 0; i < at.size(); ++i) {
        // A label is clipped at the right edge, but it is placed only if at least the smaller of
        // least and its wanted width remains.
        const double room = std::min(want[i], right - at[i]);
        for (std::size_t r = 0; r < free.size(); ++r) {
            // Its mark runs down through the rows under its label: those
            // must be free where it passes.
            const bool clear = std::all_of(free.begin() + static_cast<long>(r), free.end(),
                                           [&](double from) { return at[i] >= from; });
            if (clear && room >= std::min(least, want[i])) {
                placed[i] = {static_cast<int>(r), room};
                // Later labels start to the right of its mark: the rows
                // under it stay free for them.
                free[r] = at[i] + room + gap;
                break;
            }
        }
    }
    return placed;
}

} // namespace describe
