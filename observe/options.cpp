/*
 * Turns the command line into Settings, or into a status to exit with. parse runs getopt_long over
 * short options and a table of long ones, and hands each option to take, which checks and stores
 * its value. Refusals go through refused_option and bad_usage, which print the complaint and the
 * usage on standard error and give usage_status, while --help and --version print on standard
 * output and end parsing at once. After the options, parse checks how they combine and leaves
 * s.command pointing into argv at the command's words; nullopt means carry on.
 */
#include "options.h"
#include "theory.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#if !defined(SUITE_NAME) || !defined(SUITE_VERSION)
#error "SUITE_NAME and SUITE_VERSION must give the suite's name and version"
#endif

namespace options
{
namespace
{

// Long options without a short form.
constexpr int opt_live = 256;
// Codes from 256 up can never equal a character that getopt returns for a short option.
constexpr int opt_trace = 257;
constexpr int opt_version = 258;
constexpr int opt_lines = 259;
constexpr int opt_theory = 260;
constexpr int opt_predict = 261;
constexpr int opt_exact = 262;
constexpr int opt_sampled = 263;
constexpr int opt_records = 264;
constexpr int opt_from = 265;
constexpr int opt_to = 266;

// -p LIST: PIDs separated by commas, added to `pids` (each once). Returns
// the status to exit with when the list is not one.
std::optional<int> parse_pids(const char *list, std::vector<pid_t> &pids)
{
    const std::string text = list;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        // When there is no further comma, comma - from is huge and substr takes the rest; "12,,7"
        // gives an empty item, refused as not a list.
        const std::string item = text.substr(from, comma - from);
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(item.c_str(), &end, 10);
        // strtol would accept a leading sign or blank, so these are refused here. "+5" is not a
        // list, while "-3", parsed whole, is told apart as not a PID.
        if (item.empty() || *end != '\0' || std::strchr("+- \t", item[0]) != nullptr) {
            if (!item.empty() && item[0] == '-' && *end == '\0') {
                return bad_usage("-p: not a process ID (PIDs start at 1): ", item.c_str());
            }
            return bad_usage("-p: not a list of process IDs separated by commas: ", list);
        }
        // The INT_MAX bound keeps the cast to pid_t exact, and ERANGE catches numbers past a long.
        if (value < 1 || errno == ERANGE || value > INT_MAX) {
            return bad_usage("-p: not a process ID (PIDs start at 1): ", item.c_str());
        }
        // A PID given twice is kept once, and the PIDs of several -p options add up.
        if (std::find(pids.begin(), pids.end(), value) == pids.end()) {
            pids.push_back(static_cast<pid_t>(value));
        }
        if (comma == std::string::npos) {
            return std::nullopt;
        }
        from = comma + 1;
    }
}

// The complaint for an option getopt refused.
int refused_option(const char *word)
{
    // A long option that takes no value, given one (--version=1).
    if (optopt != 0 && std::strncmp(word, "--", 2) == 0 && std::strchr(word, '=') != nullptr) {
        // Names the option up to the '=', so "--version=1" gives "--version takes no value".
        return bad_usage(std::string(word, std::strchr(word, '=')).c_str(), " takes no value");
    }
    // With opterr 0 and no leading ':' in the option string, a missing value comes back as '?'
    // with optopt set to that option, so these five letters mean their value was missing.
    if (optopt != 0 && std::strchr("itocp", optopt) != nullptr) {
        const char option[] = {'-', static_cast<char>(optopt), '\0'};
        return bad_usage(option, " needs a value");
    }
    // For a long option missing its value, optopt holds the option's code from the table.
    if (optopt == opt_trace) {
        return bad_usage("--trace needs a value");
    }
    if (optopt == opt_lines) {
        return bad_usage("--lines needs a value");
    }
    if (optopt == opt_theory) {
        return bad_usage("--theory needs a lesson's name");
    }
    if (optopt == opt_records) {
        return bad_usage("--records needs a value");
    }
    if (optopt == opt_from || optopt == opt_to) {
        return bad_usage(optopt == opt_from ? "--from" : "--to", " needs a value");
    }
    // Any other optopt is an unknown short option, such as -x.
    if (optopt != 0) {
        const char option[] = {'-', static_cast<char>(optopt), '\0'};
        return bad_usage("unknown option ", option);
    }
    // optopt 0 is a long option getopt did not know, named by the word as typed.
    return bad_usage("unknown option ", word);
}

// One option with its value into `s`; the status to exit with at once, if
// any.
std::optional<int> take(int opt, Settings &s)
{
    double value = 0;
    switch (opt) {
    case 'i':
        // Must be whole: "2.5" passes parse_number but fails the floor test.
        if (!parse_number(optarg, 1, 60000, value) || value != std::floor(value)) {
            return bad_usage("-i: not a whole number of milliseconds from 1 to 60000: ", optarg);
        }
        s.pace.interval_ms = static_cast<long>(value);
        return std::nullopt;
    case 't':
        // Fractions are allowed, from 0.001 s.
        if (!parse_number(optarg, 0.001, 1e7, value)) {
            return bad_usage("-t: not a positive number of seconds: ", optarg);
        }
        s.pace.limit = value;
        return std::nullopt;
    case 'p':
        return parse_pids(optarg, s.pids);
    case 'o':
        s.svg_path = optarg;
        return std::nullopt;
    case 'c':
        s.csv_path = optarg;
        return std::nullopt;
    case opt_trace:
        s.trace_path = optarg;
        return std::nullopt;
    case opt_lines:
        s.lines_path = optarg;
        return std::nullopt;
    case opt_theory:
        // The complaint lists every known lesson after the name given.
        if (!theory::known(optarg)) {
            std::string names;
            for (const auto &name : theory::lessons()) {
                names += " " + name;
            }
            return bad_usage(
                ("--theory: not a lesson: " + std::string(optarg) + "\nlessons:" + names).c_str());
        }
        s.theory = optarg;
        return std::nullopt;
    case opt_predict:
        s.predict = true;
        return std::nullopt;
    case opt_records:
        s.records_path = optarg;
        return std::nullopt;
    case opt_from:
    case opt_to:
        // Only the bounds of each value are checked here; parse checks the two against each other
        // after all the options.
        if (!parse_number(optarg, 0, 1e7, value)) {
            return bad_usage(opt == opt_from ? "--from: " : "--to: ",
                             (std::string("not a number of seconds from 0 on: ") + optarg).c_str());
        }
        (opt == opt_from ? s.from : s.to) = value;
        return std::nullopt;
    case opt_exact:
    case opt_sampled: {
        const auto asked = opt == opt_exact ? Exact::required : Exact::never;
        // Each may be repeated, but the two together are refused whatever their order.
        if (s.exact != Exact::where_allowed && s.exact != asked) {
            return bad_usage("--exact and --sampled exclude each other");
        }
        s.exact = asked;
        return std::nullopt;
    }
    case 'q':
        s.quiet = true;
        return std::nullopt;
    case opt_live:
        s.live = true;
        return std::nullopt;
    // Any other code ends parsing with usage_status, with nothing printed here.
    default:
        return usage_status;
    }
}

// --help or --version: the text on standard output. Returns the status to
// exit with: 0, or 1 (said) when the text could not be written.
int print(void (*text)(std::FILE *))
{
    // Cleared so that a failure which leaves errno untouched is reported as EIO and not as a stale
    // error.
    errno = 0;
    text(stdout);
    // fflush pushes out the buffered text, so a failed write shows up here.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "proctimeline: standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return 0;
}

} // namespace

