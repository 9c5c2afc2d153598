// proctimeline --theory LESSON: the lesson's theory, computed from this
// machine, beside what the run did. cpushare pinned to one processor shares
// it by the kernel's weights; with its nice calls made to do nothing, the
// comparison says it disagrees and why; an orphan adopted by a subreaper
// is named as that subreaper; memgrain's and policyrange's figures are
// the kernel's; a /proc input hidden is "unknown here". --predict asks the
// lesson's questions at the terminal (refused without one) and sets the
// answers beside the theory.
#include "pinned.h"
#include "recording.h"
#include "runner.h"
#include "theory_table.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{

using theory_table::row_named;
using theory_table::table_of;
using theory_table::TableRow;

// proctimeline --theory cpushare over cpushare pinned to the last allowed
// processor, the recorder elsewhere; `rules`: calls answered "done" without
// being made; `extra`: more options for the recorder. (Its shares beside
// the kernel's weights are checked on the exact recording's run.)
recording::Recorded record_cpushare(const std::vector<std::string> &rules,
                                    const std::vector<std::string> &extra)
{
    runner::TempDir dir;
    runner::Options o;
    const int cpu = runner::last_cpu();
    o.argv = {runner::program("proctimeline"),
              "-c",
              dir / "samples.csv",
              "--theory",
              "cpushare",
              "--",
              "taskset",
              "-c",
              std::to_string(cpu)};
    o.argv.insert(o.argv.begin() + 1, extra.begin(), extra.end());
    for (const auto &word : recording::lesson("cpushare")) {
        o.argv.push_back(word);
    }
    for (const auto &name : rules) {
        o.syscall_rules.emplace_back(name, runner::fail_with(0));
    }
    o.timeout = 40s;
    recording::confine_recorder(o, recording::recorder_cpus(cpu, true));
    recording::Recorded run;
    run.result = runner::run(o);
    recording::collect(run, dir / "samples.csv");
    return run;
}

// setpriority answered "done" without doing it: the children stay at the
// parent's nice value and share the processor equally, against the theory.
TEST(ProctimelineTheoryLab, CpushareWithItsNiceCallsUndoneDisagrees)
{
    SUITE_NEED(lacks_seccomp);
    // Two seconds of it show the equal shares (interrupted then, as Ctrl-C).
    const auto run = record_cpushare({"setpriority"}, {"-t", "2"});
    SUITE_SKIP_ON_SETUP_ERROR(run.result);
    ASSERT_TRUE(runner::exited_with(run.result, 130)) << run.describe();
    const auto rows = table_of(run.result.err, "cpushare");
    const TableRow *nice = row_named(rows, "child 3 ");
    ASSERT_NE(nice, nullptr) << run.result.err;
    EXPECT_TRUE(nice->disagrees()) << nice->values;
    const TableRow *first = row_named(rows, "child 1 (");
    ASSERT_NE(first, nullptr);
    const auto share = std::find_if(rows.begin(), rows.end(), [](const TableRow &r) {
        return r.what.rfind("child 1 ", 0) == 0 && r.what.find("share") != std::string::npos;
    });
    ASSERT_NE(share, rows.end()) << run.result.err;
    EXPECT_TRUE(share->disagrees()) << share->values;
    EXPECT_NE(share->why.find("did not take effect"), std::string::npos) << share->why;
}

TEST(ProctimelineTheoryLab, OrphanAdoptedByASubreaperIsNamedAsIt)
{
    runner::become_subreaper();
    runner::TempDir dir;
    // On a terminal the orphan's lines leave one a second: by 3.5 s it has
    // printed its new parent, and the recording stops there (the status is
    // the parent's, long ended).
    auto o = recording::recorder_options({"-t", "3.5", "--theory", "orphanwatch"},
                                         dir / "samples.csv", recording::lesson("orphanwatch"));
    o.terminal = true;
    o.env.push_back("COLUMNS=200");
    const auto result = runner::run(o);
    ASSERT_TRUE(runner::exited_with(result, 0)) << result.describe();
    const auto rows = table_of(result.out, "orphanwatch");
    const TableRow *adopter = row_named(rows, "the orphan's new parent");
    ASSERT_NE(adopter, nullptr) << result.out;
    const std::string me = std::to_string(getpid());
    EXPECT_EQ(adopter->field("theory ").rfind(me + " ", 0), 0u) << adopter->values;
    EXPECT_NE(adopter->field("theory ").find("subreaper"), std::string::npos) << adopter->values;
    EXPECT_EQ(adopter->field("run ").rfind(me, 0), 0u) << adopter->values;
    EXPECT_TRUE(adopter->agrees()) << adopter->values;
    const TableRow *printed = row_named(rows, "the last parent the orphan printed");
    ASSERT_NE(printed, nullptr) << result.out;
    EXPECT_EQ(printed->field("run "), me) << printed->values;
}

