// proclab: the lessons by name, for students. `proclab` lists them by
// folder with what each shows and whether this machine can show it;
// `proclab show LESSON` runs one under the recorder, staged as its row of
// the table in staging.cpp says (pinned to a processor away from the
// recorder, beside a time-sharing rival, stopped after a few seconds), and
// draws it in LESSON.svg.
//
//   proclab [list]
//   proclab show [-o FILE.svg] [-c FILE.csv] [--trace FILE.json] [--lines FILE.csv]
//                [-i MS] [-t SECONDS] [--no-live] [-q] LESSON [ARG...]
//
// The lessons are the executables beside proclab (the folder of
// /proc/self/exe: build/bin in a build, /usr/bin installed), started by
// their names with that folder first in PATH.
//
// A pinned lesson's job is proclab itself, started again in a staging mode
// that no one types (the first argument "--stage"), so that whatever it
// starts is part of the recorded job:
//   proclab --stage pin CPU -- PROGRAM [ARG...]
//       pins itself to CPU and executes PROGRAM (nothing is left of it);
//   proclab --stage rival CPU -- PROGRAM [ARG...]
//       starts a busy loop named "rival" and PROGRAM, both on CPU; once
//       PROGRAM has ended, stops the rival, reaps it, and ends as PROGRAM
//       did (its exit code, or the signal that ended it).
#include "options.h"
#include "session.h"
#include "staging.h"

