// cpushare: on one processor the five counts fall as the nice increment
// rises, and the recorded shares follow the nice weights, also when started
// at a negative nice value; the parent reaps all five; its signals stay
// within a process group of its own, so that a shell that started it goes
// on; a refused nice is reported by each child; a refused fork leaves no
// process behind.
#include "pinned.h"
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <string>

using namespace std::chrono_literals;
using recording::Recorded;
using recording::Row;

namespace
{

// The five lines of one run: the nice column 0 to 20, the counts falling
// strictly as the nice increment rises, printed at the stop signal.
void check_lines(const runner::Result &r)
{
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_EQ(r.err, "") << r.describe();
    ASSERT_EQ(r.out_lines.size(), 5u) << r.describe();
    std::map<int, long> count_by_nice; // the nice column: 0, 5, 10, 15, 20
    std::set<pid_t> children;
    for (const auto &line : r.out_lines) {
        long pid = 0, count = 0;
        int nice = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "Child %ld (nice %d) Counter = %ld", &pid, &nice,
                              &count),
                  3)
            << line.text;
        // Re-printed with the program's format, the line must come back
        // byte for byte (widths 2 and 10, right-aligned).
        char again[128];
        std::snprintf(again, sizeof again, "Child %ld (nice %2d) Counter = %10ld", pid, nice,
                      count);
        EXPECT_EQ(line.text, again);
        children.insert(static_cast<pid_t>(pid));
        count_by_nice[nice] = count;
        // Printed on the stop signal, 1 + 5 seconds after the start.
        EXPECT_GT(line.at.count(), 5.5) << line.text;
        EXPECT_LT(line.at.count(), 20.0) << line.text;
    }
    EXPECT_EQ(children.size(), 5u) << r.describe();
    ASSERT_EQ(count_by_nice.size(), 5u) << r.describe();
    int expected_nice = 0;
    long previous = 0;
    for (const auto &[nice, count] : count_by_nice) {
        EXPECT_EQ(nice, expected_nice);
        EXPECT_GT(count, 0) << "nice " << nice << " never counted";
        if (nice > 0) {
            EXPECT_LT(count, previous) << "nice " << nice << "\n" << r.describe();
        }
        previous = count;
        expected_nice += 5;
    }
}

// The recorded run: the parent's five children, by their nice value (20 is
// held at 19).
std::map<int, const std::vector<Row> *>
children_by_nice(const Recorded &run, const std::map<pid_t, std::vector<Row>> &tracks)
{
    std::map<int, const std::vector<Row> *> child_by_nice;
    for (const auto &[pid, track] : tracks) {
        if (track.front().ppid == run.command) {
            child_by_nice[track.back().nice] = &track;
        }
    }
    return child_by_nice;
}

// Over the counting window (from shortly after all five run to shortly
// before the first stops), the children's shares of the processor time are
// the kernel's nice weights, within 1.5 points.
void check_shares(const Recorded &run, const std::map<int, const std::vector<Row> *> &child_by_nice)
{
    const std::map<int, double> weight = {{0, 1024}, {5, 335}, {10, 110}, {15, 36}, {19, 15}};
    double started = 0, stopped = 1e9;
    for (const auto &[nice, track] : child_by_nice) {
        const auto running =
            std::find_if(track->begin(), track->end(), [](const Row &r) { return r.state == 'R'; });
        ASSERT_NE(running, track->end()) << "nice " << nice << " never ran\n" << run.describe();
        started = std::max(started, running->t);
        double last_alive = 0;
        for (const Row &r : *track) {
            if (r.state != 'Z') {
                last_alive = r.t;
            }
        }
        stopped = std::min(stopped, last_alive);
    }
    const double from = started + 0.3, to = stopped - 0.2;
    ASSERT_GT(to - from, 3.0) << "counting window " << from << " to " << to << "\n"
                              << run.describe();
    std::map<int, double> used;
    double total = 0, total_weight = 0;
    for (const auto &[nice, track] : child_by_nice) {
        used[nice] = recording::cpu_at(*track, to) - recording::cpu_at(*track, from);
        total += used[nice];
        total_weight += weight.at(nice);
    }
    ASSERT_GT(total, 0.5) << "the children hardly ran\n" << run.describe();
    for (const auto &[nice, seconds] : used) {
        EXPECT_NEAR(100 * seconds / total, 100 * weight.at(nice) / total_weight, 1.5)
            << "nice " << nice << ", window " << from << " to " << to << " s\n"
            << run.describe();
    }
}

// The k-th child to exit takes k times 150 ms in exit() (a preloaded shim):
// a parent that reaps all five keeps each as its child until it is gone,
// and ends only after the last. One that stopped waiting early would leave
// the others to be adopted (a new parent in the recording) or still there.
void check_all_reaped(const Recorded &run,
                      const std::map<int, const std::vector<Row> *> &child_by_nice,
                      const std::map<pid_t, std::vector<Row>> &tracks)
{
    ASSERT_TRUE(tracks.contains(run.command)) << run.describe();
    const double parent_gone = tracks.at(run.command).back().t;
    for (const auto &[nice, track] : child_by_nice) {
        for (const Row &r : *track) {
            ASSERT_EQ(r.ppid, run.command)
                << "nice " << nice << " got a new parent at " << r.t << " s\n"
                << run.describe();
        }
        EXPECT_LT(track->back().t, parent_gone) << "nice " << nice << " outlived its parent\n"
                                                << run.describe();
    }
}

// nice() may return -1 as a value; a real failure sets errno. Refused here
// by a seccomp rule on setpriority: each child says so and ends, the parent
// still signals, reaps them and ends with 0.
runner::Options refused_nice()
{
    runner::Options o;
    o.argv = {runner::program("cpushare")};
    o.nice = 0;
    o.syscall_rules = {{"setpriority", runner::fail_with(EPERM)}};
    o.timeout = 40s;
    return o;
}