// The lessons that print what the kernel says: the page size and the
// policies' priority ranges, in the text and in the picture's panel.
TEST(ProctimelineTheoryLab, PrintedFiguresBesideTheKernels)
{
    struct Case {
        const char *lesson, *row;
        long kernel;
    };
    const Case cases[] = {
        {"memgrain", "the page size, in bytes", sysconf(_SC_PAGESIZE)},
        {"policyrange", "highest FIFO priority", sched_get_priority_max(SCHED_FIFO)},
        {"policyrange", "lowest RR priority", sched_get_priority_min(SCHED_RR)},
        {"policyrange", "highest OTHER priority", sched_get_priority_max(SCHED_OTHER)},
    };
    for (const Case &c : cases) {
        runner::TempDir dir;
        const auto o =
            recording::recorder_options({"--theory", c.lesson, "-o", dir / "picture.svg"},
                                        dir / "samples.csv", recording::lesson(c.lesson));
        const auto result = runner::run(o);
        ASSERT_TRUE(runner::exited_with(result, 0)) << result.describe();
        const auto rows = table_of(result.err, c.lesson);
        const TableRow *row = row_named(rows, c.row);
        ASSERT_NE(row, nullptr) << result.err;
        EXPECT_EQ(row->field("theory "), std::to_string(c.kernel)) << row->values;
        EXPECT_EQ(row->field("run "), std::to_string(c.kernel)) << row->values;
        EXPECT_TRUE(row->agrees()) << row->values;
        const std::string svg = runner::read_file(dir / "picture.svg").value_or("");
        EXPECT_NE(svg.find("<g class=\"theory\">"), std::string::npos) << c.lesson;
        EXPECT_NE(svg.find(">" + std::string(c.row)), std::string::npos) << c.lesson;
        EXPECT_NE(svg.find(">theory " + std::to_string(c.kernel) + " | run " +
                           std::to_string(c.kernel) + " | agrees<"),
                  std::string::npos)
            << c.lesson;
    }
}

// sched_rt_runtime_us hidden behind an empty file: the reserve is unknown
// here, with the reason; fifohog refused its policy (no real-time
// privilege) disagrees and says so.
TEST(ProctimelineTheoryLab, HiddenProcInputIsUnknownHere)
{
    SUITE_NEED(lacks_mount_namespace);
    runner::TempDir dir;
    const std::string empty = dir / "empty";
    std::ofstream(empty).close();
    runner::Options o = recording::recorder_options(
        {"--theory", "fifohog", "-i", "1"}, dir / "samples.csv", recording::lesson("fifohog"));
    o.bind_mounts = {{empty, "/proc/sys/kernel/sched_rt_runtime_us"}};
    o.drop_rt_privilege = true;
    const auto result = runner::run(o);
    SUITE_SKIP_ON_SETUP_ERROR(result);
    ASSERT_TRUE(runner::exited_with(result, 1)) << result.describe();
    const auto rows = table_of(result.err, "fifohog");
    const TableRow *reserve = row_named(rows, "the hog's share of its processor");
    ASSERT_NE(reserve, nullptr) << result.err;
    EXPECT_EQ(reserve->field("theory "), "unknown here") << reserve->values;
    EXPECT_NE(reserve->why.find("/proc/sys/kernel/sched_rt_runtime_us"), std::string::npos)
        << reserve->why;
    const TableRow *policy = row_named(rows, "the hog's policy");
    if (policy == nullptr) {
        GTEST_SKIP() << "fifohog ended before the first look\n" << result.err;
    }
    EXPECT_TRUE(policy->disagrees()) << policy->values;
    EXPECT_NE(policy->why.find("no real-time privilege"), std::string::npos) << policy->why;
}

TEST(ProctimelineTheoryCli, PredictOrTheoryRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--theory", "memgrain", "--predict"}, "--predict: no terminal to ask at"},
        {{"--predict"}, "--predict asks a lesson's questions"},
        {{"--theory", "nosuchlesson"}, "--theory: not a lesson: nosuchlesson"},
    };
    for (const Case &c : cases) {
        runner::Options o;
        o.argv = {runner::program("proctimeline")};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.argv.push_back("--");
        for (const auto &word : recording::lesson("memgrain")) {
            o.argv.push_back(word);
        }
        const auto result = runner::run(o);
        EXPECT_TRUE(runner::exited_with(result, 2)) << result.describe();
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.describe();
        EXPECT_EQ(result.out, "") << "the lesson ran: " << result.describe();
    }
}

// Typed at the terminal: an answer out of range is asked again, with the
// range; one in range stands beside the theory and the run; nothing skips
// the question; Ctrl-D ends the questions. The lesson runs in every case.
TEST(ProctimelineTheoryLab, PredictionsTypedAtTheTerminalStandBesideTheTheory)
{
    const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
    struct Case {
        std::string typed;
        std::string predicted; // beside the theory; "" for none
        bool asked_again;
    };
    const Case cases[] = {
        {"0\n" + page + "\n", page + " bytes", true}, {"\n", "", false}, {"\x04", "", false}};
    for (const Case &c : cases) {
        runner::Options o;
        o.argv = {runner::program("proctimeline"), "--theory", "memgrain", "--predict", "--"};
        for (const auto &word : recording::lesson("memgrain")) {
            o.argv.push_back(word);
        }
        o.terminal = true;
        o.input = c.typed;
        o.timeout = 20s;
        o.env = {"COLUMNS=200"};
        const auto result = runner::run(o);
        const std::string &out = result.out;
        SCOPED_TRACE(::testing::PrintToString(c.typed));
        ASSERT_TRUE(runner::exited_with(result, 0)) << result.describe();
        EXPECT_NE(out.find("1. How large is a memory page here, in bytes (1 to 1073741824)? "),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("not an answer here: 1 to ") != std::string::npos, c.asked_again) << out;
        EXPECT_NE(out.find("La taille des pages"), std::string::npos) << "the lesson did not run\n"
                                                                      << out;
        const auto rows = table_of(out, "memgrain");
        const TableRow *row = row_named(rows, "the page size");
        ASSERT_NE(row, nullptr) << out;
        EXPECT_EQ(row->field("predicted "), c.predicted) << row->values;
        if (!c.predicted.empty()) {
            EXPECT_EQ(row->values.rfind("predicted " + page + " bytes | theory " + page, 0), 0u)
                << row->values;
        }
    }
}

} // namespace
