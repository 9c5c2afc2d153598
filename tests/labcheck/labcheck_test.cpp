// proclab-labcheck, run over lesson descriptions written by the test: each
// lesson's test is a small script that behaves as a lab test would (passes,
// skips with a reason, fails, crashes, holds a lock, hangs) and writes the
// report the test framework would write. Then over this build's own
// descriptions, for a few quick lessons.
#include "runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#ifndef LABCHECK
#error "LABCHECK must name the proclab-labcheck executable"
#endif
#ifndef LESSON
#error "LESSON must name the stand-in for a lesson's lab test"
#endif
#ifndef PROGRAMS_DIR
#error "PROGRAMS_DIR must name the folder labcheck gives the tests by default"
#endif
#ifndef LESSONS_BUILD_DIR
#error "LESSONS_BUILD_DIR must name this build's lesson descriptions"
#endif
#ifndef SUITE_VERSION
#error "SUITE_VERSION must give the suite's version"
#endif

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A lab test's stand-in: fake MODE WORK [A B] --gtest_filter=... --gtest_output=xml:REPORT
constexpr const char *fake_test = R"sh(#!/bin/sh
mode=$1 work=$2 a=$3 b=$4
for arg; do case $arg in --gtest_output=xml:*) out=${arg#--gtest_output=xml:};; esac; done
ok='<testcase name="Shows" classname="FakeLab" status="run" result="completed" time="0"/>'
skip() { printf '<testcase name="Needs" classname="FakeLab" status="run" result="skipped"><skipped message="/src/fake_test.cpp:12&#x0A;%s"/></testcase>' "$1"; }
fail() { printf '<testcase name="Shows" classname="FakeLab" status="run" result="completed"><failure message="/src/fake_test.cpp:30&#x0A;%s"/></testcase>' "$1"; }
report() { printf '<?xml version="1.0"?><testsuites><testsuite name="FakeLab">%s</testsuite></testsuites>\n' "$1" > "$out"; }
case $mode in
pass) report "$ok$ok" ;;
part) report "$ok$(skip 'needs real-time scheduling [probe:realtime]')" ;;
skip) report "$(skip 'only one processor is allowed')$(skip 'only one processor is allowed')" ;;
fail) echo "some output"; report "$ok$(fail 'Expected adoption&#x0A;ran: fifohog')"; exit 1 ;;
crash) echo boom >&2; exit 3 ;;
die) report "$ok"; echo "after the tests" >&2; exit 3 ;;
lock) if mkdir "$work/held-$a" 2>/dev/null; then sleep 0.3; rmdir "$work/held-$a"; report "$ok"
      else report "$(fail "lock $a shared")"; exit 1; fi ;;
meet) touch "$work/here-$a"; n=0
      while [ ! -e "$work/here-$b" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done
      if [ -e "$work/here-$b" ]; then report "$ok"; else report "$(fail "$a ran alone")"; exit 1; fi ;;
hang) sleep 60 & echo $! > "$work/grandchild.pid"
      echo $$ > "$work/hang.pid.new"; mv "$work/hang.pid.new" "$work/hang.pid"; exec sleep 60 ;;
env) printf '%s' "$PROCLAB_BIN_DIR" > "$work/bin_dir"; report "$ok" ;;
says) report "$(skip "$a")${b:+$(skip "$b")}" ;;
none) report '' ;;
disabled) report '<testcase name="Later" classname="FakeLab" status="notrun" result="suppressed" time="0"/>' ;;
nonecrash) report ''; exit 3 ;;
nonekilled) report ''; kill -KILL $$ ;;
mark) touch "$work/ran-$a"; report "$ok" ;;
esac
)sh";

struct Fake {
    std::string name;
    std::string mode;
    std::string extra = {}; // the mode's arguments
    std::string locks = {};
    int cost = 1;
};

