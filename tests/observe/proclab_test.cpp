// proclab, the students' front end of the recorder: the list of lessons by
// folder with what this machine can show (real-time privilege refused or
// granted), unknown lessons, a lesson that cannot be shown, and `show`:
// the picture in the current folder titled in words, the staging applied
// (one processor for the lesson, another for the recorder; fifohog's rival
// beside it), a flood stopped by its time limit, and the lesson's output
// through it byte for byte as bare.
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#if !defined(SUITE_VERSION) || !defined(COMPLETION_FILE)
#error "SUITE_VERSION must give the suite's version, COMPLETION_FILE proclab's bash completion"
#endif

using namespace std::chrono_literals;
using recording::Row;

namespace
{

const std::string proclab = runner::program("proclab");

// The lessons by folder, as the README's guide gives them (gradebook's
// other builds are on its line).
const std::map<std::string, std::vector<std::string>> by_folder = {
    {"process",
     {"lifeprobe", "parentchild", "reapcode", "spawnretry", "defunctwatch", "orphanwatch",
      "childflood", "twinflood"}},
    {"scheduling", {"policyrange", "policyof", "levelof", "policyswitch", "cpushare", "fifohog"}},
    {"files", {"gradebook", "dirlist", "memgrain"}},
    {"greetings", {"greet", "greetstatic"}},
};

// proclab with these arguments, in `cwd`, on pipes, standard input closed
// at once.
runner::Options options(const std::vector<std::string> &args, const std::string &cwd = "")
{
    runner::Options o;
    o.argv = {proclab};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd;
    o.timeout = 30s;
    return o;
}

// The line of the list that names a lesson, and the folder it is under.
struct Listed {
    std::string folder;
    std::string line;
};
std::map<std::string, Listed> parse_list(const std::string &text)
{
    std::map<std::string, Listed> found;
    std::string folder;
    for (const auto &line : runner::split_lines(text)) {
        if (!line.empty() && line.back() == '/' && line.find(' ') == std::string::npos) {
            folder = line.substr(0, line.size() - 1);
        } else if (line.rfind("  ", 0) == 0) {
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            found[name] = {folder, line};
        }
    }
    return found;
}

// What the list says of a lesson's availability: the text after its
// description ("yes", "in part: ...", "no: ...").
std::string availability(const std::string &line)
{
    static const std::regex verdict(R"(\s(yes|in part: .*|no: .*)$)");
    std::smatch m;
    return std::regex_search(line, m, verdict) ? m[1].str() : "";
}

// Every lesson under its folder, each on one line with what it shows and
// whether it can be shown here; `proclab` alone and `proclab list` the same.
TEST(Proclab, ListsTheLessonsByFolder)
{
    const auto bare = runner::run(options({}));
    const auto listed = runner::run(options({"list"}));
    ASSERT_TRUE(runner::exited_with(bare, 0));
    EXPECT_TRUE(runner::exited_with(listed, 0));
    EXPECT_EQ(bare.out, listed.out);
    EXPECT_EQ(bare.err, "");
    const auto lines = parse_list(bare.out);
    std::size_t count = 0;
    for (const auto &[folder, names] : by_folder) {
        for (const auto &name : names) {
            SCOPED_TRACE(name);
            ++count;
            ASSERT_EQ(lines.count(name), 1u) << bare.out;
            EXPECT_EQ(lines.at(name).folder, folder) << bare.out;
            EXPECT_NE(availability(lines.at(name).line), "") << lines.at(name).line;
        }
    }
    EXPECT_EQ(lines.size(), count) << bare.out;
    const std::string &gradebook = lines.count("gradebook") ? lines.at("gradebook").line : "";
    EXPECT_NE(gradebook.find("-abs-lower"), std::string::npos) << bare.out;
    EXPECT_NE(gradebook.find("-abs-upper"), std::string::npos) << bare.out;
}

// Real-time privilege refused (RLIMIT_RTPRIO 0, CAP_SYS_NICE dropped):
// fifohog cannot be shown, policyswitch only in part. With it (and a second
// processor), both can.
TEST(Proclab, ListSaysWhatRealTimePrivilegeAllows)
{
    auto refused = options({"list"});
    refused.drop_rt_privilege = true;
    const auto without = runner::run(refused);
    ASSERT_EQ(without.setup_error, "") << without.describe();
    ASSERT_TRUE(runner::exited_with(without, 0));
    auto lines = parse_list(without.out);
    EXPECT_EQ(availability(lines["fifohog"].line).rfind("no: needs real-time privilege", 0), 0u)
        << without.out;
    EXPECT_EQ(availability(lines["policyswitch"].line).rfind("in part: needs real-time", 0), 0u)
        << without.out;
    EXPECT_EQ(availability(lines["cpushare"].line), "yes") << without.out;

    SUITE_NEED(lacks_realtime);
    SUITE_NEED(lacks_second_cpu);
    const auto with = runner::run(options({"list"}));
    ASSERT_TRUE(runner::exited_with(with, 0));
    lines = parse_list(with.out);
    EXPECT_EQ(availability(lines["fifohog"].line), "yes") << with.out;
    EXPECT_EQ(availability(lines["policyswitch"].line), "yes") << with.out;
}

// A name that is no lesson: the list on standard error with a clear
// message, nothing on standard output, status 2; so for a command line
// that is not one.
TEST(Proclab, UnknownLessonOrCommand)
{
    struct Case {
        std::vector<std::string> args;
        std::string said;
        bool with_list;
    };
    const Case cases[] = {
        {{"show", "nosuchlesson"}, "proclab: no lesson is called \"nosuchlesson\"", true},
        {{"show", "-q", "proctimeline"}, "proclab: no lesson is called \"proctimeline\"", true},
        {{"show"}, "proclab: show: which lesson?", false},
        {{"cpushare"}, "proclab: to run a lesson: proclab show cpushare", false},
        {{"frobnicate"}, "proclab: unknown command: frobnicate", false},
        {{"show", "-x", "greet"}, "proclab: unknown option -x", false},
        {{"show", "-i", "0", "greet"}, "proclab: -i: not a whole number", false},
        {{"list", "extra"}, "proclab: list takes nothing more", false},
    };
    runner::TempDir dir;
    for (const auto &c : cases) {
        const auto r = runner::run(options(c.args, dir.path()));
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 2));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("scheduling/\n") != std::string::npos, c.with_list) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused run wrote a file";
}

