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

// One row of the text's comparison: its name, its values ("theory 4096 |
// run 4096 | agrees") and what could explain a disagreement.
struct TableRow {
    std::string what, values, why;

    // The value after `name` ("theory "), up to the next " | ".
    std::string field(const std::string &name) const
    {
        const std::string text = " | " + values + " | ";
        const auto at = text.find(" | " + name);
        if (at == std::string::npos) {
            return "";
        }
        const auto from = at + 3 + name.size();
        return text.substr(from, text.find(" | ", from) - from);
    }
    bool agrees() const
    {
        return values.find("| agrees") != std::string::npos;
    }
    bool disagrees() const
    {
        return values.find("| DISAGREES") != std::string::npos;
    }
};

// The comparison at the end of the text on standard error.
std::vector<TableRow> table_of(const std::string &text, const std::string &lesson)
{
    std::vector<TableRow> rows;
    const auto lines = runner::split_lines(text);
    const auto start = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.rfind("theory beside the run: " + lesson + " ", 0) == 0;
    });
    if (start == lines.end()) {
        return rows;
    }
    for (auto l = std::next(start); l != lines.end(); ++l) {
        if (l->rfind("      why: ", 0) == 0 && !rows.empty()) {
            rows.back().why = l->substr(11);
        } else if (l->rfind("      ", 0) == 0 && !rows.empty()) {
            rows.back().values = l->substr(6);
        } else if (l->rfind("  ", 0) == 0) {
            rows.push_back({l->substr(2), "", ""});
        }
    }
    return rows;
}

const TableRow *row_named(const std::vector<TableRow> &rows, const std::string &start)
{
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const TableRow &r) { return r.what.rfind(start, 0) == 0; });
    return found != rows.end() ? &*found : nullptr;
}

// The kernel's weights of nice 0 to 19 (the test's own copy).
constexpr int weights[20] = {1024, 820, 655, 526, 423, 335, 272, 215, 172, 137,
                             110,  87,  70,  56,  45,  36,  29,  23,  18,  15};

// proctimeline --theory cpushare over cpushare pinned to the last allowed
// processor, the recorder elsewhere; `rules`: calls answered "done" without
// being made; `typed`: on a terminal, with --predict, these answers typed.
recording::Recorded record_cpushare(const std::vector<std::string> &rules = {},
                                    const std::optional<std::string> &typed = std::nullopt,
                                    const std::vector<std::string> &extra = {})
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
    if (typed) {
        o.argv.insert(o.argv.begin() + 5 + extra.size(), "--predict");
        o.terminal = true;
        o.input = *typed;
        o.env = {"COLUMNS=200"};
    }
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

// The questions as asked on the terminal's output `out`, and the answers
// beside the theory in its table.
void expect_predictions_asked_and_shown(const std::string &out)
{
    const auto asked = [&](const std::string &text) { return out.find(text); };
    ASSERT_NE(asked("1. What share"), std::string::npos) << out;
    EXPECT_NE(asked("not an answer here: 0 to 100; again: "), std::string::npos) << out;
    EXPECT_LT(asked("not an answer here"), asked("2. What share")) << out;
    EXPECT_NE(asked("3. What share"), std::string::npos) << out;
    EXPECT_NE(asked("Counter ="), std::string::npos) << "the lesson did not run\n" << out;
    const auto rows = table_of(out, "cpushare");
    std::vector<std::string> predicted;
    for (const auto &r : rows) {
        if (r.what.find("share") != std::string::npos) {
            predicted.push_back(r.field("predicted "));
        }
    }
    ASSERT_EQ(predicted.size(), 5u) << out;
    EXPECT_EQ(predicted, (std::vector<std::string>{"70 %", "", "", "", ""})) << out;
    const TableRow *first = row_named(rows, "child 1 (");
    ASSERT_NE(first, nullptr);
    const auto share = std::find_if(rows.begin(), rows.end(), [](const TableRow &r) {
        return r.what.find("share") != std::string::npos;
    });
    EXPECT_EQ(share->values.rfind("predicted 70 % | theory ", 0), 0u) << share->values;
}

// Asked first at the terminal, 150 is out of range (asked again), 70 is
// the first child's share, nothing skips the second, and Ctrl-D the rest
// (the lesson then runs). The shares follow the kernel's weights, the one
// prediction beside them.
TEST(ProctimelineTheoryLab, PinnedCpushareSharesFollowTheKernelsWeightsBesideThePredictions)
{
    const auto run = record_cpushare({}, "150\n70\n\n\x04");
    ASSERT_TRUE(runner::exited_with(run.result, 0)) << run.describe();
    expect_predictions_asked_and_shown(run.result.out);
    const auto rows = table_of(run.result.out, "cpushare");
    // Each child's nice value, then its share: the theory's share is its
    // weight over the five weights of the nice values the table names.
    std::vector<int> nices;
    for (int k = 1; k <= 5; ++k) {
        const std::string child = "child " + std::to_string(k) + " ";
        const TableRow *nice = row_named(rows, child);
        ASSERT_NE(nice, nullptr) << run.result.out;
        EXPECT_TRUE(nice->agrees()) << nice->values;
        nices.push_back(std::atoi(nice->field("theory ").c_str()));
    }
    double all = 0;
    for (int n : nices) {
        all += weights[std::clamp(n, 0, 19)];
    }
    int shares = 0;
    for (const auto &r : rows) {
        if (r.what.find("share of the children's processor time") == std::string::npos) {
            continue;
        }
        const double theory = std::atof(r.field("theory ").c_str());
        EXPECT_NEAR(theory, 100 * weights[std::clamp(nices.at(shares), 0, 19)] / all, 0.051)
            << r.what;
        EXPECT_TRUE(r.agrees()) << r.what << ": " << r.values << "\n" << run.result.out;
        EXPECT_NE(r.values.find("(within 1 point)"), std::string::npos) << r.values;
        ++shares;
    }
    EXPECT_EQ(shares, 5) << run.result.out;
}

// setpriority answered "done" without doing it: the children stay at the
// parent's nice value and share the processor equally, against the theory.
TEST(ProctimelineTheoryLab, CpushareWithItsNiceCallsUndoneDisagrees)
{
    SUITE_NEED(lacks_seccomp);
    // Two seconds of it show the equal shares (interrupted then, as Ctrl-C).
    const auto run = record_cpushare({"setpriority"}, std::nullopt, {"-t", "2"});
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
    auto o = recording::recorder_options({"--theory", "orphanwatch"}, dir / "samples.csv",
                                         recording::lesson("orphanwatch"));
    const auto result = runner::run(o);
    ASSERT_TRUE(runner::exited_with(result, 0)) << result.describe();
    const auto rows = table_of(result.err, "orphanwatch");
    const TableRow *adopter = row_named(rows, "the orphan's new parent");
    ASSERT_NE(adopter, nullptr) << result.err;
    const std::string me = std::to_string(getpid());
    EXPECT_EQ(adopter->field("theory ").rfind(me + " ", 0), 0u) << adopter->values;
    EXPECT_NE(adopter->field("theory ").find("subreaper"), std::string::npos) << adopter->values;
    EXPECT_EQ(adopter->field("run ").rfind(me, 0), 0u) << adopter->values;
    EXPECT_TRUE(adopter->agrees()) << adopter->values;
    const TableRow *printed = row_named(rows, "the last parent the orphan printed");
    ASSERT_NE(printed, nullptr) << result.err;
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

} // namespace