void check_refused_nice(const runner::Result &r)
{
    if (!r.setup_error.empty()) {
        std::printf("no run with nice refused: %s\n", r.setup_error.c_str());
        return;
    }
    EXPECT_TRUE(runner::exited_with(r, 0));
    std::string five;
    for (int i = 0; i < 5; ++i) {
        five += "nice: Operation not permitted\n";
    }
    EXPECT_EQ(r.err, five) << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
}

// cpushare started by a shell that goes on after it, pinned to `cpu`. The
// runner makes the shell a group leader; cpushare, its child, must lead a
// group of its own before it signals "its group" twice, or the shell dies
// of SIGUSR1 and never says "still here".
runner::Options from_a_shell(int cpu, std::optional<int> nice)
{
    runner::Options o;
    o.argv = {"/bin/sh", "-c", "\"$0\"; echo still here", runner::program("cpushare")};
    o.cpu = cpu;
    o.nice = nice;
    o.timeout = 40s;
    return o;
}

// The shell ends with 0 after cpushare's five lines and its own.
void check_from_a_shell(const runner::Result &r)
{
    ASSERT_EQ(r.setup_error, "") << r.describe();
    ASSERT_FALSE(r.out_lines.empty()) << r.describe();
    ASSERT_EQ(r.out_lines.back().text, "still here") << "the shell did not go on\n" << r.describe();
    runner::Result lesson = r;
    lesson.out_lines.pop_back();
    check_lines(lesson); // the shell's status among them
}

// cpushare pinned to the first processor, under the recorder: its five
// lines, the shares the recording measured, and its children all reaped by
// it. At the same time, on the same processor where the nice value may be
// lowered, a run started at nice -5: nice() then returns negative values
// that are not errors, and its counts fall too (the kernel shares the
// processor by weight among all ten children, so the recorded run's shares
// among its own five keep to the weights). That run is started by a shell
// that must outlive it; where the nice value may not be lowered, it starts
// at nice 0. And beside them a run whose nice() is refused.
TEST(CpushareLab, NiceWeightsShareOneProcessor)
{
    SUITE_NEED(lacks_nice_zero);
    runner::become_subreaper(); // orphans, if any, stay within reach
    runner::TempDir dir;
    const std::string csv = dir / "samples.csv";
    const int first = runner::allowed_cpus().front(); // the last may hold a FIFO 99 hog
    std::vector<std::string> command = {"taskset", "-c", std::to_string(first)};
    for (const auto &word : recording::lesson("cpushare")) {
        command.push_back(word);
    }
    runner::Options recorded = recording::recorder_options({"-q"}, csv, command);
    recorded.env = runner::with_shim(
        {"SHIM_CHILD_EXIT_DELAY_MS=150", "SHIM_CHILD_EXIT_ORDER=" + (dir / "order")});
    std::optional<int> beside_nice = -5;
    if (const auto why = runner::lacks_lower_nice()) {
        std::printf("no run at nice -5, one at nice 0 instead: %s\n", why->c_str());
        beside_nice.reset();
    }
    const auto results =
        runner::run_all({recorded, refused_nice(), from_a_shell(first, beside_nice)});

    Recorded run;
    run.result = results[0];
    recording::collect(run, csv);
    {
        SCOPED_TRACE("recorded, at nice 0");
        check_lines(run.result);
        ASSERT_EQ(run.problems, std::vector<std::string>{});
        const auto tracks = recording::by_pid(run.rows);
        const auto child_by_nice = children_by_nice(run, tracks);
        ASSERT_EQ(child_by_nice.size(), 5u) << run.describe();
        ASSERT_EQ(child_by_nice.begin()->first, 0) << run.describe();
        ASSERT_EQ(child_by_nice.rbegin()->first, 19) << run.describe();
        check_shares(run, child_by_nice);
        check_all_reaped(run, child_by_nice, tracks);
    }
    {
        SCOPED_TRACE("nice refused");
        check_refused_nice(results[1]);
    }
    {
        SCOPED_TRACE(beside_nice ? "from a shell, at nice -5" : "from a shell");
        check_from_a_shell(results[2]);
    }
}

// A refused fork ends the children already created before the program
// itself ends with "fork" and status 1: none is left paused forever.
void check_refused_fork(runner::Options o)
{
    o.argv = {runner::program("cpushare")};
    o.timeout = 40s;
    runner::Session s(o);
    ASSERT_EQ(s.result().setup_error, "") << s.result().describe();
    ASSERT_TRUE(s.wait_until([](const runner::Result &r) { return r.ended_at.count() > 0; }, 20s))
        << s.result().describe();
    // Looked at before the runner cleans up the group.
    EXPECT_EQ(runner::group_members(s.pid(), true), std::vector<pid_t>{}) << "left behind";
    const auto &r = s.finish();
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_EQ(r.err, "fork: Resource temporarily unavailable\n") << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.ended_at.count(), 5.0) << "before the start signal is due";
}

TEST(Cpushare, RefusedFirstForkLeavesNoProcessBehind)
{
    SUITE_NEED(lacks_seccomp);
    runner::Options o;
    o.fork_errno = EAGAIN;
    check_refused_fork(o);
}

// A uid of its own with room for three processes: the program and two
// children; the third fork is refused.
TEST(Cpushare, RefusedThirdForkLeavesNoProcessBehind)
{
    SUITE_NEED(lacks_uid_switch);
    runner::Options o;
    o.uid = runner::spare_uid();
    o.rlimits = {{RLIMIT_NPROC, 3}};
    check_refused_fork(o);
}

} // namespace