TEST(Proclab, HelpAndVersion)
{
    const auto help = runner::run(options({"--help"}));
    EXPECT_TRUE(runner::exited_with(help, 0));
    EXPECT_EQ(help.out.rfind("usage: proclab [list [--names]]\n", 0), 0u) << help.out;
    const auto version = runner::run(options({"--version"}));
    EXPECT_TRUE(runner::exited_with(version, 0));
    EXPECT_EQ(runner::split_lines(version.out).at(0), "proclab (proclab) " SUITE_VERSION);
}

// Bash completes the subcommands, the lessons' names after `show` (past
// its options and their values), and nothing once the lesson is named.
TEST(Proclab, BashCompletesSubcommandsAndLessons)
{
    const std::string bash = runner::tool("bash");
    if (bash.empty()) {
        GTEST_SKIP() << "bash is not installed";
    }
    struct Case {
        std::vector<std::string> words; // the last one is being completed
        std::string completions;        // one a line, sorted
    };
    const Case cases[] = {
        {{""}, "--help\n--version\nlist\nshow\n"},
        {{"s"}, "show\n"},
        {{"show", "cp"}, "cpushare\n"},
        {{"show", "gradebook-abs"}, "gradebook-abs-lower\ngradebook-abs-upper\n"},
        {{"show", "-q", "-t", "2", "fi"}, "fifohog\n"},
        {{"show", "-t", "fi"}, ""},
        {{"show", "--no-l"}, "--no-live\n"},
        {{"show", "policyof", "po"}, ""},
        {{"list", "po"}, ""},
    };
    for (const auto &c : cases) {
        std::string words = "COMP_WORDS=(" + proclab;
        for (const auto &w : c.words) {
            words += " '" + w + "'";
        }
        words += "); COMP_CWORD=" + std::to_string(c.words.size()) + "; ";
        const auto r = runner::run({bash, "--norc", "-c",
                                    "source '" COMPLETION_FILE "' && " + words +
                                        "_proclab; printf '%s\\n' \"${COMPREPLY[@]}\" | sort"});
        SCOPED_TRACE(words);
        EXPECT_TRUE(runner::exited_with(r, 0));
        EXPECT_EQ(r.out, c.completions.empty() ? "\n" : c.completions) << r.describe();
    }
}

