// proclab-labcheck: checks that each lesson shows on this machine.
//
// Runs the lab tests installed beside the lessons (one description per
// lesson in the installed-tests folder) against the installed programs, a
// few at a time, and prints one line per lesson as it ends: shown, shown in
// part, or not shown, with the reason and the time it took; then a summary.
// A lesson that cannot be shown for want of a privilege or of a processor is
// not a failure; a lesson whose test fails is, and its failure is printed.
//
// Usage: proclab-labcheck [-j JOBS] [--junit FILE] [LESSON...]
//        proclab-labcheck --help | --version
//
// lessons.cpp reads the descriptions, scheduler.cpp runs the tests and
// report.cpp judges and reports; here are the command line and the order of
// things.
#include "lessons.h"
#include "report.h"
#include "scheduler.h"

#include <libxml/parser.h>

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef LESSONS_DIR
#error "LESSONS_DIR must name the folder of the lesson descriptions"
#endif
#ifndef PROGRAMS_DIR
#error "PROGRAMS_DIR must name the folder of the lesson programs"
#endif
#if !defined(SUITE_NAME) || !defined(SUITE_VERSION)
#error "SUITE_NAME and SUITE_VERSION must give the suite's name and version"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace labcheck;

namespace
{

constexpr const char *usage_line = "usage: proclab-labcheck [-j JOBS] [--junit FILE] [LESSON...]\n";
constexpr const char *help_line = "       proclab-labcheck --help | --version\n";
constexpr const char *version_text =
    "proclab-labcheck (" SUITE_NAME ") " SUITE_VERSION "\n"
    "Copyright 2026 " SUITE_NAME " developers; Expat licence, no warranty.\n";

struct Settings {
    unsigned jobs = 0;
    std::optional<std::string> junit;
    std::set<std::string> only;
};

[[noreturn]] void usage(const std::string &message)
{
    std::fprintf(stderr, "proclab-labcheck: %s\n%s", message.c_str(), usage_line);
    std::exit(2);
}

[[noreturn]] void refuse(const std::string &message)
{
    std::fprintf(stderr, "proclab-labcheck: %s\n", message.c_str());
    std::exit(2);
}

unsigned allowed_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(CPU_COUNT(&set));
}

unsigned jobs_of(const char *value)
{
    char *end = nullptr;
    errno = 0;
    const long jobs = std::strtol(value, &end, 10);
    if (*value == '\0' || *end != '\0' || errno != 0 || jobs < 1 || jobs > 64) {
        usage("-j takes a number of jobs from 1 to 64");
    }
    return static_cast<unsigned>(jobs);
}

Settings parse(int argc, char **argv)
{
    constexpr int junit = 256;
    constexpr int version = 257;
    static const option longs[] = {{"junit", required_argument, nullptr, junit},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, version},
                                   {nullptr, 0, nullptr, 0}};
    Settings s;
    opterr = 0; // the messages are ours
    for (int c; (c = getopt_long(argc, argv, ":hj:", longs, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            std::fputs(usage_line, stdout);
            std::fputs(help_line, stdout);
            std::exit(0);
        case version:
            std::fputs(version_text, stdout);
            std::exit(0);
        case 'j':
            s.jobs = jobs_of(optarg);
            break;
        case junit:
            s.junit = optarg;
            break;
        case ':':
            usage(std::string(optopt == junit ? "--junit" : "-j") + " needs a value");
        default:
            // An unknown option, or --help or --version with a value.
            if (optopt == 'h' && std::strncmp(argv[optind - 1], "--", 2) == 0) {
                usage("--help takes no value");
            }
            if (optopt == version) {
                usage("--version takes no value");
            }
            usage("unknown option " +
                  (optopt != 0 ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
        }
    }
    s.only.insert(argv + optind, argv + argc);
    if (s.jobs == 0) {
        // Most lab tests sleep and watch; the processor-bound ones hold locks.
        s.jobs = std::max(2u, allowed_processors());
    }
    return s;
}

// The folder of the tests' reports and logs, or nothing (said).
std::optional<fs::path> make_work_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/proclab-labcheck-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "proclab-labcheck: %s: %s\n", pattern.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return pattern;
}

} // namespace

int main(int argc, char **argv)
{
    const Settings settings = parse(argc, argv);
    const char *dir = std::getenv("PROCLAB_LESSONS_DIR");
    const fs::path lessons_dir = dir != nullptr && *dir != '\0' ? dir : LESSONS_DIR;
    std::vector<Lesson> lessons;
    try {
        lessons = read_lessons(lessons_dir, settings.only);
    } catch (const LessonError &e) {
        if (e.usage) {
            usage(e.what());
        }
        refuse(e.what());
    }
    // The report is opened before any test runs: a file that cannot be
    // written is said at once, not after the whole check.
    std::optional<JunitFile> junit;
    if (settings.junit) {
        std::string error;
        auto opened = JunitFile::open(*settings.junit, error);
        if (!opened) {
            refuse(*settings.junit + ": cannot be written (" + error + ")");
        }
        junit.emplace(std::move(*opened));
    }
    // The tests start the installed programs unless told otherwise (a
    // relative folder is taken from here: the tests change folders).
    setenv("PROCLAB_BIN_DIR", PROGRAMS_DIR, 0);
    std::error_code error;
    const auto programs = fs::absolute(std::getenv("PROCLAB_BIN_DIR"), error);
    if (!error) {
        setenv("PROCLAB_BIN_DIR", programs.c_str(), 1);
    }
    LIBXML_TEST_VERSION

    const unsigned processors = allowed_processors();
    std::printf("Checking %zu lesson%s with the programs in %s, as uid %u, on %u processor%s:\n",
                lessons.size(), lessons.size() == 1 ? "" : "s", std::getenv("PROCLAB_BIN_DIR"),
                getuid(), processors, processors == 1 ? "" : "s");
    std::fflush(stdout);

    const sigset_t watched = watched_signals();
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    const auto made = make_work_folder();
    if (!made) {
        return 2; // and the report opened for nothing goes
    }
    const fs::path &work = *made;
    const auto started = Clock::now();
    std::vector<Outcome> outcomes(lessons.size());
    const int stop = run_all(lessons, settings.jobs, work, [&](const Ended &e) {
        outcomes[e.lesson] = judge(lessons[e.lesson], e);
        print_line(lessons[e.lesson], outcomes[e.lesson]);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (stop != 0) {
        std::printf("Stopped: the check was interrupted.\n");
        return 128 + stop; // and the report opened for it goes
    }

    print_summary(outcomes, seconds);
    const bool failed = std::any_of(outcomes.begin(), outcomes.end(),
                                    [](const Outcome &o) { return o.verdict == Verdict::failed; });
    int status = failed ? 1 : 0;
    if (junit) {
        std::string why;
        if (!junit->write(lessons, outcomes, seconds, why)) {
            std::fprintf(stderr, "proclab-labcheck: %s: cannot be written (%s)\n",
                         settings.junit->c_str(), why.c_str());
            status = failed ? 1 : 2; // a failed lesson says more
        }
    }
    xmlCleanupParser();
    return status;
}
