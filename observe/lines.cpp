#include "lines.h"

#include "layout.h"
#include "output.h"

#include <string>

namespace printed
{
namespace
{

// The line as a quoted CSV field, escaped as described in lines.h: as
// every view shows it, with each quote doubled.
std::string field(const std::string &bytes)
{
    std::string f = "\"";
    for (const char c : describe::visible(bytes)) {
        if (c == '"') {
            f += '"';
        }
        f += c;
    }
    return f + "\"";
}

} // namespace

void csv(const timeline::Timeline &recording, std::FILE *out)
{
    std::fputs("time,stream,line\n", out);
    for (const timeline::OutputLine &line : recording.lines()) {
        std::fprintf(out, "%.6f,%s,%s\n", line.t, output::stream_name(line.stream),
                     field(line.bytes).c_str());
    }
    std::fprintf(out, "%.6f,total,%llu\n", recording.end(),
                 static_cast<unsigned long long>(recording.line_total()));
}

} // namespace printed