// A lesson this machine cannot show ends at once, before anything runs,
// with why and what to do, status 1: fifohog without real-time privilege,
// or with a single processor allowed (the recorder would have none).
TEST(Proclab, LessonThatCannotBeShownEndsAtOnce)
{
    struct Case {
        bool drop_rt;
        bool one_cpu;
        std::string why, what_to;
    };
    const Case cases[] = {
        {true, false, "needs real-time privilege", "run as root, or give the program CAP_SYS_NICE"},
        {false, true, "needs a second processor", "two processors"},
    };
    for (const auto &c : cases) {
        runner::TempDir dir;
        auto o = options({"show", "--no-live", "fifohog"}, dir.path());
        o.drop_rt_privilege = c.drop_rt;
        if (c.one_cpu) {
            o.cpu = runner::allowed_cpus().front();
        }
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        ASSERT_EQ(r.setup_error, "") << r.describe();
        EXPECT_TRUE(runner::exited_with(r, 1));
        EXPECT_EQ(r.err.rfind("proclab: fifohog cannot be shown on this machine: ", 0), 0u)
            << r.describe();
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find("what to do: "), std::string::npos) << r.describe();
        EXPECT_NE(r.err.find(c.what_to), std::string::npos) << r.describe();
        EXPECT_EQ(r.out, "");
        EXPECT_LT(r.ended_at.count(), 2.0) << r.describe();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "it ran: files were written";
    }
}

// The title of a picture (its <title> element).
std::string title_of(const std::string &svg)
{
    static const std::regex title("<title>([^<]*)</title>");
    std::smatch m;
    return std::regex_search(svg, m, title) ? m[1].str() : "";
}

// `show` on a pipe: LESSON.svg in the current folder, titled with the
// lesson in words (not a command line), and where it is said on standard
// error, last; -o draws it elsewhere instead.
TEST(Proclab, ShowWritesThePictureInTheCurrentFolder)
{
    runner::TempDir dir;
    const auto r = runner::run(options({"show", "-q", "greet"}, dir.path()));
    ASSERT_TRUE(runner::exited_with(r, 0));
    const auto svg = runner::read_file(dir / "greet.svg");
    ASSERT_TRUE(svg.has_value()) << r.describe();
    EXPECT_EQ(title_of(*svg), "proclab: greet: a dynamically linked program");
    EXPECT_EQ(r.err, "proclab: the picture is in " + (dir / "greet.svg") + "\n") << r.describe();

    const auto other = runner::run(options({"show", "-q", "-o", "other.svg", "greet"}, dir.path()));
    EXPECT_TRUE(runner::exited_with(other, 0));
    EXPECT_TRUE(runner::read_file(dir / "other.svg").has_value()) << other.describe();
    EXPECT_EQ(other.err, "proclab: the picture is in " + (dir / "other.svg") + "\n");

    // The text timeline, when not -q, is titled the same way.
    const auto text = runner::run(options({"show", "memgrain"}, dir.path()));
    EXPECT_TRUE(runner::exited_with(text, 0));
    EXPECT_EQ(text.err.rfind("proclab: memgrain: the size of a memory page", 0), 0u) << text.err;
}

// The affinity of a running process, as /proc shows it ("0-1", "1").
std::string cpus_allowed(pid_t pid)
{
    const auto status = runner::read_file("/proc/" + std::to_string(pid) + "/status");
    static const std::regex allowed(R"(Cpus_allowed_list:\s*(\S+))");
    std::smatch m;
    return status && std::regex_search(*status, m, allowed) ? m[1].str() : "";
}