// The whole text must be the number: "12ms" fails at *end, "" fails end != text, "inf" and "nan"
// fail isfinite, and overflow sets ERANGE. "1e3" gives 1000.
bool parse_number(const char *text, double low, double high, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value) && value >= low &&
           value <= high;
}

void usage(std::FILE *out)
{
    std::fputs("usage: proctimeline [-i MS] [-t SECONDS] [-o FILE.svg] [-c FILE.csv]\n"
               "                    [--trace FILE.json] [--lines FILE.csv] [--records FILE.csv]\n"
               "                    [--exact | --sampled] [--from SECONDS] [--to SECONDS]\n"
               "                    [--live] [-q] [--theory LESSON [--predict]]\n"
               "                    [--] COMMAND [ARG...]\n"
               "       proctimeline -p PID[,PID...] [the same options]\n"
               "Runs COMMAND as a foreground job (or, with -p, watches processes already\n"
               "running), watches it and every process it starts, and shows their states\n"
               "(running, waiting for a processor, sleeping...), parents, scheduling and\n"
               "processor time over time, and who held each processor.\n"
               "  -p PID,...  watch these running processes and their descendants until\n"
               "              they have all ended or Ctrl-C; times count from the start\n"
               "  -i MS       look every MS milliseconds (default 10); a process that lives\n"
               "              less than one interval can be missed\n"
               "  -t SECONDS  after SECONDS, interrupt the job (SIGINT), and kill it 2 s later;\n"
               "              with -p, stop watching\n"
               "  -o FILE.svg draw the timeline as an SVG picture\n"
               "  -c FILE.csv write every sample as CSV\n"
               "  --trace FILE.json\n"
               "              write the recording as a trace for trace viewers (Perfetto)\n"
               "  --lines FILE.csv\n"
               "              write the lines the command printed, with when each arrived,\n"
               "              as CSV (not with -p: attached processes keep their outputs)\n"
               "  --records FILE.csv\n"
               "              write the kernel's records (switches, forks, execs, exits)\n"
               "              as CSV\n"
               "  --exact     draw every switch from the kernel's records (perf events);\n"
               "              refused, exit with 1. By default exact where perf events\n"
               "              are allowed, else sampled, said in one line\n"
               "  --sampled   only look every interval, even where exact is possible\n"
               "  --from SECONDS, --to SECONDS\n"
               "              show only this window of the recording in the text, the\n"
               "              picture and the trace (seconds since the start)\n"
               "  --live      draw the timeline in the terminal while recording (with a\n"
               "              command, only when its output does not go to the terminal)\n"
               "  --theory LESSON\n"
               "              compare the recording with LESSON's theory, computed from this\n"
               "              machine (after the timeline, and in the picture)\n"
               "  --predict   ask for predictions first, at the terminal, and set them\n"
               "              beside the theory\n"
               "  -q          no text timeline on standard error\n"
               "  -h, --help  print this text and exit\n"
               "  --version   print the name and version and exit\n"
               "The exit status is the command's: its exit code, or 128 + the signal that\n"
               "ended it; 1 in its place if it is 0 but an output could not be written.\n"
               "With -p: 0 once the processes have ended or the watching was stopped;\n"
               "1 when a PID cannot be watched or an output cannot be written.\n"
               "2 for a bad command line.\n",
               out);
}

