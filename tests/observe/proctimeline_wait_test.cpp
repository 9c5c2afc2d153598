// proctimeline over twinflood pinned to the first allowed processor, with
// the recorder elsewhere: two busy processes on one processor take turns,
// each running about as much as the other and waiting while the other runs;
// the processor column names that processor; the picture and the text have
// one processor row for each processor the job used. The test holds the
// locks of the first and the last processor, but other work (the recorders
// of tests that only sleep, other users) may still take a part of that
// processor: the two are compared with each other, not with fixed shares.
#include "picture.h"
#include "pinned.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::Recorded;
using recording::Row;

namespace
{

// The processors on which the samples show a process gaining time.
std::set<int> processors_used(const std::vector<Row> &rows)
{
    std::set<int> used;
    for (const auto &[pid, track] : recording::by_pid(rows)) {
        double before = 0;
        for (const Row &r : track) {
            if (r.cpu > before) {
                used.insert(r.processor);
            }
            before = r.cpu;
        }
    }
    return used;
}

// A row of the track at or after time t.
Row at(const std::vector<Row> &track, double t)
{
    for (const Row &r : track) {
        if (r.t >= t) {
            return r;
        }
    }
    return track.back();
}

// Two figures of the two processes: neither more than `factor` times the
// other.
::testing::AssertionResult alike(const std::vector<double> &two, double factor)
{
    if (two.size() == 2 && two[0] > 0 && two[1] > 0 && two[0] <= factor * two[1] &&
        two[1] <= factor * two[0]) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "not within a factor " << factor << ":";
    for (double x : two) {
        failure << " " << x;
    }
    return failure;
}

TEST(ProctimelineWaitLab, TwoBusyProcessesOnOneProcessorTakeTurns)
{
    const int cpu = runner::allowed_cpus().front();
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    // twinflood's lines go to /dev/null: a shell opens it, then becomes
    // the pinned lesson.
    std::string lesson;
    for (const auto &word : recording::lesson("twinflood")) {
        lesson += " '" + word + "'";
    }
    runner::Options o;
    o.argv = {runner::program("proctimeline"),
              "-t",
              "1.5",
              "-o",
              svg,
              "-c",
              dir / "samples.csv",
              "--",
              "/bin/sh",
              "-c",
              "exec taskset -c " + std::to_string(cpu) + lesson + " >/dev/null"};
    o.env = {"COLUMNS=100"};
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus(cpu, true));
    Recorded run;
    run.result = runner::run(o);
    recording::collect(run, dir / "samples.csv");
    ASSERT_TRUE(runner::exited_with(run.result, 130)) << run.describe();
    ASSERT_EQ(run.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(run.rows);
    ASSERT_EQ(tracks.size(), 2u) << run.describe();

    const std::string svg_text = runner::read_file(svg).value_or("");
    const auto svg_elements = picture::elements(svg_text);
    // The legend's swatches for running and for waiting: two different
    // fills, the ones the stretches are drawn with.
    const auto swatch = [&](const std::string &words) {
        std::smatch m;
        const std::regex entry(R"re(fill="([^"]+)"[^<]*/></g><text[^>]*>)re" + words + "</text>");
        return std::regex_search(svg_text, m, entry) ? m[1].str() : std::string();
    };
    const std::string running_fill = swatch("running");
    const std::string waiting_fill = swatch("waiting for a processor");
    ASSERT_FALSE(running_fill.empty() || waiting_fill.empty()) << "legend\n" << svg_text;
    EXPECT_NE(running_fill, waiting_fill);
    const auto text = picture::text(run.result.err);
    // Per process, in PID order: its shares of the time on the processor
    // and waiting for it, as sampled and as drawn.
    std::vector<double> running, waiting, drawn_running, drawn_waiting;
    std::vector<std::string> strips;
    double window_from = 0, window_to = 1e9;
    for (const auto &[pid, track] : tracks) {
        SCOPED_TRACE("twinflood " + std::to_string(pid));
        ASSERT_EQ(track.back().command, "twinflood") << run.describe();
        // From a moment after both started to a moment before SIGINT: on
        // the processor or waiting for it, never asleep (twinflood's output
        // goes to /dev/null, which never blocks). How much of that time the
        // kernel counts as either is not fixed: on a virtual machine, time
        // the host takes from the processor is neither.
        const Row from = at(track, 0.3), to = at(track, 1.4);
        const double span = to.t - from.t;
        ASSERT_GT(span, 0.8) << run.describe();
        EXPECT_GT(recording::share_in_state(track, 'R', from.t, to.t), 0.95) << run.describe();
        running.push_back((to.cpu - from.cpu) / span);
        waiting.push_back((to.wait - from.wait) / span);
        EXPECT_GT(running.back(), 0.03) << "hardly ran\n" << run.describe();
        for (const Row &r : track) {
            if (r.t >= 0.1 && r.state != 'Z') {
                ASSERT_EQ(r.processor, cpu) << r.t << " s\n" << run.describe();
            }
        }
        // The picture divides its runnable stretch into running and
        // waiting (compared below)...
        drawn_running.push_back(0);
        drawn_waiting.push_back(0);
        for (const auto &e : picture::of_class(svg_elements, "state", pid)) {
            if (e.at("data-state") == "R") {
                drawn_running.back() += e.number("data-running");
                drawn_waiting.back() += e.number("data-waiting");
            }
        }
        // ... and draws it in both colours.
        const auto at = svg_text.find("data-state=\"R\"",
                                      svg_text.find("data-pid=\"" + std::to_string(pid) + "\""));
        const std::string stretch =
            at == std::string::npos ? "" : svg_text.substr(at, svg_text.find("</g>", at) - at);
        EXPECT_NE(stretch.find("fill=\"" + running_fill + "\""), std::string::npos) << stretch;
        EXPECT_NE(stretch.find("fill=\"" + waiting_fill + "\""), std::string::npos) << stretch;
        // The text strip over the same time: running or waiting, each cell
        // the state of most of its time (compared below).
        const auto strip = text.strip_of(std::to_string(pid));
        ASSERT_TRUE(strip.has_value()) << run.result.err;
        strips.push_back(*strip);
        window_from = std::max(window_from, from.t);
        window_to = std::min(window_to, to.t);
    }
    // In the text, over the time both were runnable: each cell running or
    // waiting, and waiting shown. (Which of the two shows W in a cell is not
    // fixed: each cell is the state of most of its time, and the two share
    // the processor about equally; the kernel counts a wait only once it is
    // over, so a cell of one may carry a wait that was the other's turn.)
    std::string both;
    for (std::size_t column = 0; column < strips[0].size() && column < strips[1].size(); ++column) {
        if (text.time_of(column) >= window_from && text.time_of(column + 1) <= window_to) {
            const char a = strips[0][column], b = strips[1][column];
            both += std::string{a, b};
            EXPECT_TRUE((a == 'R' || a == 'W') && (b == 'R' || b == 'W'))
                << "column " << column << "\n"
                << strips[0] << "\n"
                << strips[1];
        }
    }
    EXPECT_NE(both.find('W'), std::string::npos) << strips[0] << "\n" << strips[1];
    // Equal weights on one processor: whatever else takes a part of it, the
    // two share the rest alike; and they take turns: never both on it at
    // once, and while one runs, the other waits, so each waits about as long
    // as the other runs (a little less may be counted: a wait shows once it
    // is over).
    ASSERT_EQ(running.size(), 2u);
    EXPECT_TRUE(alike(running, 1.5)) << "running, as sampled\n" << run.describe();
    EXPECT_LT(running[0] + running[1], 1.1) << "both ran at once\n" << run.describe();
    EXPECT_TRUE(alike(drawn_running, 1.5)) << "running, as drawn\n" << run.describe();
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t other = 1 - i;
        EXPECT_GT(waiting[i], 0.7 * running[other])
            << "process " << i << " waited " << waiting[i] << " while the other ran "
            << running[other] << "\n"
            << run.describe();
        EXPECT_GT(drawn_waiting[i], 0.7 * drawn_running[other])
            << "as drawn, process " << i << " waited " << drawn_waiting[i]
            << " s while the other ran " << drawn_running[other] << " s\n"
            << run.describe();
    }

    // One processor row for each processor used, in the picture and in the
    // text; on the pinned one, the two processes held it alike.
    const std::set<int> used = processors_used(run.rows);
    ASSERT_TRUE(used.contains(cpu)) << run.describe();
    std::set<int> drawn;
    for (const auto &e : picture::of_class(svg_elements, "processor")) {
        drawn.insert(e.processor);
    }
    EXPECT_EQ(drawn, used) << run.describe();
    for (int c : used) {
        EXPECT_TRUE(text.strip_of("cpu " + std::to_string(c)).has_value()) << "cpu " << c << "\n"
                                                                           << run.result.err;
    }
    std::vector<double> shares;
    for (const auto &e : picture::of_class(svg_elements, "held")) {
        if (e.processor == cpu && tracks.contains(static_cast<pid_t>(e.number("data-pid")))) {
            shares.push_back(e.number("data-share"));
        }
    }
    ASSERT_EQ(shares.size(), 2u) << run.describe();
    EXPECT_TRUE(alike(shares, 1.5)) << "shares of the processor\n" << run.describe();
}

} // namespace
