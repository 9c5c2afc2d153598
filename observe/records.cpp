// The kernel's records as CSV, and the words every view's header uses for
// how the recording was made.
#include "render.h"

#include "switches.h"

#include <cstdio>
#include <string>
#include <vector>

namespace render
{

namespace
{

// Formats seconds with three decimals and a unit: 1.2 becomes "1.200 s".
std::string at(double t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t);
    return text;
}

// The processes no event followed: "2 processes sampled (4242, 4243): why".
std::string sampled_processes(const timeline::Timeline &recording)
{
    // At most this many PIDs are written out; with seven sampled, five are listed, then "and 2
    // more".
    constexpr std::size_t named = 5;
    std::vector<pid_t> pids;
    for (const timeline::Process &p : recording.processes()) {
        if (p.sampled) {
            pids.push_back(p.pid);
        }
    }
    // An empty string tells notes() to add nothing for sampled processes.
    if (pids.empty()) {
        return "";
    }
    std::string list;
    for (std::size_t i = 0; i < pids.size() && i < named; ++i) {
        list += (i > 0 ? ", " : "") + std::to_string(pids[i]);
    }
    if (pids.size() > named) {
        list += " and " + std::to_string(pids.size() - named) + " more";
    }
    return std::to_string(pids.size()) + (pids.size() == 1 ? " process" : " processes") +
           " sampled (" + list + "): " + recording.unfollowed_why();
}

// What the records lost and could not follow, one note each.
std::vector<std::string> notes(const timeline::Timeline &recording)
{
    std::vector<std::string> said;
    // A known count of lost records takes the place of the "may be lost" note, which then only
    // adds ", maybe more".
    const std::uint64_t lost = recording.lost_records();
    if (lost > 0) {
        said.push_back(std::to_string(lost) + " record" + (lost == 1 ? "" : "s") +
                       " lost: buffer full" + (recording.maybe_lost_more() ? ", maybe more" : ""));
    } else if (recording.maybe_lost_more()) {
        said.emplace_back("records may be lost: buffer nearly full");
    }
    // Each processor change gives its own note, in the recording's order.
    for (const switches::ProcessorChange &c : recording.processor_changes()) {
        const std::string cpu = "cpu " + std::to_string(c.cpu);
        switch (c.kind) {
        case switches::ProcessorChange::refused:
            said.push_back(cpu + " not followed: " + c.why);
            break;
        case switches::ProcessorChange::came_online:
            said.push_back(cpu + " not followed from " + at(c.from) + ": came online");
            break;
        case switches::ProcessorChange::went_offline:
            said.push_back(cpu + " offline from " + at(c.from));
            break;
        }
    }
    // The sampled-processes note always comes after the lost-records and processor notes.
    if (const std::string sampled = sampled_processes(recording); !sampled.empty()) {
        said.push_back(sampled);
    }
    return said;
}

} // namespace

std::string how(const About &about, const timeline::Timeline &recording)
{
    // Without exact records there are no notes to add, so the look interval alone is said.
    const std::string looks = "a look every " + std::to_string(about.interval_ms) + " ms";
    if (!about.exact) {
        return looks;
    }
    const double until = recording.exact_until();
    // Three cases by where exact_until falls: at or before the start, only looks; before the end,
    // e.g. until 1.2 with end 3.0, "every switch until 1.200 s, then a look every 10 ms"; at or
    // past the end, "every switch".
    std::string line = until <= recording.start() ? looks
                       : until < recording.end()
                           ? "every switch until " + at(until) + ", then " + looks
                           : "every switch";
    const std::vector<std::string> said = notes(recording);
    // The first note opens the parenthesis and later ones are joined with "; "; the closing one is
    // added only when there was a note.
    for (std::size_t i = 0; i < said.size(); ++i) {
        line += (i == 0 ? " (" : "; ") + said[i];
    }
    return said.empty() ? line : line + ")";
}

void records(const timeline::Timeline &recording, std::FILE *out)
{
    std::fputs("time,pid,processor,kind,detail\n", out);
    for (const switches::Record &r : recording.records()) {
        // The pid column holds the thread id, and the detail column stays empty for kinds other
        // than fork and exec.
        std::fprintf(out, "%.9f,%d,%d,%s,", r.t, static_cast<int>(r.tid), r.cpu,
                     switches::word(r.kind));
        if (r.kind == switches::Kind::fork) {
            std::fprintf(out, "%d", static_cast<int>(r.parent));
        } else if (r.kind == switches::Kind::exec) {
            // A name is at most 15 bytes; a comma or quote in it is quoted.
            std::string name = "\"";
            // Each quote is doubled and the whole name is wrapped in quotes, so the name stays one
            // CSV field.
            for (char c : r.command) {
                name += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            std::fputs((name + "\"").c_str(), out);
        }
        std::fputc('\n', out);
    }
    // Records the kernel dropped (a buffer was full): one line at the end,
    // kind "lost", with their count.
    if (recording.lost_records() > 0) {
        // The lost line is stamped at the recording's end, with pid 0 and processor -1.
        std::fprintf(out, "%.9f,0,-1,lost,%llu\n", recording.end(),
                     static_cast<unsigned long long>(recording.lost_records()));
    }
}

} // namespace render
