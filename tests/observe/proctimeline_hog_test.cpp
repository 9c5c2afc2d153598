// proctimeline over fifohog and a time-sharing rival, both pinned to the
// last allowed processor, with the recorder on another: FIFO 99 holds the
// processor until the alarm, and the rival waits for it nearly all the time.
#include "picture.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::Recorded;
using recording::Row;

namespace
{

TEST(ProctimelineHogLab, TimeSharingRivalWaitsWhileFifohogHoldsTheProcessor)
{
    SUITE_NEED(lacks_realtime);
    SUITE_NEED(lacks_second_cpu);
    const std::string cpu = std::to_string(runner::last_cpu());
    std::string hog;
    for (const auto &word : recording::lesson("fifohog")) {
        hog += " '" + word + "'";
    }
    // The shell starts the hog, then the rival (a loop without system
    // calls); when the hog's alarm ends it, the rival is stopped too, and
    // the shell exits with the hog's status.
    const std::string script = "taskset -c " + cpu + hog + " & h=$!; taskset -c " + cpu +
                               " /bin/sh -c 'while :; do :; done' & r=$!; wait $h; s=$?; "
                               "kill $r; wait $r; exit $s";
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    runner::Options o;
    o.argv = {runner::program("proctimeline"),
              "-q",
              "-o",
              svg,
              "-c",
              dir / "samples.csv",
              "--",
              "/bin/sh",
              "-c",
              script};
    o.timeout = 60s;
    recording::confine_recorder(o, recording::recorder_cpus(runner::last_cpu(), true));
    Recorded run;
    run.result = runner::run(o);
    recording::collect(run, dir / "samples.csv");
    ASSERT_TRUE(run.result.exited && run.result.exit_code == 142) << run.describe();
    ASSERT_EQ(run.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(run.rows);
    const std::vector<Row> *hog_track = nullptr, *rival = nullptr;
    for (const auto &[pid, track] : tracks) {
        if (track.front().ppid == run.command) {
            (track.back().command == "fifohog" ? hog_track : rival) = &track;
        }
    }
    ASSERT_TRUE(hog_track != nullptr && rival != nullptr) << run.describe();

    // Under FIFO 99 from a moment after exec to the end, which the alarm
    // brings after about 20 s.
    const auto fifo = std::find_if(hog_track->begin(), hog_track->end(),
                                   [](const Row &r) { return r.policy == "FIFO"; });
    ASSERT_NE(fifo, hog_track->end()) << run.describe();
    EXPECT_LT(fifo->t, 2.0) << run.describe();
    for (auto it = fifo; it != hog_track->end(); ++it) {
        ASSERT_EQ(it->policy, "FIFO") << it->t << " s\n" << run.describe();
        ASSERT_EQ(it->rtprio, 99) << it->t << " s\n" << run.describe();
    }
    const Row &last = hog_track->back();
    EXPECT_GT(last.t, 19.0) << run.describe();
    EXPECT_LT(last.t, 25.0) << run.describe();
    // Its processor full: processor time close to the time elapsed (the
    // kernel keeps back 5 % for the time-sharing rival, and the host of a
    // virtual machine may take some more from the guest).
    const double busy = (last.cpu - fifo->cpu) / (last.t - fifo->t);
    EXPECT_GT(busy, 0.8) << run.describe();
    EXPECT_LE(busy, 1.02) << run.describe();

    // The rival, a time-sharing process on the same processor, waits for it
    // at least 80 % of the time it wants it, from 1 s in to just before the
    // alarm.
    const auto at = [&](double t) {
        return *std::find_if(rival->begin(), rival->end(), [&](const Row &r) { return r.t >= t; });
    };
    const Row from = at(1.0), to = at(last.t - 0.5);
    EXPECT_EQ(to.policy, "OTHER") << run.describe();
    EXPECT_EQ(to.processor, runner::last_cpu()) << run.describe();
    const double waited = to.wait - from.wait, ran = to.cpu - from.cpu;
    EXPECT_GT(waited + ran, 0.8 * (to.t - from.t)) << "the rival wanted the processor\n"
                                                   << run.describe();
    EXPECT_GE(waited, 0.8 * (waited + ran)) << "ran " << ran << " s, waited " << waited << " s\n"
                                            << run.describe();

    // The picture's row of that processor: held by the hog, nearly all of it.
    const auto elements = picture::elements(runner::read_file(svg).value_or(""));
    const std::string hog_pid = std::to_string(hog_track->front().pid);
    const auto held = picture::of_class(elements, "held");
    const auto hog_held = std::find_if(held.begin(), held.end(), [&](const auto &e) {
        return e.processor == runner::last_cpu() && e.at("data-pid") == hog_pid;
    });
    ASSERT_NE(hog_held, held.end()) << run.describe();
    EXPECT_GT(hog_held->number("data-share"), 0.8) << run.describe();
}

} // namespace