// A folder of lesson descriptions over the fake test, a work folder for the
// fakes, and the TMPDIR given to labcheck (to see that it is left empty).
class Lab
{
  public:
    explicit Lab(const std::vector<Fake> &fakes)
    {
        fs::create_directory(dir / "lessons");
        fs::create_directory(dir / "work");
        fs::create_directory(dir / "tmp");
        std::ofstream(dir / "fake") << fake_test;
        fs::permissions(dir / "fake", fs::perms::owner_all);
        for (const Fake &f : fakes) {
            std::ofstream(dir / ("lessons/" + f.name + ".test"))
                << "[Test]\nType=session\nExec=" << dir / "fake"
                << " " << f.mode << " " << dir / "work"
                << " " << f.extra << " --gtest_filter=FakeLab.*\nX-Proclab-Lesson=" << f.name
                << "\nX-Proclab-Locks=" << f.locks << "\nX-Proclab-Cost=" << f.cost << "\n";
        }
    }

    runner::Options options(const std::vector<std::string> &args) const
    {
        runner::Options o;
        o.argv = {LABCHECK};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {"PROCLAB_LESSONS_DIR=" + dir / "lessons", "TMPDIR=" + dir / "tmp"};
        o.timeout = 30s;
        return o;
    }

    runner::Result run(const std::vector<std::string> &args = {}) const
    {
        return runner::run(options(args));
    }

    bool tmp_is_empty() const
    {
        return fs::is_empty(dir / "tmp");
    }

    runner::TempDir dir;
};

// The line labcheck printed for a lesson, or empty.
std::string line_of(const runner::Result &r, const std::string &lesson)
{
    for (const auto &line : r.out_lines) {
        if (line.text.rfind(lesson + " ", 0) == 0) {
            return line.text;
        }
    }
    return {};
}

// The advice printed beneath a lesson's line ("what to do: ..."), or empty.
std::string advice_of(const runner::Result &r, const std::string &lesson)
{
    const std::string prefix = "    what to do: ";
    for (std::size_t i = 0; i + 1 < r.out_lines.size(); ++i) {
        if (r.out_lines[i].text.rfind(lesson + " ", 0) == 0) {
            const std::string &next = r.out_lines[i + 1].text;
            return next.rfind(prefix, 0) == 0 ? next.substr(prefix.size()) : "";
        }
    }
    return {};
}

TEST(Labcheck, SaysOfEachLessonShownInPartOrNotAndWhyThenSumsUp)
{
    const Lab lab({{"alpha", "pass"}, {"beta", "part"}, {"gamma", "skip"}});
    const auto r = lab.run();
    EXPECT_TRUE(runner::exited_with(r, 0));
    const std::string time = R"( +[0-9]+\.[0-9] s)";
    EXPECT_TRUE(std::regex_match(line_of(r, "alpha"), std::regex("alpha +shown" + time)))
        << r.describe();
    EXPECT_TRUE(std::regex_match(line_of(r, "beta"), std::regex("beta +shown in part" + time +
                                                                "  needs real-time scheduling")))
        << r.describe();
    // The same reason twice is given once.
    EXPECT_TRUE(
        std::regex_match(line_of(r, "gamma"),
                         std::regex("gamma +not shown" + time + "  only one processor is allowed")))
        << r.describe();
    // Beneath a lesson not fully shown, what a teacher can do about it.
    EXPECT_NE(r.out.find("  needs real-time scheduling\n    what to do: run the check and this "
                         "lesson as root"),
              std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("  only one processor is allowed\n"), std::string::npos) << r.describe();
    ASSERT_FALSE(r.out_lines.empty()) << r.describe();
    EXPECT_TRUE(std::regex_match(
        r.out_lines.back().text,
        std::regex(R"(3 lessons: 1 shown, 1 shown in part, 1 not shown, 0 failed \([0-9.]+ s\))")))
        << r.describe();
    EXPECT_TRUE(lab.tmp_is_empty()) << "a temporary folder was left behind";
}

