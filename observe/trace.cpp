// The recording as a trace in the JSON trace event format that trace
// viewers open (Perfetto's UI, chrome://tracing), to zoom and measure:
//
//   {"traceEvents": [...], "displayTimeUnit": "ms", "otherData": {...}}
//
// Each process is a track of its own (pid and tid both its PID), named
// "PID command" by metadata events (ph "M": process_name, thread_name,
// process_sort_index in the order the processes were first seen). Its
// states are complete events (ph "X", ts and dur in microseconds from the
// start), one per stretch of the same state, named with the words of the
// legends; a runnable stretch becomes a "running" and a "waiting for a
// processor" slice in proportion to the time it spent in each. Its time on
// a processor and waiting for one, counted from the start, is a counter
// (ph "C", "processor time (ms)" with the series "running" and "waiting"),
// given whenever it changed. New parents, zombies and ends are instant
// events on its track (ph "i", scope "t").
//
// What the command printed is a track of its own, "printed" (pid 0, which
// no process has): each line an instant event named with the line, made
// visible as in the --lines CSV (\x1b for an escape; bytes that are not
// UTF-8 as \xNN), its stream and whole line as arguments. Of a flood, the
// lines the recording kept; otherData gives the number printed in all.
#include "describe.h"
#include "render.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace render
{
namespace
{

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not UTF-8 (a name cut in the middle of a character) are taken
// as Latin-1, so that the file is always valid JSON.
std::string quoted(const std::string &text)
{
    std::string s = "\"";
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned c = byte(i);
        // The length of a valid UTF-8 sequence starting here, or 0.
        std::size_t n = c < 0x80                 ? 1
                        : c >= 0xc2 && c <= 0xdf ? 2
                        : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4 ? 4
                                                 : 0;
        const unsigned second = byte(i + 1);
        if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second > 0x9f) ||
            (c == 0xf0 && second < 0x90) || (c == 0xf4 && second > 0x8f)) {
            n = 0; // overlong, a surrogate, or beyond Unicode
        }
        for (std::size_t k = 1; k < n; ++k) {
            n = (byte(i + k) & 0xc0) == 0x80 ? n : 0;
        }
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || n == 0) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            s += escape;
        } else {
            s.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
    }
    return s + "\"";
}

struct Slice {
    char letter; // R, W, S, Z...
    long long from, to;
};

// A piece of state on a track: joined to the slice before when that is of
// the same state and ends where it starts; pieces of no length are left
// out (but for the first, a process seen at one look only).
void add_piece(std::vector<Slice> &slices, char letter, long long from, long long to)
{
    if (from >= to && !slices.empty()) {
        return;
    }
    if (!slices.empty() && slices.back().letter == letter && slices.back().to == from) {
        slices.back().to = to;
    } else {
        slices.push_back({letter, from, std::max(from, to)});
    }
}

// The slices of a process: its stretches, a runnable one divided into the
// share spent running and the rest waiting.
std::vector<Slice> slices_of(const timeline::Timeline &recording, const timeline::Process &p)
{
    std::vector<Slice> slices;
    for (const auto &s : describe::stretches(recording, p)) {
        const long long from = units::microseconds(s.from), to = units::microseconds(s.to);
        if (s.state == describe::running) {
            const long long split =
                units::microseconds(s.from + (s.to - s.from) * s.running_share());
            add_piece(slices, describe::running, from, split);
            add_piece(slices, describe::waiting, split, to);
        } else {
            add_piece(slices, s.state, from, to);
        }
    }
    return slices;
}

class Writer
{
  public:
    explicit Writer(std::FILE *out) : out_(out)
    {
    }
    // One event: its fields, as JSON members without the braces.
    void event(const std::string &members)
    {
        std::fprintf(out_, "%s\n{%s}", first_ ? "" : ",", members.c_str());
        first_ = false;
    }

  private:
    std::FILE *out_;
    bool first_ = true;
};

std::string ids(pid_t pid)
{
    return ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(pid);
}

void names(Writer &w, const timeline::Process &p, std::size_t order)
{
    const std::string name = quoted(std::to_string(p.pid) + " " + p.command);
    w.event("\"name\":\"process_name\",\"ph\":\"M\"" + ids(p.pid) + ",\"args\":{\"name\":" + name +
            "}");
    w.event("\"name\":\"process_sort_index\",\"ph\":\"M\"" + ids(p.pid) +
            ",\"args\":{\"sort_index\":" + std::to_string(order) + "}");
    w.event("\"name\":\"thread_name\",\"ph\":\"M\"" + ids(p.pid) + ",\"args\":{\"name\":" + name +
            "}");
}