// cpushare's processes all run on the last allowed processor while the
// recorder keeps to the first; the title says so in words. Its first
// half second shows it: the five children are started at once (they sleep
// a second before they count).
TEST(ProclabStaging, CpushareOnOneProcessorTheRecorderOnAnother)
{
    SUITE_NEED(lacks_second_cpu);
    runner::TempDir dir;
    auto o = options({"show", "-q", "-t", "0.5", "-c", "samples.csv", "cpushare"}, dir.path());
    runner::Session session(o);
    // Once the lesson has started, the recorder is where it stays.
    ASSERT_TRUE(
        runner::poll_until([&] { return !runner::children_of(session.pid()).empty(); }, 5s));
    const std::string recorder_cpus = cpus_allowed(session.pid());
    const auto &r = session.finish();
    ASSERT_TRUE(runner::exited_with(r, 130)) << r.describe(); // its time limit, as Ctrl-C
    const int first = runner::allowed_cpus().front();
    const int last = runner::last_cpu();
    EXPECT_EQ(recorder_cpus, std::to_string(first));

    std::vector<std::string> problems;
    const auto rows =
        recording::parse_csv(runner::read_file(dir / "samples.csv").value_or(""), problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    std::set<pid_t> lesson;
    for (const Row &row : rows) {
        if (row.command == "cpushare") {
            lesson.insert(row.pid);
            EXPECT_EQ(row.processor, last) << "pid " << row.pid << " at " << row.t;
        }
    }
    EXPECT_EQ(lesson.size(), 6u) << "the parent and its five children";
    const auto svg = runner::read_file(dir / "cpushare.svg").value_or("");
    EXPECT_EQ(title_of(svg), "proclab: cpushare, its five children at nice 0 to 19 on processor " +
                                 std::to_string(last) + " (the recorder on processor " +
                                 std::to_string(first) + "), stopped after 0.5 s");
}

// With a single processor allowed, lesson and recorder share it, and the
// title says so.
TEST(ProclabStaging, OneProcessorSharedWithTheRecorder)
{
    runner::TempDir dir;
    auto o = options({"show", "-q", "-t", "0.5", "twinflood"}, dir.path());
    o.cpu = runner::allowed_cpus().front();
    const auto r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 130)) << "ended by the SIGINT of its time limit";
    const auto svg = runner::read_file(dir / "twinflood.svg").value_or("");
    EXPECT_EQ(title_of(svg), "proclab: twinflood, parent and child both printing on processor " +
                                 std::to_string(*o.cpu) +
                                 ", beside the recorder (a single processor), stopped after 0.5 s")
        << r.describe();
}

// The process named `name` among the children of the children of `pid`,
// once it runs under `policy`; -1 when there is none.
pid_t grandchild(pid_t pid, const std::string &name, int policy)
{
    for (const pid_t child : runner::children_of(pid)) {
        for (const pid_t g : runner::children_of(child)) {
            const auto comm = runner::read_file("/proc/" + std::to_string(g) + "/comm");
            if (comm == name + "\n" && runner::policy_of(g) == policy) {
                return g;
            }
        }
    }
    return -1;
}

// fifohog beside its rival: both in the recorded job, on the same
// processor, the hog under FIFO 99 and the rival time-sharing. The hog's
// alarm (sent early here) ends it alone: the rival is then stopped and
// reaped, and the status, and the ending told, are the hog's.
TEST(ProclabStaging, FifohogBesideItsRival)
{
    SUITE_NEED(lacks_realtime);
    SUITE_NEED(lacks_second_cpu);
    runner::TempDir dir;
    runner::Session session(options({"show", "-c", "samples.csv", "fifohog"}, dir.path()));
    pid_t hog = -1;
    ASSERT_TRUE(runner::poll_until(
        [&] { return (hog = grandchild(session.pid(), "fifohog", SCHED_FIFO)) > 0; }, 5s));
    std::this_thread::sleep_for(500ms); // long enough to be seen holding its processor
    ASSERT_EQ(::kill(hog, SIGALRM), 0);
    const auto &r = session.finish();
    EXPECT_TRUE(runner::exited_with(r, 142)) << "the hog's status, after its alarm";
    EXPECT_NE(r.err.find("ended by SIGALRM (142)"), std::string::npos) << r.describe();
    std::vector<std::string> problems;
    const auto rows =
        recording::parse_csv(runner::read_file(dir / "samples.csv").value_or(""), problems);
    const int last = runner::last_cpu();
    std::map<std::string, std::set<pid_t>> seen;
    std::set<pid_t> groups;
    for (const Row &row : rows) {
        seen[row.command].insert(row.pid);
        groups.insert(row.pgid);
        if (row.command == "rival" || (row.command == "fifohog" && row.policy == "FIFO")) {
            EXPECT_EQ(row.processor, last) << row.command << " at " << row.t;
        }
        if (row.command == "rival") {
            EXPECT_EQ(row.policy, "OTHER");
        }
    }
    ASSERT_EQ(seen["rival"].size(), 1u) << r.describe();
    ASSERT_EQ(seen["fifohog"].size(), 1u) << r.describe();
    EXPECT_EQ(groups.size(), 1u) << "all in the job's process group";
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const Row &row) {
        return row.command == "fifohog" && row.policy == "FIFO" && row.rtprio == 99;
    }));
    EXPECT_EQ(runner::process_state(*seen["rival"].begin()), '\0') << "the rival is left";
    const auto svg = runner::read_file(dir / "fifohog.svg").value_or("");
    EXPECT_NE(title_of(svg).find("fifohog at FIFO 99 beside a time-sharing rival, both on "
                                 "processor " +
                                 std::to_string(last)),
              std::string::npos)
        << title_of(svg);
}