// The advice follows the identifier a probe puts in its reason, not the
// words: reworded, the reason keeps its advice; the words alone, or an
// identifier the check does not know, give none. The identifier itself is
// not printed.
TEST(Labcheck, AdviceFollowsTheProbesIdentifierNotTheWords)
{
    const std::string realtime = "run the check and this lesson as root, or give the users an "
                                 "RLIMIT_RTPRIO (/etc/security/limits.conf)";
    const std::string as_root = "run the check as root to see this part too";
    const std::string processors = "a machine (or container) with two processors or more is needed";
    const struct {
        Fake lesson;
        std::string reason;
        std::string advice;
    } cases[] = {
        {{"reworded", "says", "'policies above the rest are refused [probe:realtime]' ''"},
         "policies above the rest are refused",
         realtime},
        {{"wordsonly", "says", "'needs real-time scheduling (SCHED_FIFO)' ''"},
         "needs real-time scheduling (SCHED_FIFO)",
         ""},
        {{"unknown", "says", "'needs real-time scheduling [probe:warp_drive]' ''"},
         "needs real-time scheduling",
         ""},
        {{"notatoken", "says", "'needs a [probe:Realtime] and [probe:] [probe:x' ''"},
         "needs a [probe:Realtime] and [probe:] [probe:x",
         ""},
        {{"two", "says", "'no second processor [probe:second_cpu]' 'no FIFO [probe:realtime]'"},
         "no second processor; no FIFO",
         processors + "; " + realtime},
        // Two probes with the same advice: given once.
        {{"same", "says", "'no chroot [probe:chroot]' 'no setuid [probe:uid_switch]'"},
         "no chroot; no setuid",
         as_root},
    };
    std::vector<Fake> fakes;
    for (const auto &c : cases) {
        fakes.push_back(c.lesson);
    }
    const Lab lab(fakes);
    const auto r = lab.run();
    EXPECT_TRUE(runner::exited_with(r, 0));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lesson.name);
        const std::string line = line_of(r, c.lesson.name);
        EXPECT_NE(line.find("not shown"), std::string::npos) << r.describe();
        EXPECT_EQ(line.substr(line.find(" s  ") + 4), c.reason) << r.describe();
        EXPECT_EQ(advice_of(r, c.lesson.name), c.advice) << r.describe();
    }
}

// Every probe the tests have, by its identifier, has its advice.
TEST(Labcheck, EveryProbeHasAdvice)
{
    std::vector<Fake> fakes;
    for (const auto &id : runner::probe_ids()) {
        fakes.push_back({"probe_" + id, "says", "'reworded [probe:" + id + "]' ''"});
    }
    ASSERT_FALSE(fakes.empty());
    const Lab lab(fakes);
    const auto r = lab.run();
    EXPECT_TRUE(runner::exited_with(r, 0));
    for (const auto &f : fakes) {
        EXPECT_NE(advice_of(r, f.name), "") << f.name << "\n" << r.describe();
    }
}

// A real probe's reason, through a real test's report: a lab test that
// needs a second processor, run on one.
TEST(Labcheck, AProbesReasonReachesTheCheckThroughTheTestsReport)
{
    const Lab lab(std::vector<Fake>{});
    std::ofstream(lab.dir / "lessons/probe.test")
        << "[Test]\nType=session\nExec=" << LESSON
        << " --gtest_filter=ProbeLab.*\nX-Proclab-Lesson=probe\n";
    auto o = lab.options({});
    o.cpu = runner::allowed_cpus().front();
    const auto r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_TRUE(std::regex_match(
        line_of(r, "probe"),
        std::regex(R"(probe +not shown +[0-9.]+ s  needs a second processor \(only 1 in this )"
                   R"(process's allowed set\))")))
        << r.describe();
    EXPECT_EQ(advice_of(r, "probe"),
              "a machine (or container) with two processors or more is needed")
        << r.describe();
}

