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
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef LESSONS_DIR
#error "LESSONS_DIR must name the folder of the lesson descriptions"
#endif
#ifndef PROGRAMS_DIR
#error "PROGRAMS_DIR must name the folder of the lesson programs"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

// One lesson's check, as its description file gives it.
struct Lesson {
    std::string name;  // the program (or programs) the lesson is about
    std::string shows; // what it shows, in a few words
    std::string exec;  // the test command
    std::vector<std::string> locks; // processors it must not share
    int cost = 1;                   // the longest start first
};

enum class Verdict { shown, in_part, not_shown, failed };

struct Outcome {
    Verdict verdict = Verdict::failed;
    std::string reason;  // why not (fully) shown, in the tests' words
    std::string details; // for a failure: what was run and what came out
    double seconds = 0;
};

struct Settings {
    unsigned jobs = 0;
    std::optional<std::string> junit;
    std::set<std::string> only;
};

// The signals that stop the check, and the one that says a test ended:
// blocked, and taken when the check waits.
sigset_t watched_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    return set;
}

[[noreturn]] void usage(const char *message)
{
    std::fprintf(stderr, "proclab-labcheck: %s\nusage: proclab-labcheck [-j JOBS] [--junit FILE] "
                         "[LESSON...]\n", message);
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

Settings parse(int argc, char **argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("usage: proclab-labcheck [-j JOBS] [--junit FILE] [LESSON...]\n");
            std::exit(0);
        } else if (arg == "-j" || arg == "--junit") {
            if (i + 1 == argc) {
                usage((arg + " needs a value").c_str());
            }
            const std::string value = argv[++i];
            if (arg == "--junit") {
                s.junit = value;
                continue;
            }
            char *end = nullptr;
            const long jobs = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || jobs < 1 || jobs > 64) {
                usage("-j takes a number of jobs from 1 to 64");
            }
            s.jobs = static_cast<unsigned>(jobs);
        } else if (!arg.empty() && arg[0] == '-') {
            usage(("unknown option " + arg).c_str());
        } else {
            s.only.insert(arg);
        }
    }
    if (s.jobs == 0) {
        // Most lab tests sleep and watch; the processor-bound ones hold locks.
        s.jobs = std::max(2u, allowed_processors());
    }
    return s;
}

// A description: a key file whose [Test] group names the command (Exec)
// and, in keys of our own, the lesson, what it shows, its locks and cost.
std::optional<Lesson> read_lesson(const fs::path &file)
{
    std::ifstream in(file);
    std::map<std::string, std::string> keys;
    std::string line;
    std::string group;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
        } else if (const auto eq = line.find('='); group == "Test" && eq != std::string::npos) {
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    if (keys["Exec"].empty()) {
        return std::nullopt;
    }
    Lesson l;
    l.name = keys.contains("X-Proclab-Lesson") ? keys["X-Proclab-Lesson"] : file.stem().string();
    l.shows = keys["X-Proclab-Shows"];
    l.exec = keys["Exec"];
    std::istringstream locks(keys["X-Proclab-Locks"]);
    for (std::string lock; std::getline(locks, lock, ';');) {
        if (!lock.empty()) {
            l.locks.push_back(lock);
        }
    }
    l.cost = std::max(1, std::atoi(keys["X-Proclab-Cost"].c_str()));
    return l;
}

