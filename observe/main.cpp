// proctimeline: start a command, watch every process of it while it runs,
// then show what happened: which processes existed, their states over time
// (running on a processor or waiting for one, sleeping, zombie...), their
// parents, policies and nice values, and who held each processor.
//
//   proctimeline [-i MS] [-t SECONDS] [-o FILE.svg] [-c FILE.csv] [-q] [--] COMMAND [ARG...]
//
// The command runs as a foreground job of its own (Ctrl-C reaches it, typed
// input too); the recorder looks at its processes every MS milliseconds, and
// afterwards prints a text timeline on standard error and writes the picture
// and the samples where asked. The exit status is the command's, as a shell
// reports it.
#include "job.h"
#include "record.h"
#include "render.h"
#include "sampler.h"
#include "timeline.h"

#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

namespace
{

constexpr int usage_status = 2;

struct Settings {
    record::Pace pace;
    const char *svg_path = nullptr;
    const char *csv_path = nullptr;
    bool quiet = false;
    char **command = nullptr;
};

struct Outputs {
    std::FILE *svg = nullptr;
    std::FILE *csv = nullptr;
};

void usage(std::FILE *out)
{
    std::fputs(
        "usage: proctimeline [-i MS] [-t SECONDS] [-o FILE.svg] [-c FILE.csv] [-q] [--] COMMAND "
        "[ARG...]\n"
        "Runs COMMAND as a foreground job, watches it and every process it starts,\n"
        "and shows their states (running, waiting for a processor, sleeping...),\n"
        "parents, scheduling and processor time over time, and who held each processor.\n"
        "  -i MS       look every MS milliseconds (default 10); a process that lives\n"
        "              less than one interval can be missed\n"
        "  -t SECONDS  after SECONDS, interrupt the job (SIGINT), and kill it 2 s later\n"
        "  -o FILE.svg draw the timeline as an SVG picture\n"
        "  -c FILE.csv write every sample as CSV\n"
        "  -q          no text timeline on standard error\n"
        "The exit status is the command's: its exit code, or 128 + the signal that ended it.\n",
        out);
}

// A parsed number, or false when the text is not one in range.
bool parse_number(const char *text, double low, double high, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value) && value >= low &&
           value <= high;
}

// A complaint about the command line, with the usage text.
int bad_usage(const char *message, const char *detail = "")
{
    std::fprintf(stderr, "proctimeline: %s%s\n", message, detail);
    usage(stderr);
    return usage_status;
}

// The options into `s`. Returns the status to exit with at once (usage
// error, or 0 after --help), or nothing to go on.
std::optional<int> parse_options(int argc, char *argv[], Settings &s)
{
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "+i:t:o:c:qh", long_options, nullptr)) != -1) {
        double value = 0;
        switch (opt) {
        case 'i':
            if (!parse_number(optarg, 1, 60000, value) || value != std::floor(value)) {
                return bad_usage("-i: not a whole number of milliseconds from 1 to 60000: ",
                                 optarg);
            }
            s.pace.interval_ms = static_cast<long>(value);
            break;
        case 't':
            if (!parse_number(optarg, 0.001, 1e7, value)) {
                return bad_usage("-t: not a positive number of seconds: ", optarg);
            }
            s.pace.limit = value;
            break;
        case 'o':
            s.svg_path = optarg;
            break;
        case 'c':
            s.csv_path = optarg;
            break;
        case 'q':
            s.quiet = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            if (optopt != 0 && std::strchr("itoc", optopt) != nullptr) {
                const char option[] = {'-', static_cast<char>(optopt), '\0'};
                return bad_usage(option, " needs a value");
            }
            if (optopt != 0) {
                const char option[] = {'-', static_cast<char>(optopt), '\0'};
                return bad_usage("unknown option ", option);
            }
            return bad_usage("unknown option ", argv[optind - 1]);
        }
    }
    if (optind >= argc) {
        return bad_usage("no command given");
    }
    s.command = argv + optind;
    return std::nullopt;
}

// The output files are opened before anything runs: a file that cannot be
// written stops the recorder before the command starts.
bool open_outputs(const Settings &s, Outputs &out)
{
    for (auto [path, file] : {std::pair{s.svg_path, &out.svg}, std::pair{s.csv_path, &out.csv}}) {
        if (path != nullptr) {
            *file = std::fopen(path, "we");
            if (*file == nullptr) {
                std::fprintf(stderr, "proctimeline: %s: %s\n", path, std::strerror(errno));
                return false;
            }
        }
    }
    return true;
}

// Starts the command and records it into `recording`. Returns the status
// to exit with when it could not be started or recorded.
std::optional<int> record_job(const Settings &s, job::Job &job, timeline::Timeline &recording)
{
    job::catch_signals();
    try {
        sampler::Sampler sampler;
        sampler.baseline();
        timespec origin;
        clock_gettime(CLOCK_MONOTONIC, &origin);
        if (const int error = job::start(job, s.command)) {
            std::fprintf(stderr, "proctimeline: %s: %s\n", s.command[0], std::strerror(error));
            return error == ENOENT ? 127 : 126;
        }
        sampler.watch(job.pid);
        record::watch(job, sampler, recording, s.pace, origin);
        recording.finish(record::seconds_since(origin));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "proctimeline: %s\n", e.what());
        job::abandon(job, recording.alive_pids());
        return 1;
    }
    job::give_back_terminal(job);
    return std::nullopt;
}

int terminal_width()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char *columns = std::getenv("COLUMNS")) {
        const int n = std::atoi(columns);
        if (n > 0) {
            return n;
        }
    }
    return 80;
}

std::string outcome(const job::Job &job)
{
    const int status = job::shell_status(job);
    if (status > 128) {
        const char *name = sigabbrev_np(status - 128);
        return std::string("ended by SIG") + (name != nullptr ? name : "?") + " (" +
               std::to_string(status) + ")";
    }
    return "exit " + std::to_string(status);
}

// Closes an output file; false (with a message) when it could not be written.
bool close_output(std::FILE *file, const char *path)
{
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "proctimeline: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

// The text, the picture and the samples; the command's status, or 1 when
// the command succeeded but an output could not be written.
int write_outputs(const Settings &s, Outputs &out, const timeline::Timeline &recording,
                  const job::Job &job)
{
    std::string command_line;
    for (char **a = s.command; *a != nullptr; ++a) {
        command_line += (command_line.empty() ? "" : " ") + std::string(*a);
    }
    const render::About about{command_line, static_cast<int>(s.pace.interval_ms), outcome(job)};
    int status = job::shell_status(job);
    if (!s.quiet) {
        render::text(recording, about, stderr, terminal_width());
    }
    bool written = true;
    if (out.svg != nullptr) {
        render::svg(recording, about, out.svg);
        written = close_output(out.svg, s.svg_path) && written;
    }
    if (out.csv != nullptr) {
        render::csv(recording, out.csv);
        written = close_output(out.csv, s.csv_path) && written;
    }
    return !written && status == 0 ? 1 : status;
}

} // namespace

int main(int argc, char *argv[])
{
    Settings settings;
    if (const auto status = parse_options(argc, argv, settings)) {
        return *status;
    }
    Outputs outputs;
    if (!open_outputs(settings, outputs)) {
        return 1;
    }
    timeline::Timeline recording;
    job::Job job;
    if (const auto status = record_job(settings, job, recording)) {
        return *status;
    }
    return write_outputs(settings, outputs, recording, job);
}