// A test whose report holds no case that ran (none at all, or only disabled
// ones) ran nothing: the lesson is not shown, not failed. Unless the test
// then died: a crash stays a failure, whatever its report says.
TEST(Labcheck, ATestThatRanNothingIsNotShownUnlessItCrashed)
{
    const struct {
        Fake lesson;
        std::string line; // after the time
    } cases[] = {
        {{"none", "none"}, "  the test ran nothing"},
        {{"disabled", "disabled"}, "  the test ran nothing"},
        {{"nonecrash", "nonecrash"}, "  FAILED: its test did not run to the end (exit status 3)"},
        {{"nonekilled", "nonekilled"},
         "  FAILED: its test did not run to the end (ended by " + std::string(strsignal(SIGKILL)) +
             ")"},
    };
    std::vector<Fake> fakes;
    for (const auto &c : cases) {
        fakes.push_back(c.lesson);
    }
    const Lab lab(fakes);
    const std::string junit = lab.dir / "report.xml";
    const auto r = lab.run({"--junit", junit});
    EXPECT_TRUE(runner::exited_with(r, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lesson.name);
        const std::string line = line_of(r, c.lesson.name);
        EXPECT_NE(line.find("not shown"), std::string::npos) << r.describe();
        EXPECT_EQ(line.substr(line.find(" s  ") + 2), c.line) << r.describe();
    }
    EXPECT_NE(r.out.find("4 lessons: 0 shown, 0 shown in part, 2 not shown, 2 failed"),
              std::string::npos)
        << r.describe();
    const auto xml = runner::read_file(junit);
    ASSERT_TRUE(xml.has_value()) << r.describe();
    EXPECT_NE(xml->find(R"(<skipped message="the test ran nothing")"), std::string::npos) << *xml;
}