std::vector<Lesson> read_lessons(const fs::path &dir, const std::set<std::string> &only)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".test") {
            files.push_back(entry.path());
        }
    }
    if (error) {
        std::fprintf(stderr, "proclab-labcheck: %s: %s\n", dir.c_str(), error.message().c_str());
        std::exit(2);
    }
    std::sort(files.begin(), files.end());
    std::vector<Lesson> lessons;
    for (const auto &file : files) {
        auto l = read_lesson(file);
        if (!l) {
            std::fprintf(stderr, "proclab-labcheck: %s: no Exec line\n", file.c_str());
            std::exit(2);
        }
        if (only.empty() || only.contains(l->name)) {
            lessons.push_back(*l);
        }
    }
    for (const auto &name : only) {
        if (std::none_of(lessons.begin(), lessons.end(),
                         [&](const Lesson &l) { return l.name == name; })) {
            usage(("no lesson named " + name).c_str());
        }
    }
    if (lessons.empty()) {
        std::fprintf(stderr, "proclab-labcheck: no lesson descriptions in %s\n", dir.c_str());
        std::exit(2);
    }
    return lessons;
}

// The test command, split as a shell would but without running anything,
// with the report it is asked to write.
std::vector<std::string> command_of(const Lesson &l, const fs::path &report)
{
    wordexp_t words;
    if (wordexp(l.exec.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) {
        std::fprintf(stderr, "proclab-labcheck: %s: cannot read the command: %s\n",
                     l.name.c_str(), l.exec.c_str());
        std::exit(2);
    }
    std::vector<std::string> argv(words.we_wordv, words.we_wordv + words.we_wordc);
    wordfree(&words);
    argv.push_back("--gtest_output=xml:" + report.string());
    return argv;
}

// Starts one lesson's test in a process group of its own, its output into
// `log`. Returns its PID.
pid_t start(const Lesson &l, const fs::path &report, const fs::path &log)
{
    const auto argv = command_of(l, report);
    const pid_t pid = fork();
    if (pid == -1) {
        std::perror("proclab-labcheck: fork");
        std::exit(2);
    }
    if (pid > 0) {
        return pid;
    }
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in == -1 || out == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(out, 2) == -1) {
        _exit(126);
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

std::string attribute(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string s = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return s;
}

bool named(xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// A test's message without the source location the test framework puts on
// its first line.
std::string message_of(xmlNode *node)
{
    std::string m = attribute(node, "message");
    const auto newline = m.find('\n');
    if (newline != std::string::npos && m.find(".cpp:") < newline) {
        m.erase(0, newline + 1);
    }
    while (!m.empty() && m.back() == '\n') {
        m.pop_back();
    }
    return m;
}

// What the test cases of one report say, counted.
struct Cases {
    int run = 0;
    std::vector<std::string> skipped; // reasons
    std::vector<std::string> failed;  // "case: message"
};

void read_cases(xmlNode *node, Cases &cases)
{
    for (; node != nullptr; node = node->next) {
        if (!named(node, "testcase")) {
            read_cases(node->children, cases);
            continue;
        }
        bool skipped = false;
        bool failed = false;
        for (xmlNode *c = node->children; c != nullptr; c = c->next) {
            if (named(c, "skipped")) {
                skipped = true;
                cases.skipped.push_back(message_of(c));
            } else if (named(c, "failure")) {
                failed = true;
                cases.failed.push_back(attribute(node, "classname") + "." +
                                       attribute(node, "name") + ": " + message_of(c));
            }
        }
        if (!skipped && !failed && attribute(node, "result") == "completed") {
            ++cases.run;
        }
    }
}

std::optional<Cases> read_report(const fs::path &report)
{
    xmlDoc *doc = xmlReadFile(report.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                           XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return std::nullopt;
    }
    Cases cases;
    read_cases(xmlDocGetRootElement(doc), cases);
    xmlFreeDoc(doc);
    return cases;
}

std::string tail_of(const fs::path &log, std::size_t lines)
{
    std::ifstream in(log);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        out += all[i] + "\n";
    }
    return out;
}

std::string status_text(int status)
{
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return std::string("ended by ") + strsignal(WTERMSIG(status));
}

std::string joined(const std::vector<std::string> &reasons)
{
    std::vector<std::string> unique;
    for (const auto &r : reasons) {
        if (std::find(unique.begin(), unique.end(), r) == unique.end()) {
            unique.push_back(r);
        }
    }
    std::string out;
    for (const auto &r : unique) {
        out += (out.empty() ? "" : "; ") + r;
    }
    return out;
}

// The verdict on a lesson from its test's report and ending.
Outcome judge(const Lesson &l, int status, const fs::path &report, const fs::path &log)
{
    Outcome o;
    const auto cases = read_report(report);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!cases || (!clean && cases->failed.empty())) {
        o.verdict = Verdict::failed;
        o.reason = "its test did not run to the end (" + status_text(status) + ")";
        o.details = "ran: " + l.exec + "\n" + tail_of(log, 20);
    } else if (!cases->failed.empty()) {
        o.verdict = Verdict::failed;
        o.reason = "its test failed";
        o.details = "ran: " + l.exec + "\n";
        for (const auto &f : cases->failed) {
            o.details += f + "\n";
        }
    } else if (cases->run == 0 && cases->skipped.empty()) {
        o.verdict = Verdict::failed;
        o.reason = "its test ran no case";
        o.details = "ran: " + l.exec + "\n";
    } else if (cases->skipped.empty()) {
        o.verdict = Verdict::shown;
    } else {
        o.verdict = cases->run > 0 ? Verdict::in_part : Verdict::not_shown;
        o.reason = joined(cases->skipped);
    }
    return o;
}

// What a teacher can do about a reason the tests give for not showing a
// lesson, or nothing.
std::string advice_for(const std::string &reason)
{
    static const std::pair<const char *, const char *> advice[] = {
        {"real-time scheduling",
         "run the check and this lesson as root, or give the users an RLIMIT_RTPRIO "
         "(/etc/security/limits.conf)"},
        {"lower the nice value", "run as root, or give the users a nice limit (RLIMIT_NICE)"},
        {"switch to another uid", "run the check as root to see this part too"},
        {"chroot", "run the check as root to see this part too"},
        {"private mount namespace", "run as root, or allow unprivileged user namespaces"},
        {"seccomp", "a kernel with seccomp filters (CONFIG_SECCOMP_FILTER) is needed"},
        {"second processor", "a machine (or container) with two processors or more is needed"},
        {"ps (procps)", "install procps"},
    };
    std::string out;
    for (const auto &[cause, what] : advice) {
        if (reason.find(cause) != std::string::npos && out.find(what) == std::string::npos) {
            out += (out.empty() ? "" : "; ") + std::string(what);
        }
    }
    return out;
}

const char *word(Verdict v)
{
    switch (v) {
    case Verdict::shown:
        return "shown";
    case Verdict::in_part:
        return "shown in part";
    case Verdict::not_shown:
    case Verdict::failed:
        break;
    }
    return "not shown";
}

std::string indented(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out += "    " + line + "\n";
    }
    return out;
}