#include <getopt.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace
{

constexpr int usage_status = options::usage_status;
constexpr int cannot_show_status = 1;

// Long options without a short form.
constexpr int opt_trace = 256;
constexpr int opt_lines = 257;
constexpr int opt_no_live = 258;
constexpr int opt_predict = 259;

void usage(std::FILE *out)
{
    std::fputs(
        "usage: proclab [list [--names]]\n"
        "       proclab show [-o FILE.svg] [-c FILE.csv] [--trace FILE.json]\n"
        "                    [--lines FILE.csv] [-i MS] [-t SECONDS] [--no-live] [-q]\n"
        "                    [--predict] LESSON [--predict] [ARG...]\n"
        "Lists the lessons, with what each shows and whether this machine can show\n"
        "it (--names: only their names); or runs one lesson under the recorder,\n"
        "staged to show what it teaches (pinned to one processor, beside a rival,\n"
        "stopped after a few seconds), draws it live on a terminal, then as a text\n"
        "timeline on standard error and as a picture in LESSON.svg; each ends with\n"
        "the lesson's theory, computed from this machine, beside what the run did.\n"
        "  -o FILE.svg draw the picture in FILE.svg instead of LESSON.svg\n"
        "  -c FILE.csv write every sample as CSV\n"
        "  --trace FILE.json\n"
        "              write the recording as a trace for trace viewers (Perfetto)\n"
        "  --lines FILE.csv\n"
        "              write the lines the lesson printed, with when each arrived\n"
        "  -i MS       look every MS milliseconds (default 10; defunctwatch 2, policyswitch 1)\n"
        "  -t SECONDS  interrupt the lesson after SECONDS (the floods: 3 s)\n"
        "  --no-live   do not draw the timeline in the terminal while recording\n"
        "  -q          no text timeline on standard error\n"
        "  --predict   ask the lesson's questions at the terminal before it runs, and\n"
        "              set each answer beside the theory and the run\n"
        "  -h, --help  print this text and exit\n"
        "  --version   print the name and version and exit\n"
        "The exit status is the lesson's, as a shell reports it; 1 when it cannot\n"
        "be shown on this machine (the reason and what to do are said); 2 for a bad\n"
        "command line or an unknown lesson.\n",
        out);
}

int bad_usage(const std::string &message)
{
    std::fprintf(stderr, "proclab: %s\n", message.c_str());
    usage(stderr);
    return usage_status;
}

// The folder proclab was started from, where the lessons are.
std::string own_folder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    const std::string self(path, static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    return slash == 0 ? "/" : self.substr(0, slash);
}

const char *verdict_word(staging::Verdict v)
{
    switch (v) {
    case staging::Verdict::yes:
        return "yes";
    case staging::Verdict::in_part:
        return "in part";
    case staging::Verdict::no:
        return "no";
    }
    return "?";
}

// Whether the machine shows a lesson, as the list says it.
std::string verdict_text(const staging::Showable &s)
{
    std::string text = verdict_word(s.verdict);
    return s.why.empty() ? text : text + ": " + s.why;
}

// The lessons by folder, one line each (the other builds of a lesson on
// its line).
void list(std::FILE *out)
{
    const std::string bin = own_folder();
    std::fprintf(out, "%-14s %-46s %s\n", "LESSON", "SHOWS", "ON THIS MACHINE");
    const char *folder = "";
    for (const auto &lesson : staging::lessons()) {
        if (lesson.listed_with != nullptr) {
            continue;
        }
        if (std::strcmp(folder, lesson.folder) != 0) {
            folder = lesson.folder;
            std::fprintf(out, "%s/\n", folder);
        }
        std::string shows = lesson.shows;
        std::string verdict = verdict_text(staging::showable(lesson, bin));
        std::string builds; // the other builds, named by what they add: "-abs-lower"
        for (const auto &other : staging::lessons()) {
            if (other.listed_with == nullptr || std::strcmp(other.listed_with, lesson.name) != 0) {
                continue;
            }
            const std::string suffix = other.name + std::strlen(lesson.name);
            builds += (builds.empty() ? "" : ", ") + suffix;
            const auto s = staging::showable(other, bin);
            if (s.verdict != staging::Verdict::yes) {
                verdict += "; " + suffix + ": " + verdict_text(s);
            }
        }
        if (!builds.empty()) {
            shows += " (also " + builds + ")";
        }
        std::fprintf(out, "  %-12s %-46s %s\n", lesson.name, shows.c_str(), verdict.c_str());
    }
    std::fputs("Run one with: proclab show LESSON\n", out);
}

// What `show` was asked for beyond the settings.
struct Request {
    bool live = true;
    bool interval_given = false;
    bool limit_given = false;
};

// One option of `show` into the settings; the status to exit with at once,
// if any.
std::optional<int> take(int opt, options::Settings &s, Request &r)
{
    double value = 0;
    switch (opt) {
    case 'i':
        if (!options::parse_number(optarg, 1, 60000, value) || value != std::floor(value)) {
            return bad_usage(std::string("-i: not a whole number of milliseconds from 1 to "
                                         "60000: ") +
                             optarg);
        }
        s.pace.interval_ms = static_cast<long>(value);
        r.interval_given = true;
        return std::nullopt;
    case 't':
        if (!options::parse_number(optarg, 0.001, 1e7, value)) {
            return bad_usage(std::string("-t: not a positive number of seconds: ") + optarg);
        }
        s.pace.limit = value;
        r.limit_given = true;
        return std::nullopt;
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
    case 'q':
        s.quiet = true;
        return std::nullopt;
    case opt_no_live:
        r.live = false;
        return std::nullopt;
    case opt_predict:
        s.predict = true;
        return std::nullopt;
    default:
        return usage_status;
    }
}

// The complaint for an option getopt refused.
int refused_option(const char *word)
{
    if (optopt != 0 && std::strchr("iotc", optopt) != nullptr) {
        return bad_usage(std::string("-") + static_cast<char>(optopt) + " needs a value");
    }
    if (optopt == opt_trace || optopt == opt_lines) {
        return bad_usage(std::string(optopt == opt_trace ? "--trace" : "--lines") +
                         " needs a value");
    }
    if (optopt != 0 && optopt < 256) {
        return bad_usage(std::string("unknown option -") + static_cast<char>(optopt));
    }
    return bad_usage(std::string("unknown option ") + word);
}

// The options of `show` (argv[0] is "show"); optind is left at the lesson.
std::optional<int> parse_show(int argc, char *argv[], options::Settings &s, Request &r)
{
    static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"trace", required_argument, nullptr, opt_trace},
                                          {"lines", required_argument, nullptr, opt_lines},
                                          {"no-live", no_argument, nullptr, opt_no_live},
                                          {"predict", no_argument, nullptr, opt_predict},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "+i:t:o:c:qh", long_options, nullptr)) != -1) {
        if (opt == 'h') {
            usage(stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (opt == '?' || opt == ':') {
            return refused_option(argv[optind - 1]);
        }
        if (const auto status = take(opt, s, r)) {
            return status;
        }
    }
    return std::nullopt;
}

// The picture's title: the lesson and its staging in words.
std::string heading(const staging::Lesson &lesson, int lesson_cpu, int recorder_cpu,
                    char *const *args, double limit)
{
    std::string words = lesson.staged;
    if (const auto at = words.find("{cpu}"); at != std::string::npos) {
        words.replace(at, 5, std::to_string(lesson_cpu));
    }
    if (lesson.pin != staging::Pin::free) {
        words += recorder_cpu == lesson_cpu
                     ? ", beside the recorder (a single processor)"
                     : " (the recorder on processor " + std::to_string(recorder_cpu) + ")";
    }
    if (*args != nullptr) {
        words += "; arguments:";
        for (char *const *a = args; *a != nullptr; ++a) {
            words += std::string(" ") + *a;
        }
    }
    if (limit > 0 && (lesson.endless || limit != lesson.limit)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", limit);
        words += std::string(", stopped after ") + seconds + " s";
    }
    return words;
}

// Says where the picture is, once it has been drawn since `started`.
void say_where(const char *path, std::time_t started)
{
    struct stat st {
    };
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_mtime < started) {
        return;
    }
    std::string where = path;
    if (where.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            where = std::string(cwd) + "/" + where;
        }
    }
    std::fprintf(stderr, "proclab: the picture is in %s\n", where.c_str());
}