TEST(Labcheck, FailedLessonsShowWhatRanAndWhatCameOutAndTheReport)
{
    // omega dies before its report is written, sigma after (a crash at exit).
    const Lab lab({{"alpha", "pass"},
                   {"gamma", "skip"},
                   {"delta", "fail"},
                   {"omega", "crash"},
                   {"sigma", "die"}});
    // An older, longer report is replaced whole.
    const std::string junit = lab.dir / "report.xml";
    const std::string older(100000, 'x');
    std::ofstream(junit) << older;
    const auto r = lab.run({"--junit", junit});
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_NE(line_of(r, "delta").find("not shown"), std::string::npos) << r.describe();
    EXPECT_NE(line_of(r, "delta").find("FAILED: its test failed"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("    ran: " + lab.dir / "fake" + " fail"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("    FakeLab.Shows: Expected adoption\n    ran: fifohog\n"),
              std::string::npos)
        << r.describe();
    EXPECT_NE(line_of(r, "omega").find("FAILED: its test did not run to the end (exit status 3)"),
              std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("\n    boom\n"), std::string::npos) << "the crash's output\n"
                                                             << r.describe();
    EXPECT_NE(line_of(r, "sigma").find("FAILED: its test did not run to the end (exit status 3)"),
              std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("\n    after the tests\n"), std::string::npos) << r.describe();
    EXPECT_NE(r.out.find("5 lessons: 1 shown, 0 shown in part, 1 not shown, 3 failed"),
              std::string::npos)
        << r.describe();
    EXPECT_TRUE(lab.tmp_is_empty()) << "a temporary folder was left behind";

    // The JUnit report: a test case per lesson, the failures as failures
    // with their output, the lesson not shown as skipped.
    const auto xml = runner::read_file(junit);
    ASSERT_TRUE(xml.has_value()) << "no report written\n" << r.describe();
    const auto count = [&](const std::string &what) {
        std::size_t n = 0;
        for (auto at = xml->find(what); at != std::string::npos; at = xml->find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("<testcase "), 5u) << *xml;
    EXPECT_EQ(count("<failure "), 3u) << *xml;
    EXPECT_EQ(count("<skipped "), 1u) << *xml;
    EXPECT_NE(xml->find(R"(failures="3")"), std::string::npos) << *xml;
    EXPECT_NE(xml->find("Expected adoption"), std::string::npos) << *xml;
    EXPECT_LT(xml->size(), older.size());
    EXPECT_EQ(xml->find('x' + older.substr(0, 100)), std::string::npos)
        << "the older report stayed";
    const std::string xmllint = runner::tool("xmllint");
    if (!xmllint.empty()) {
        EXPECT_TRUE(runner::exited_with(runner::run({xmllint, "--noout", junit}), 0));
    }
}

TEST(Labcheck, LessonsSharingALockTakeTurnsWhileTheOthersRunTogether)
{
    // The two "meet" lessons pass only if each sees the other running; the
    // two "lock" lessons fail if they hold their lock at once.
    const Lab lab({{"meet1", "meet", "m1 m2", "", 5},
                   {"meet2", "meet", "m2 m1", "", 5},
                   {"lock1", "lock", "cpu_first", "cpu_first"},
                   {"lock2", "lock", "cpu_first", "cpu_first;cpu_last"},
                   {"lock3", "lock", "cpu_first", "cpu_first"}});
    const auto r = lab.run({"-j", "4"});
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_NE(r.out.find("5 lessons: 5 shown"), std::string::npos) << r.describe();
}

TEST(Labcheck, StoppedBySignalEndsItsTestsAndLeavesNothing)
{
    // The stuck test has a child in its group, which goes with it. The
    // JUnit report asked for is not written: a file the check made for it
    // is removed, one that was there is left as it was.
    const struct {
        int sig;
        int status;
        bool report_there;
    } cases[] = {{SIGINT, 130, false}, {SIGTERM, 143, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        const Lab lab({{"alpha", "pass"}, {"stuck", "hang"}});
        const std::string junit = lab.dir / "report.xml";
        if (c.report_there) {
            std::ofstream(junit) << "the last check's report\n";
        }
        runner::Session s(lab.options({"--junit", junit}));
        const std::string pid_file = lab.dir / "work/hang.pid";
        ASSERT_TRUE(runner::poll_until([&] { return fs::exists(pid_file); }, 10s))
            << s.result().describe();
        const pid_t stuck = std::stoi(runner::read_file(pid_file).value_or("0"));
        const pid_t grandchild =
            std::stoi(runner::read_file(lab.dir / "work/grandchild.pid").value_or("0"));
        ASSERT_GT(grandchild, 0);
        ASSERT_TRUE(s.wait_for_output("alpha ", 10s)) << s.result().describe();
        ::kill(s.pid(), c.sig);
        const auto r = s.finish();
        EXPECT_TRUE(runner::exited_with(r, c.status));
        EXPECT_NE(r.out.find("Stopped: the check was interrupted."), std::string::npos)
            << r.describe();
        EXPECT_EQ(line_of(r, "stuck"), "") << r.describe();
        EXPECT_NE(::kill(stuck, 0), 0) << "the stuck test " << stuck << " is still there";
        // Not a child of this test: gone, or a zombie until its adopter reaps it.
        EXPECT_TRUE(runner::poll_until(
            [&] {
                const char state = runner::process_state(grandchild);
                return state == '\0' || state == 'Z';
            },
            5s))
            << "the stuck test's child " << grandchild << " is still there";
        if (const char state = runner::process_state(grandchild); state != '\0' && state != 'Z') {
            ::kill(grandchild, SIGKILL); // never left behind
        }
        EXPECT_TRUE(lab.tmp_is_empty()) << "a temporary folder was left behind";
        EXPECT_EQ(runner::read_file(junit),
                  c.report_there ? std::optional<std::string>("the last check's report\n")
                                 : std::nullopt);
    }
}

TEST(Labcheck, CommandLineAndDescriptionErrors)
{
    const Lab lab(std::vector<Fake>{{"alpha", "pass"}});
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"-j", "0"}, "-j takes a number of jobs from 1 to 64"},
        {{"-j"}, "-j needs a value"},
        {{"--junit"}, "--junit needs a value"},
        {{"--quick"}, "unknown option --quick"},
        {{"-x", "alpha"}, "unknown option -x"},
        {{"-j", "65"}, "-j takes a number of jobs from 1 to 64"},
        {{"-j2x"}, "-j takes a number of jobs from 1 to 64"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--version=yes"}, "--version takes no value"},
        {{"nosuch"}, "no lesson named nosuch"},
        {{"alpha", "--", "-j"}, "no lesson named -j"},
    };
    for (const auto &c : cases) {
        const auto r = lab.run(c.args);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 2));
        EXPECT_EQ(r.err, "proclab-labcheck: " + c.says +
                             "\nusage: proclab-labcheck [-j JOBS] [--junit FILE] [LESSON...]\n")
            << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
    }
    const auto help = lab.run({"--help"});
    EXPECT_TRUE(runner::exited_with(help, 0));
    EXPECT_EQ(help.out, "usage: proclab-labcheck [-j JOBS] [--junit FILE] [LESSON...]\n"
                        "       proclab-labcheck --help | --version\n");
    // Values attached, options after the lesson names.
    const std::string junit = lab.dir / "report.xml";
    const auto attached = lab.run({"alpha", "-j1", "--junit=" + junit});
    EXPECT_TRUE(runner::exited_with(attached, 0));
    EXPECT_NE(attached.out.find("1 lesson: 1 shown"), std::string::npos) << attached.describe();
    EXPECT_TRUE(fs::exists(junit)) << attached.describe();

    // No descriptions, or one without a command.
    const Lab empty(std::vector<Fake>{});
    const auto none = empty.run();
    EXPECT_TRUE(runner::exited_with(none, 2));
    EXPECT_NE(none.err.find("no lesson descriptions in"), std::string::npos) << none.describe();
    std::ofstream(empty.dir / "lessons/broken.test") << "[Test]\nType=session\n";
    const auto broken = empty.run();
    EXPECT_TRUE(runner::exited_with(broken, 2));
    EXPECT_NE(broken.err.find("broken.test: no Exec line"), std::string::npos) << broken.describe();
}