void print_line(const Lesson &l, const Outcome &o)
{
    std::string reason = o.reason;
    if (o.verdict == Verdict::failed) {
        reason = "FAILED: " + reason;
    }
    std::printf("%-22s %-14s %6.1f s%s%s\n", l.name.c_str(), word(o.verdict), o.seconds,
                reason.empty() ? "" : "  ", reason.c_str());
    if (!o.details.empty()) {
        std::fputs(indented(o.details).c_str(), stdout);
    } else if (const auto advice = advice_for(o.reason); !advice.empty()) {
        std::printf("    what to do: %s\n", advice.c_str());
    }
    std::fflush(stdout);
}

struct Running {
    std::size_t lesson;
    Clock::time_point started;
};

// Ends every running test: the process group of each, politely, then not.
void stop_all(const std::map<pid_t, Running> &running)
{
    for (const auto &[pid, r] : running) {
        kill(-pid, SIGTERM);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    std::set<pid_t> left;
    for (const auto &[pid, r] : running) {
        left.insert(pid);
    }
    while (!left.empty()) {
        for (auto it = left.begin(); it != left.end();) {
            it = waitpid(*it, nullptr, WNOHANG) == *it ? left.erase(it) : std::next(it);
        }
        if (Clock::now() > deadline) {
            for (pid_t pid : left) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            break;
        }
        usleep(20000);
    }
}

// The next test to end (its PID and status), or 0 when a signal asks the
// check to stop (its number in `stop`).
pid_t next_ending(int &status, int &stop)
{
    const sigset_t watched = watched_signals();
    for (;;) {
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid != 0) {
            return pid;
        }
        const timespec pause{0, 200'000'000};
        const int sig = sigtimedwait(&watched, nullptr, &pause);
        if (sig != -1 && sig != SIGCHLD) {
            stop = sig;
            return 0;
        }
    }
}