void states(Writer &w, const timeline::Timeline &recording, const timeline::Process &p)
{
    for (const Slice &s : slices_of(recording, p)) {
        w.event("\"name\":" + quoted(describe::style(s.letter).word) +
                ",\"cat\":\"state\",\"ph\":\"X\",\"ts\":" + std::to_string(s.from) +
                ",\"dur\":" + std::to_string(s.to - s.from) + ids(p.pid) +
                ",\"args\":{\"state\":" + quoted(std::string(1, s.letter)) + "}");
    }
}

// The counter at each sample where it changed, and at the first and last.
void counters(Writer &w, const timeline::Timeline &recording, const timeline::Process &p)
{
    const auto &samples = recording.samples();
    std::int64_t cpu = -1, wait = -1;
    for (std::size_t k = 0; k < p.samples.size(); ++k) {
        const timeline::Sample &s = samples[p.samples[k]];
        if (s.from_records) {
            continue; // not a look: no times read
        }
        if (s.fact.cpu_ns == cpu && s.fact.wait_ns == wait && k + 1 < p.samples.size()) {
            continue;
        }
        cpu = s.fact.cpu_ns;
        wait = s.fact.wait_ns;
        char values[96];
        std::snprintf(values, sizeof values, "{\"running\":%.3f,\"waiting\":%.3f}",
                      units::milliseconds(cpu), units::milliseconds(wait));
        w.event("\"name\":\"processor time (ms)\",\"cat\":\"processor\",\"ph\":\"C\",\"ts\":" +
                std::to_string(units::microseconds(s.t)) + ids(p.pid) + ",\"args\":" + values);
    }
}

void instants(Writer &w, const timeline::Timeline &recording)
{
    for (const auto &e : describe::events(recording)) {
        if (!e.at_end) {
            w.event("\"name\":" + quoted(e.what) + ",\"cat\":\"event\",\"ph\":\"i\",\"s\":\"t\"," +
                    "\"ts\":" + std::to_string(units::microseconds(e.t)) + ids(e.pid));
        }
    }
}

constexpr pid_t printed_track = 0;

void printed(Writer &w, const timeline::Timeline &recording, std::size_t order)
{
    if (recording.line_total() == 0) {
        return;
    }
    const std::string name = quoted(describe::printed_lane.word);
    w.event("\"name\":\"process_name\",\"ph\":\"M\"" + ids(printed_track) +
            ",\"args\":{\"name\":" + name + "}");
    w.event("\"name\":\"process_sort_index\",\"ph\":\"M\"" + ids(printed_track) +
            ",\"args\":{\"sort_index\":" + std::to_string(order) + "}");
    w.event("\"name\":\"thread_name\",\"ph\":\"M\"" + ids(printed_track) +
            ",\"args\":{\"name\":" + name + "}");
    for (const timeline::OutputLine &line : recording.lines()) {
        const std::string text = describe::visible(line.bytes);
        w.event("\"name\":" + quoted(describe::elide(text, 80)) +
                ",\"cat\":\"printed\",\"ph\":\"i\",\"s\":\"t\",\"ts\":" +
                std::to_string(units::microseconds(line.t)) + ids(printed_track) +
                ",\"args\":{\"stream\":" + quoted(describe::printed_lane.streams[line.stream]) +
                ",\"line\":" + quoted(text) + "}");
    }
}

} // namespace

void trace(const timeline::Timeline &recording, const About &about, std::FILE *out)
{
    std::fputs("{\"traceEvents\":[", out);
    Writer w(out);
    const auto &processes = recording.processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        names(w, processes[i], i);
        states(w, recording, processes[i]);
        counters(w, recording, processes[i]);
    }
    instants(w, recording);
    printed(w, recording, processes.size());
    std::fprintf(out,
                 "\n],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":{\"command\":%s,"
                 "\"outcome\":%s,\"recorded\":%s,\"interval_ms\":\"%d\",\"seconds\":\"%.3f\","
                 "\"lines_printed\":\"%llu\",\"lines_kept\":\"%zu\"}}\n",
                 quoted(about.command).c_str(), quoted(about.outcome).c_str(),
                 quoted(how(about, recording) + about.window).c_str(), about.interval_ms,
                 recording.end(), static_cast<unsigned long long>(recording.line_total()),
                 recording.lines().size());
}

} // namespace render
