// fifohog: refused at once without real-time privilege; with it, pinned to
// one processor, FIFO 99 holds that processor, silent, until SIGALRM ends it
// after 20 s, even when started with SIGALRM ignored and blocked; recorded
// from another processor, a time-sharing rival waits all that time.
#include "picture.h"
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using recording::Recorded;
using recording::Row;

namespace
{

// User plus system time of a process, in clock ticks (/proc/<pid>/stat).
long cpu_ticks(pid_t pid)
{
    const auto stat = runner::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After "pid (comm) ": state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

TEST(Fifohog, RefusedAtOnceWithoutRealTimePrivilege)
{
    runner::Options o;
    o.argv = {runner::program("fifohog")};
    o.drop_rt_privilege = true;
    o.timeout = 30s;
    const auto r = runner::run(o);
    ASSERT_EQ(r.setup_error, "") << r.describe();
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_EQ(r.err, "SCHED_FIFO: Operation not permitted\n") << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.ended_at.count(), 5.0) << r.describe();
}

// What the recorder drew of the run: under FIFO 99 from a moment after
// exec to the alarm; the time-sharing rival on the same processor waiting
// for it at least 80 % of the time it wanted it; the processor's row in the
// picture held by the hog, nearly all of it.
void check_recording(const Recorded &run, pid_t hog, pid_t rival, int hog_cpu, double alarm_at,
                     const std::string &svg)
{
    const auto tracks = recording::by_pid(run.rows);
    ASSERT_TRUE(tracks.contains(hog) && tracks.contains(rival)) << run.describe();
    const auto &hog_track = tracks.at(hog);
    const auto fifo = std::find_if(hog_track.begin(), hog_track.end(),
                                   [](const Row &r) { return r.policy == "FIFO"; });
    ASSERT_NE(fifo, hog_track.end()) << run.describe();
    EXPECT_LT(fifo->t, 2.0) << run.describe();
    for (auto it = fifo; it != hog_track.end(); ++it) {
        ASSERT_EQ(it->policy, "FIFO") << it->t << " s\n" << run.describe();
        ASSERT_EQ(it->rtprio, 99) << it->t << " s\n" << run.describe();
    }
    const Row &last = hog_track.back();
    EXPECT_LE((last.cpu - fifo->cpu) / (last.t - fifo->t), 1.02) << run.describe();

    const auto at = [&](const std::vector<Row> &track, double t) {
        return *std::find_if(track.begin(), track.end(),
                             [&](const Row &r) { return r.t >= t || &r == &track.back(); });
    };
    const auto &rival_track = tracks.at(rival);
    const Row from = at(rival_track, 1.0), to = at(rival_track, alarm_at - 0.5);
    EXPECT_EQ(to.policy, "OTHER") << run.describe();
    EXPECT_EQ(to.processor, hog_cpu) << run.describe();
    const double waited = to.wait - from.wait, ran = to.cpu - from.cpu;
    EXPECT_GT(to.t - from.t, 10.0) << run.describe();
    EXPECT_GT(waited + ran, 0.8 * (to.t - from.t)) << "the rival wanted the processor\n"
                                                   << run.describe();
    EXPECT_GE(waited, 0.8 * (waited + ran)) << "ran " << ran << " s, waited " << waited << " s\n"
                                            << run.describe();
    // Of the processor's time, nearly all the hog's: the kernel keeps back
    // 5 % for time-sharing processes. (Measured against the rival, not the
    // clock: the host of a virtual machine may take much of the processor
    // from the guest, which neither process then gets.)
    const double hog_ran = at(hog_track, to.t).cpu - at(hog_track, from.t).cpu;
    EXPECT_GE(hog_ran, 0.9 * (hog_ran + ran))
        << "the hog ran " << hog_ran << " s, the rival " << ran << " s\n"
        << run.describe();

    const auto held =
        picture::of_class(picture::elements(runner::read_file(svg).value_or("")), "held");
    const auto hog_held = std::find_if(held.begin(), held.end(), [&](const auto &e) {
        return e.processor == hog_cpu && e.at("data-pid") == std::to_string(hog);
    });
    ASSERT_NE(hog_held, held.end()) << run.describe();
    EXPECT_GT(hog_held->number("data-share"), 0.8) << run.describe();
}

// fifohog and a time-sharing rival pinned to the last processor, the test
// and the recorder (attached to both with -p) on the others. One run,
// started with SIGALRM ignored and blocked: the program restores the default
// action and unblocks it, so this run proves the plain case too. FIFO 99
// holds the processor, silent, until SIGALRM ends it after 20 s; the rival
// gets no more than the slack that real-time throttling leaves.
TEST(FifohogLab, HoldsOneProcessorAtFifo99UntilTheAlarm)
{
    SUITE_NEED(lacks_realtime);
    SUITE_NEED(lacks_second_cpu); // to watch from
    const int hog_cpu = runner::last_cpu();
    cpu_set_t saved, others;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    others = saved;
    CPU_CLR(hog_cpu, &others);
    ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);
    struct Restore {
        cpu_set_t set;
        ~Restore()
        {
            (void)sched_setaffinity(0, sizeof set, &set);
        }
    } restore{saved};