// A flood never ends by itself: its time limit (3 s unless -t) interrupts
// it as Ctrl-C would.
TEST(ProclabStaging, FloodEndsByItsTimeLimit)
{
    struct Case {
        std::vector<std::string> args;
        double seconds;
    };
    const Case cases[] = {{{"show", "-q", "childflood"}, 3},
                          {{"show", "-q", "-t", "1", "twinflood"}, 1}};
    // Both at once, on the same processor (their time limits are the
    // clock's), each one's output taken as it comes.
    runner::TempDir dir;
    std::vector<std::unique_ptr<runner::Session>> runs;
    for (const auto &c : cases) {
        runs.push_back(std::make_unique<runner::Session>(options(c.args, dir.path())));
    }
    for (bool ended = false; !ended;) {
        ended = true;
        for (auto &run : runs) {
            ended = run->collect(20ms) && ended;
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const auto &r = runs[i]->finish();
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 130));
        EXPECT_GE(r.ended_at.count(), c.seconds) << r.describe();
        EXPECT_LT(r.ended_at.count(), c.seconds + 3) << r.describe();
        EXPECT_FALSE(r.out.empty()) << "the flood's lines come through";
    }
}

// A deterministic lesson's output through `proclab show` is its bare
// output, byte for byte, with the same exit status.
TEST(Proclab, OutputThroughShowIsTheBareOutput)
{
    const std::vector<std::vector<std::string>> lessons = {
        {"greet"}, {"memgrain"}, {"policyrange"}, {"policyof", "0", "1", "abc"}};
    for (const auto &lesson : lessons) {
        runner::TempDir dir;
        auto bare = options({}, dir.path());
        bare.argv = {runner::program(lesson[0])};
        bare.argv0 = lesson[0]; // as a shell starts it from PATH, as proclab does
        bare.argv.insert(bare.argv.end(), lesson.begin() + 1, lesson.end());
        std::vector<std::string> args = {"show", "-q", "--no-live"};
        args.insert(args.end(), lesson.begin(), lesson.end());
        const auto alone = runner::run(bare);
        const auto shown = runner::run(options(args, dir.path()));
        SCOPED_TRACE(shown.command);
        EXPECT_TRUE(runner::exited_with(shown, alone.exit_code));
        EXPECT_FALSE(alone.out.empty());
        EXPECT_EQ(shown.out, alone.out);
    }
}

} // namespace

namespace
{

// The theory is proclab's last word on a lesson: in the text, and asked for
// first with --predict, which needs a terminal to ask at.
TEST(Proclab, ShowEndsWithTheTheoryAndPredictNeedsATerminal)
{
    runner::TempDir dir;
    const auto shown = runner::run(options({"show", "--no-live", "memgrain"}, dir.path()));
    ASSERT_TRUE(runner::exited_with(shown, 0)) << shown.describe();
    const auto table = shown.err.find("theory beside the run: memgrain");
    ASSERT_NE(table, std::string::npos) << shown.describe();
    const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
    EXPECT_NE(shown.err.find("theory " + page + " | run " + page + " | agrees", table),
              std::string::npos)
        << shown.describe();

    for (const auto &args :
         std::vector<std::vector<std::string>>{{"show", "--no-live", "--predict", "memgrain"},
                                               {"show", "--no-live", "memgrain", "--predict"}}) {
        const auto refused = runner::run(options(args, dir.path()));
        SCOPED_TRACE(refused.command);
        EXPECT_TRUE(runner::exited_with(refused, 2)) << refused.describe();
        EXPECT_NE(refused.err.find("--predict"), std::string::npos) << refused.describe();
        EXPECT_EQ(refused.out.find("La taille"), std::string::npos) << refused.describe();
    }
}

} // namespace