void version(std::FILE *out)
{
    version_of("proctimeline", out);
}

void version_of(const char *tool, std::FILE *out)
{
    // SUITE_NAME and SUITE_VERSION are joined to the format as string literals, which is why the
    // build must define both.
    std::fprintf(out,
                 "%s (" SUITE_NAME ") " SUITE_VERSION "\n"
                 "Copyright 2026 " SUITE_NAME " developers; Expat licence, no warranty.\n",
                 tool);
}

// message and detail are joined with no separator, so message carries its own colon or space; the
// full usage text follows the complaint.
int bad_usage(const char *message, const char *detail)
{
    std::fprintf(stderr, "proctimeline: %s%s\n", message, detail);
    usage(stderr);
    return usage_status;
}

std::optional<int> parse(int argc, char *argv[], Settings &s)
{
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"live", no_argument, nullptr, opt_live},
                                          {"trace", required_argument, nullptr, opt_trace},
                                          {"version", no_argument, nullptr, opt_version},
                                          {"lines", required_argument, nullptr, opt_lines},
                                          {"theory", required_argument, nullptr, opt_theory},
                                          {"predict", no_argument, nullptr, opt_predict},
                                          {"exact", no_argument, nullptr, opt_exact},
                                          {"sampled", no_argument, nullptr, opt_sampled},
                                          {"records", required_argument, nullptr, opt_records},
                                          {"from", required_argument, nullptr, opt_from},
                                          {"to", required_argument, nullptr, opt_to},
                                          {nullptr, 0, nullptr, 0}};
    // Keeps getopt silent so that refused_option can word each complaint itself.
    opterr = 0;
    int opt;
    // The leading '+' stops at the first word that is not an option, so in "proctimeline ls -l"
    // the -l stays an argument of ls.
    while ((opt = getopt_long(argc, argv, "+i:t:o:c:p:qh", long_options, nullptr)) != -1) {
        if (opt == 'h' || opt == opt_version) {
            return print(opt == 'h' ? usage : version);
        }
        if (opt == '?' || opt == ':') {
            // optind has already moved past the refused word, which is the one before it.
            return refused_option(argv[optind - 1]);
        }
        if (const auto status = take(opt, s)) {
            return status;
        }
    }
    // These checks come after the loop, since options may be given in any order.
    if (s.predict && s.theory == nullptr) {
        return bad_usage("--predict asks a lesson's questions: give the lesson with --theory");
    }
    if (s.from && s.to && *s.from >= *s.to) {
        return bad_usage("--from must come before --to: the window is empty or reversed");
    }
    if (s.to && *s.to <= 0) {
        return bad_usage("--to 0: the window is empty");
    }
    // Applies only when -t set a limit: -t 5 --from 5 is refused.
    if (s.pace.limit > 0 && s.from && *s.from >= s.pace.limit) {
        return bad_usage("--from: past the time limit -t: the window would be empty");
    }
    if (!s.pids.empty()) {
        if (optind < argc) {
            return bad_usage("-p watches running processes: no command goes with it: ",
                             argv[optind]);
        }
        return std::nullopt;
    }
    if (optind >= argc) {
        return bad_usage("no command given");
    }
    // Points into argv, so the words run to argv's closing null pointer and must outlive the
    // settings.
    s.command = argv + optind;
    return std::nullopt;
}

} // namespace options