// --version, wherever it comes on the command line, prints the name and the
// suite's version on the first line (then at most a copyright line), exits
// with 0 and checks nothing: no lesson's test runs, no report is written.
TEST(Labcheck, VersionNamesTheSuitesVersionAndChecksNothing)
{
    ASSERT_TRUE(std::regex_match(SUITE_VERSION, std::regex(R"([0-9]+(\.[0-9]+)+)")))
        << "the suite's version: \"" SUITE_VERSION "\"";
    const Lab lab(std::vector<Fake>{{"alpha", "mark", "alpha"}});
    const std::string junit = lab.dir / "report.xml";
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"alpha", "--version"},
        {"-j", "1", "--junit", junit, "--version", "alpha"},
    };
    for (const auto &args : cases) {
        const auto r = lab.run(args);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 0));
        ASSERT_FALSE(r.out_lines.empty()) << r.describe();
        EXPECT_EQ(r.out_lines[0].text, "proclab-labcheck (proclab) " SUITE_VERSION) << r.describe();
        EXPECT_LE(r.out_lines.size(), 2u) << r.describe();
        EXPECT_EQ(r.err, "") << r.describe();
        EXPECT_FALSE(fs::exists(lab.dir / "work/ran-alpha")) << "the lesson's test ran";
        EXPECT_FALSE(fs::exists(junit)) << "a report was written";
        EXPECT_TRUE(lab.tmp_is_empty()) << "a temporary folder was left behind";
    }
}

// A JUnit report that cannot be written is said before any test runs, with
// status 2 (not after the check, where it would hide a failed lesson).
TEST(Labcheck, AnUnwritableReportIsRefusedBeforeAnyTestRuns)
{
    const Lab lab({{"alpha", "mark", "alpha"}, {"delta", "fail"}});
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        {lab.dir / "nosuch/report.xml", std::strerror(ENOENT)},
        {lab.dir / "work", std::strerror(EISDIR)},
    };
    for (const auto &c : cases) {
        const auto r = lab.run({"--junit", c.file});
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 2));
        EXPECT_EQ(r.err, "proclab-labcheck: " + c.file + ": cannot be written (" + c.why + ")\n")
            << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_FALSE(fs::exists(lab.dir / "work/ran-alpha")) << "a test ran\n" << r.describe();
        EXPECT_TRUE(lab.tmp_is_empty()) << "a temporary folder was left behind";
    }
}

