#include "lines.h"

#include "output.h"

#include <string>

namespace printed
{
namespace
{

// The length of the UTF-8 sequence at [p, end), or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF refused).
std::size_t utf8_length(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    std::size_t n = 0;
    unsigned min = 0, value = 0;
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

// The line as a quoted CSV field, escaped as described in lines.h.
std::string field(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string f = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            if (const std::size_t n = utf8_length(p, end)) {
                f.append(reinterpret_cast<const char *>(p), n);
                p += n;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
            f += "\\x";
            f += hex[c >> 4];
            f += hex[c & 0xf];
        } else if (c == '\\') {
            f += "\\\\";
        } else if (c == '"') {
            f += "\"\"";
        } else {
            f += static_cast<char>(c);
        }
        ++p;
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
