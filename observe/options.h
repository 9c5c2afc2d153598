// The recorder's command line: what to watch (a command to start, or
// running processes), how, and which outputs to make.
#pragma once

#include "record.h"

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace options
{

constexpr int usage_status = 2;

// Whether the kernel's switch records are used: where perf events are
// allowed (else sampling, said in one line), always (--exact: refused is an
// error), or never (--sampled).
enum class Exact { where_allowed, required, never };

struct Settings {
    record::Pace pace;
    Exact exact = Exact::where_allowed;
    const char *records_path = nullptr; // --records: the kernel's records as CSV
    // --from, --to: the text, the picture and the trace show only this
    // window of the recording (seconds since its start).
    std::optional<double> from, to;
    const char *svg_path = nullptr;
    const char *csv_path = nullptr;
    const char *trace_path = nullptr;
    const char *lines_path = nullptr; // --lines: the command's printed lines as CSV
    bool quiet = false;
    bool live = false;
    std::vector<pid_t> pids; // -p: running processes to watch, in the order given
    char **command = nullptr;
    // The front end, as messages and views name it, and what the views'
    // titles say was watched; empty: the command line as typed (or the
    // processes attached to).
    const char *tool = "proctimeline";
    std::string heading;
    // --theory LESSON: the recording compared with that lesson's theory,
    // computed from this machine; --predict: the lesson's questions asked
    // at the terminal before the run, the answers set beside the theory.
    const char *theory = nullptr;
    bool predict = false;
};

void usage(std::FILE *out);

// What --version prints: the name and the suite's version on one line
// ("proctimeline (proclab) " then the version), then the copyright.
void version(std::FILE *out);
// The same for another front end of the recorder ("proclab (proclab) ...").
void version_of(const char *tool, std::FILE *out);

// A number of the command line into `value`; false when the text is not a
// number from `low` to `high`.
bool parse_number(const char *text, double low, double high, double &value);

// A complaint about the command line, with the usage text on standard
// error; returns usage_status.
int bad_usage(const char *message, const char *detail = "");

// The options into `s`. Returns the status to exit with at once (usage
// error, or 0 after --help or --version), or nothing to go on.
std::optional<int> parse(int argc, char *argv[], Settings &s);

} // namespace options