bool free_of(const Lesson &l, const std::set<std::string> &held)
{
    return std::none_of(l.locks.begin(), l.locks.end(),
                        [&](const std::string &lock) { return held.contains(lock); });
}

// Runs the lessons, `jobs` at a time, the costliest first, never two that
// hold the same lock at once. Returns the outcomes in the lessons' order, or
// nothing when a signal (its number in `stop`) stopped the check.
std::optional<std::vector<Outcome>> run_all(const std::vector<Lesson> &lessons, unsigned jobs,
                                            const fs::path &work, int &stop)
{
    std::vector<std::size_t> waiting(lessons.size());
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        waiting[i] = i;
    }
    std::stable_sort(waiting.begin(), waiting.end(), [&](std::size_t a, std::size_t b) {
        return lessons[a].cost > lessons[b].cost;
    });
    std::vector<Outcome> outcomes(lessons.size());
    std::map<pid_t, Running> running;
    std::set<std::string> held;
    const auto report = [&](std::size_t i) { return work / (std::to_string(i) + ".xml"); };
    const auto log = [&](std::size_t i) { return work / (std::to_string(i) + ".log"); };
    while (!waiting.empty() || !running.empty()) {
        for (auto it = waiting.begin(); it != waiting.end() && running.size() < jobs;) {
            const Lesson &l = lessons[*it];
            if (!free_of(l, held)) {
                ++it;
                continue;
            }
            held.insert(l.locks.begin(), l.locks.end());
            running[start(l, report(*it), log(*it))] = {*it, Clock::now()};
            it = waiting.erase(it);
        }
        int status = 0;
        const pid_t pid = next_ending(status, stop);
        if (pid == 0) {
            stop_all(running);
            return std::nullopt;
        }
        if (pid == -1 || !running.contains(pid)) {
            continue;
        }
        const Running r = running[pid];
        running.erase(pid);
        const Lesson &l = lessons[r.lesson];
        for (const auto &lock : l.locks) {
            held.erase(lock);
        }
        Outcome &o = outcomes[r.lesson];
        o = judge(l, status, report(r.lesson), log(r.lesson));
        o.seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
        print_line(l, o);
    }
    return outcomes;
}