    // A time-sharing process that wants the same processor all the time: a
    // shell loop with no output, pinned there before the hog starts.
    runner::Options busy;
    busy.argv = {"/bin/sh", "-c", "while :; do :; done"};
    busy.cpu = hog_cpu;
    busy.timeout = 60s;
    runner::Session rival(busy);
    ASSERT_EQ(rival.result().setup_error, "");

    runner::Options o;
    o.argv = {runner::program("fifohog")};
    o.cpu = hog_cpu;
    o.timeout = 45s;
    o.ignore_signals = {SIGALRM};
    o.block_signals = {SIGALRM};
    runner::Session s(o);
    ASSERT_EQ(s.result().setup_error, "");
    const pid_t pid = s.pid();

    runner::TempDir dir;
    const std::string svg = dir / "picture.svg", csv = dir / "samples.csv";
    runner::Options watch = recording::attacher_options({"-q", "-o", svg}, csv, {pid, rival.pid()},
                                                        recording::recorder_cpus(hog_cpu, true));
    watch.timeout = 60s;
    runner::Session recorder(watch);

    // Seen from outside while it runs: FIFO at 99, running, and keeping its
    // processor against the time-sharing rival.
    ASSERT_TRUE(runner::poll_until([&] { return runner::policy_of(pid) == SCHED_FIFO; }, 10s))
        << s.result().describe();
    sched_param param{};
    EXPECT_EQ(sched_getparam(pid, &param), 0);
    EXPECT_EQ(param.sched_priority, 99);
    runner::Options ps_options;
    ps_options.argv = {"/usr/bin/ps", "-o", "cls=,rtprio=", "-p", std::to_string(pid)};
    const auto ps = runner::run(ps_options);
    EXPECT_EQ(ps.out, " FF     99\n") << ps.describe();
    EXPECT_EQ(runner::process_state(pid), 'R');
    // Shares of the processor, not of wall-clock time: on a virtual machine
    // the host may take time from both alike.
    const long hog_before = cpu_ticks(pid);
    const long rival_before = cpu_ticks(rival.pid());
    EXPECT_FALSE(s.wait_until([](const runner::Result &r) { return r.ended_at.count() > 0; }, 2s));
    const long hog = cpu_ticks(pid) - hog_before;
    const long other = cpu_ticks(rival.pid()) - rival_before;
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GT(static_cast<double>(hog) * tick, 0.2) << "the hog hardly ran in 2 s";
    EXPECT_GT(static_cast<double>(hog), 0.85 * static_cast<double>(hog + other))
        << "hog " << static_cast<double>(hog) * tick << " s, time-sharing rival "
        << static_cast<double>(other) * tick << " s";

    const auto &r = s.finish();
    EXPECT_FALSE(r.timed_out) << r.describe();
    EXPECT_TRUE(runner::killed_by(r, SIGALRM));
    EXPECT_GT(r.ended_at.count(), 19.5) << r.describe();
    EXPECT_LT(r.ended_at.count(), 30.0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // The rival has made its point: its end also ends the watching.
    rival.signal_group(SIGKILL);
    rival.finish();
    Recorded run;
    run.result = recorder.finish();
    recording::collect(run, csv);
    EXPECT_TRUE(runner::exited_with(run.result, 0));
    ASSERT_EQ(run.problems, std::vector<std::string>{});
    check_recording(run, pid, rival.pid(), hog_cpu, r.ended_at.count(), svg);
}

} // namespace
