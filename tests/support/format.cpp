// Describing a run for failure messages, the exit-status assertions, and
// small text helpers.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace runner
{

namespace detail
{

// Builds a C-style literal: quote, backslash, newline, carriage return and tab get their usual
// escapes, for example a"b followed by a newline becomes "a\"b\n" with the outer quotes added.
std::string quote(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        switch (c) {
        case '"':
            q += "\\\"";
            break;
        case '\\':
            q += "\\\\";
            break;
        case '\n':
            q += "\\n";
            break;
        case '\r':
            q += "\\r";
            break;
        case '\t':
            q += "\\t";
            break;
        default:
            // Any other control byte and DEL become two hex digits, so byte 1 gives \x01. Bytes
            // from 0x80 up fail both tests once cast to unsigned and pass through unchanged, which
            // keeps UTF-8 text readable.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                q += hex;
            } else {
                q += c;
            }
        }
    }
    return q + "\"";
}

} // namespace detail

namespace
{

// An output quoted for a failure message; a flood (a program that should
// have been refused, printing for seconds) is cut to its ends.
std::string shortened(const std::string &s)
{
    constexpr std::size_t head = 4000;
    constexpr std::size_t tail = 1000;
    // Output up to 5000 bytes is quoted whole. A 6000-byte output keeps its first 4000 and last
    // 1000 bytes, quoted separately, with "(1000 bytes left out)" between them.
    if (s.size() <= head + tail) {
        return detail::quote(s);
    }
    return detail::quote(s.substr(0, head)) + " ... (" + std::to_string(s.size() - head - tail) +
           " bytes left out) ... " + detail::quote(s.substr(s.size() - tail));
}

} // namespace

// Prints the command, then each of the setup and exec errors that is set (both can be). For the
// ending, a normal exit is preferred, then a nonzero signal, and otherwise "not ended".
std::string Result::describe() const
{
    std::ostringstream s;
    s << "ran: " << command << "\n";
    if (!setup_error.empty()) {
        s << "setup failed before exec: " << setup_error << "\n";
    }
    if (!exec_error.empty()) {
        s << "could not execute: " << exec_error << "\n";
    }
    if (timed_out) {
        s << "TIMED OUT (process group killed)\n";
    }
    // A result with exited false and signal 0 has no recorded ending, for example after a timeout
    // that was not reaped.
    if (exited) {
        s << "exit status " << exit_code;
    } else if (signal != 0) {
        s << "killed by signal " << signal << " (" << strsignal(signal) << ")";
    } else {
        s << "not ended";
    }
    s << ", ended at " << ended_at.count() << " s, output closed at " << finished_at.count()
      << " s\n";
    s << "stdout " << shortened(out) << "\n";
    s << "stderr " << shortened(err) << "\n";
    return s.str();
}

::testing::AssertionResult exited_with(const Result &r, int code)
{
    // A signal death never passes, even if exit_code happens to hold the expected number.
    if (r.exited && r.exit_code == code) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected exit status " << code << "\n" << r.describe();
}

::testing::AssertionResult killed_by(const Result &r, int sig)
{
    // Requires exited to be false, so a program that exits with the signal's number does not
    // match.
    if (!r.exited && r.signal == sig) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected an end by signal " << sig << " (" << strsignal(sig) << ")\n"
           << r.describe();
}

// Returns nullopt only when the file cannot be opened. An empty file gives an empty string, and
// binary mode keeps bytes unchanged.
std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A trailing newline adds no empty last element: "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"},
// and "" gives nothing. Carriage returns stay in the lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0, pos;
    while ((pos = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

} // namespace runner