// The unknown lesson's complaint, with the list.
int unknown_lesson(const char *name)
{
    std::fprintf(stderr, "proclab: no lesson is called \"%s\"; the lessons are:\n", name);
    list(stderr);
    return usage_status;
}

// The command line of the recorded job: the lesson, or proclab staging it.
std::vector<std::string> job_command(const staging::Lesson &lesson, const std::string &bin,
                                     int lesson_cpu, char *const *args)
{
    std::vector<std::string> words;
    if (lesson.pin != staging::Pin::free) {
        words = {bin + "/proclab", "--stage", lesson.pin == staging::Pin::alone ? "pin" : "rival",
                 std::to_string(lesson_cpu), "--"};
    }
    words.push_back(lesson.name); // found first in PATH, as typed (see show)
    for (char *const *a = args; *a != nullptr; ++a) {
        words.push_back(*a);
    }
    return words;
}

// Whether the machine can show the lesson; when not, or only in part, says
// why and what to do.
bool may_show(const staging::Lesson &lesson, const std::string &bin)
{
    const staging::Showable can = staging::showable(lesson, bin);
    if (can.verdict == staging::Verdict::no) {
        std::fprintf(stderr, "proclab: %s cannot be shown on this machine: %s\n  what to do: %s\n",
                     lesson.name, can.why.c_str(), can.what_to.c_str());
        return false;
    }
    if (can.verdict == staging::Verdict::in_part) {
        std::fprintf(stderr, "proclab: %s is shown only in part here: %s\n  what to do: %s\n",
                     lesson.name, can.why.c_str(), can.what_to.c_str());
    }
    return true;
}

// proclab show [options] LESSON [ARG...]
int show(int argc, char *argv[])
{
    options::Settings s;
    s.tool = "proclab";
    Request r;
    if (const auto status = parse_show(argc, argv, s, r)) {
        return *status;
    }
    if (optind >= argc) {
        return bad_usage("show: which lesson? (proclab list names them)");
    }
    const staging::Lesson *lesson = staging::find(argv[optind]);
    if (lesson == nullptr) {
        return unknown_lesson(argv[optind]);
    }
    const std::string bin = own_folder();
    if (!may_show(*lesson, bin)) {
        return cannot_show_status;
    }
    const std::vector<int> cpus = staging::allowed_cpus();
    const int lesson_cpu = cpus.empty() ? 0 : cpus.back();
    const int recorder_cpu = cpus.empty() ? 0 : cpus.front();
    if (lesson->pin != staging::Pin::free && cpus.size() > 1 && !staging::pin_to(recorder_cpu)) {
        std::fprintf(stderr, "proclab: cannot keep the recorder on processor %d: %s\n",
                     recorder_cpu, std::strerror(errno));
        return cannot_show_status;
    }
    if (!r.limit_given) {
        s.pace.limit = lesson->limit;
    }
    if (!r.interval_given && lesson->interval_ms > 0) {
        s.pace.interval_ms = lesson->interval_ms;
    }
    char *const *args = argv + optind + 1;
    // "proclab show LESSON --predict" reads as asked: the word right after
    // the lesson is proclab's when it is --predict (no lesson takes it).
    if (*args != nullptr && std::strcmp(*args, "--predict") == 0) {
        s.predict = true;
        ++args;
    }
    s.theory = lesson->name;
    s.heading = heading(*lesson, lesson_cpu, recorder_cpu, args, s.pace.limit);
    const std::string svg = std::string(lesson->name) + ".svg";
    if (s.svg_path == nullptr) {
        s.svg_path = svg.c_str();
    }
    s.live = r.live && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
    // The lesson is started by its name, as a shell finds it in PATH (its
    // argv[0], which ps and policyof show, is then its name): proclab's
    // folder comes first.
    const char *path = std::getenv("PATH");
    const std::string lesson_path =
        bin + (path != nullptr && *path != '\0' ? ":" + std::string(path) : "");
    setenv("PATH", lesson_path.c_str(), 1);
    std::vector<std::string> words = job_command(*lesson, bin, lesson_cpu, args);
    std::vector<char *> command;
    for (auto &w : words) {
        command.push_back(w.data());
    }
    command.push_back(nullptr);
    s.command = command.data();
    const std::time_t started = std::time(nullptr);
    const int status = session::run(s);
    say_where(s.svg_path, started);
    return status;
}