void write_junit(const std::string &path, const std::vector<Lesson> &lessons,
                 const std::vector<Outcome> &outcomes, double seconds)
{
    xmlTextWriterPtr w = xmlNewTextWriterFilename(path.c_str(), 0);
    if (w == nullptr) {
        std::fprintf(stderr, "proclab-labcheck: %s: cannot be written\n", path.c_str());
        std::exit(2);
    }
    const auto text = [](const std::string &s) { return BAD_CAST s.c_str(); };
    const auto count = [&](Verdict v) {
        return std::to_string(std::count_if(outcomes.begin(), outcomes.end(),
                                            [v](const Outcome &o) { return o.verdict == v; }));
    };
    char host[256] = "";
    (void)gethostname(host, sizeof host - 1);
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.3f", seconds);
    xmlTextWriterSetIndent(w, 1);
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "testsuites");
    xmlTextWriterStartElement(w, BAD_CAST "testsuite");
    xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST "proclab-labcheck");
    xmlTextWriterWriteAttribute(w, BAD_CAST "hostname", BAD_CAST host);
    xmlTextWriterWriteAttribute(w, BAD_CAST "tests", text(std::to_string(lessons.size())));
    xmlTextWriterWriteAttribute(w, BAD_CAST "failures", text(count(Verdict::failed)));
    xmlTextWriterWriteAttribute(w, BAD_CAST "skipped", text(count(Verdict::not_shown)));
    xmlTextWriterWriteAttribute(w, BAD_CAST "time", BAD_CAST seconds_text);
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        const Outcome &o = outcomes[i];
        std::snprintf(seconds_text, sizeof seconds_text, "%.3f", o.seconds);
        xmlTextWriterStartElement(w, BAD_CAST "testcase");
        xmlTextWriterWriteAttribute(w, BAD_CAST "classname", BAD_CAST "proclab.lessons");
        xmlTextWriterWriteAttribute(w, BAD_CAST "name", text(lessons[i].name));
        xmlTextWriterWriteAttribute(w, BAD_CAST "time", BAD_CAST seconds_text);
        if (o.verdict == Verdict::failed || o.verdict == Verdict::not_shown) {
            const bool failed = o.verdict == Verdict::failed;
            xmlTextWriterStartElement(w, BAD_CAST(failed ? "failure" : "skipped"));
            xmlTextWriterWriteAttribute(w, BAD_CAST "message", text(o.reason));
            xmlTextWriterWriteString(w, text(o.details));
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterWriteElement(w, BAD_CAST "system-out",
                                  text(std::string(word(o.verdict)) +
                                       (o.reason.empty() ? "" : ": " + o.reason) + "\n"));
        xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
}

fs::path make_work_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/proclab-labcheck-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "proclab-labcheck: %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::exit(2);
    }
    return pattern;
}

} // namespace

int main(int argc, char **argv)
{
    const Settings settings = parse(argc, argv);
    const char *dir = std::getenv("PROCLAB_LESSONS_DIR");
    const fs::path lessons_dir = dir != nullptr && *dir != '\0' ? dir : LESSONS_DIR;
    const auto lessons = read_lessons(lessons_dir, settings.only);
    // The tests start the installed programs unless told otherwise (a
    // relative folder is taken from here: the tests change folders).
    setenv("PROCLAB_BIN_DIR", PROGRAMS_DIR, 0);
    std::error_code error;
    const auto programs = fs::absolute(std::getenv("PROCLAB_BIN_DIR"), error);
    if (!error) {
        setenv("PROCLAB_BIN_DIR", programs.c_str(), 1);
    }
    LIBXML_TEST_VERSION

    std::printf("Checking %zu lessons with the programs in %s, as uid %u, on %u processor%s:\n",
                lessons.size(), std::getenv("PROCLAB_BIN_DIR"), getuid(), allowed_processors(),
                allowed_processors() == 1 ? "" : "s");
    std::fflush(stdout);

    const sigset_t watched = watched_signals();
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    const fs::path work = make_work_folder();
    const auto started = Clock::now();
    int stop = 0;
    const auto outcomes = run_all(lessons, settings.jobs, work, stop);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    if (!outcomes) {
        std::printf("Stopped: the check was interrupted.\n");
        return 128 + stop;
    }

    std::map<Verdict, int> counts;
    for (const auto &o : *outcomes) {
        ++counts[o.verdict];
    }
    std::printf("%zu lessons: %d shown, %d shown in part, %d not shown, %d failed (%.1f s)\n",
                lessons.size(), counts[Verdict::shown], counts[Verdict::in_part],
                counts[Verdict::not_shown], counts[Verdict::failed], seconds);
    if (settings.junit) {
        write_junit(*settings.junit, lessons, *outcomes, seconds);
    }
    xmlCleanupParser();
    return counts[Verdict::failed] > 0 ? 1 : 0;
}
