// The kernel's records as CSV, and the words every view's header uses for
// how the recording was made.
#include "render.h"

#include "switches.h"

namespace render
{

std::string how(const About &about, const timeline::Timeline &recording)
{
    if (!about.exact) {
        return "a look every " + std::to_string(about.interval_ms) + " ms";
    }
    const std::uint64_t lost = recording.lost_records();
    return lost == 0 ? "every switch"
                     : "every switch (" + std::to_string(lost) + " record" +
                           (lost == 1 ? "" : "s") + " lost: buffer full)";
}

void records(const timeline::Timeline &recording, std::FILE *out)
{
    std::fputs("time,pid,processor,kind,detail\n", out);
    for (const switches::Record &r : recording.records()) {
        std::fprintf(out, "%.9f,%d,%d,%s,", r.t, static_cast<int>(r.tid), r.cpu,
                     switches::word(r.kind));
        if (r.kind == switches::Kind::fork) {
            std::fprintf(out, "%d", static_cast<int>(r.parent));
        } else if (r.kind == switches::Kind::exec) {
            // A name is at most 15 bytes; a comma or quote in it is quoted.
            std::string name = "\"";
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
        std::fprintf(out, "%.9f,0,-1,lost,%llu\n", recording.end(),
                     static_cast<unsigned long long>(recording.lost_records()));
    }
}

} // namespace render