// Executes the lesson (searched in PATH); returns only when it could not.
int exec_lesson(char *const argv[])
{
    execvp(argv[0], argv);
    const int error = errno;
    std::fprintf(stderr, "proclab: %s: %s\n", argv[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

// The rival: a time-sharing process that wants its processor all the time.
// Says on `ready` when it is named and on its processor.
[[noreturn]] void rival(int cpu, pid_t stager, int ready)
{
    // Should the staging process be killed before it can stop the rival,
    // the rival goes with it rather than spin on.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != stager) {
        _exit(126);
    }
    if (!staging::pin_to(cpu)) {
        _exit(126);
    }
    // Its name in ps, top and the recorder, once it is on its processor:
    // never seen as the rival anywhere else.
    (void)prctl(PR_SET_NAME, "rival");
    (void)!write(ready, "r", 1);
    close(ready);
    volatile unsigned long turns = 0;
    for (;;) {
        turns = turns + 1;
    }
}

// Ends as the wait status says the lesson ended: the same exit code, or the
// same signal.
[[noreturn]] void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        std::raise(WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The lesson beside its rival, both on `cpu`; ends as the lesson ended.
int stage_with_rival(int cpu, char *const argv[])
{
    const pid_t stager = getpid();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("proclab: pipe2");
        return 126;
    }
    const pid_t busy = fork();
    if (busy == -1) {
        std::perror("proclab: fork");
        return 126;
    }
    if (busy == 0) {
        close(ready[0]);
        rival(cpu, stager, ready[1]);
    }
    // The lesson starts once the rival is named on its processor (or has
    // given up): a hog started first would keep it from getting there.
    close(ready[1]);
    char said;
    while (read(ready[0], &said, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    const pid_t lesson = fork();
    if (lesson == 0) {
        _exit(staging::pin_to(cpu) ? exec_lesson(argv) : 126);
    }
    // Ctrl-C and the time limit reach the whole job: the lesson and the
    // rival end by them, and this process stays to reap both.
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        std::signal(sig, SIG_IGN);
    }
    int status = 0;
    if (lesson == -1) {
        std::perror("proclab: fork");
        status = 126 << 8;
    } else {
        while (waitpid(lesson, &status, 0) == -1 && errno == EINTR) {
        }
    }
    (void)kill(busy, SIGKILL); // the rival's work is over; it may have ended already
    while (waitpid(busy, nullptr, 0) == -1 && errno == EINTR) {
    }
    end_as(status);
}

// proclab --stage pin|rival CPU -- PROGRAM [ARG...]: the job of a pinned
// lesson (see the top of this file).
int stage(int argc, char *argv[])
{
    double cpu = -1;
    if (argc < 6 || std::strcmp(argv[4], "--") != 0 ||
        !options::parse_number(argv[3], 0, CPU_SETSIZE - 1, cpu)) {
        return bad_usage("--stage: not a staging this program makes");
    }
    if (std::strcmp(argv[2], "rival") == 0) {
        return stage_with_rival(static_cast<int>(cpu), argv + 5);
    }
    if (std::strcmp(argv[2], "pin") != 0) {
        return bad_usage("--stage: not a staging this program makes");
    }
    if (!staging::pin_to(static_cast<int>(cpu))) {
        std::fprintf(stderr, "proclab: cannot pin the lesson to processor %d: %s\n",
                     static_cast<int>(cpu), std::strerror(errno));
        return 126;
    }
    return exec_lesson(argv + 5);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "list") == 0 && std::strcmp(argv[2], "--names") == 0) {
        for (const auto &lesson : staging::lessons()) {
            std::puts(lesson.name); // for the shell's completion, and scripts
        }
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 1 || std::strcmp(argv[1], "list") == 0) {
        if (argc > 2) {
            return bad_usage(std::string("list takes nothing more: ") + argv[2]);
        }
        list(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const std::string word = argv[1];
    if (word == "show") {
        return show(argc - 1, argv + 1);
    }
    if (word == "--stage") {
        return stage(argc, argv);
    }
    if (word == "-h" || word == "--help") {
        usage(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (word == "--version") {
        options::version_of("proclab", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (staging::find(word) != nullptr) {
        return bad_usage("to run a lesson: proclab show " + word);
    }
    return bad_usage("unknown command: " + word);
}