// A test that cannot be started fails alone; the others run.
TEST(Labcheck, ATestThatCannotStartFailsAndTheOthersRun)
{
    const Lab lab(std::vector<Fake>{{"alpha", "pass"}});
    const std::string missing = lab.dir / "nosuch/test";
    std::ofstream(lab.dir / "lessons/lost.test")
        << "[Test]\nExec=" << missing << " --gtest_filter=Lost.*\nX-Proclab-Lesson=lost\n";
    const auto r = lab.run();
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_NE(line_of(r, "lost").find("FAILED: its test could not be started (" +
                                      std::string(std::strerror(ENOENT)) + ")"),
              std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("    ran: " + missing + " --gtest_filter=Lost.*\n"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("2 lessons: 1 shown, 0 shown in part, 0 not shown, 1 failed"),
              std::string::npos)
        << r.describe();
}

// Each test starts in a process group of its own (which stopping the check
// ends), with every signal at its default action and none blocked, even
// when the check was started with SIGINT and SIGQUIT ignored (from a
// background job) and blocks signals itself. The lesson's test checks it.
TEST(Labcheck, EachTestStartsInItsOwnGroupWithSignalsAtTheirDefaults)
{
    const Lab lab(std::vector<Fake>{});
    std::ofstream(lab.dir / "lessons/start.test")
        << "[Test]\nExec=" << LESSON << " --gtest_filter=StartLab.*\nX-Proclab-Lesson=start\n";
    auto o = lab.options({});
    o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", "trap '' INT QUIT; exec \"$0\" \"$@\""});
    const auto r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_TRUE(std::regex_match(line_of(r, "start"), std::regex("start +shown +[0-9.]+ s")))
        << r.describe();
}

TEST(Labcheck, TheTestsStartTheInstalledProgramsUnlessToldOtherwise)
{
    const Lab lab(std::vector<Fake>{{"alpha", "env"}});
    const std::string bin_dir = lab.dir / "work/bin_dir";
    auto o = lab.options({});
    o.argv.insert(o.argv.begin(), {"/usr/bin/env", "-u", "PROCLAB_BIN_DIR"});
    EXPECT_TRUE(runner::exited_with(runner::run(o), 0));
    EXPECT_EQ(runner::read_file(bin_dir).value_or(""), PROGRAMS_DIR);
    o.argv.erase(o.argv.begin(), o.argv.begin() + 3);
    o.env.push_back("PROCLAB_BIN_DIR=/opt/lab/bin");
    EXPECT_TRUE(runner::exited_with(runner::run(o), 0));
    EXPECT_EQ(runner::read_file(bin_dir).value_or(""), "/opt/lab/bin");
}

// This build's descriptions run this build's tests: quick lessons, each
// shown or not shown for a reason, none failed.
TEST(Labcheck, RunsThisBuildsLabTests)
{
    runner::Options o;
    o.argv = {LABCHECK, "policyof", "levelof", "greetstatic"};
    o.env = {std::string("PROCLAB_LESSONS_DIR=") + LESSONS_BUILD_DIR,
             "PROCLAB_BIN_DIR=" + fs::path(runner::program("greet")).parent_path().string()};
    o.timeout = 60s;
    const auto r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 0));
    for (const char *lesson : {"policyof", "levelof", "greetstatic"}) {
        EXPECT_TRUE(std::regex_match(
            line_of(r, lesson),
            std::regex(std::string(lesson) + " +(shown|shown in part|not shown) .*")))
            << r.describe();
    }
    EXPECT_NE(r.out.find("3 lessons: "), std::string::npos) << r.describe();
}

} // namespace
