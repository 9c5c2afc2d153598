// proctimeline over twinflood pinned to the first allowed processor, with
// the recorder elsewhere: two busy processes on one processor each run
// about half the time and wait for it the other half; the processor column
// names that processor; the picture and the text have one processor row for
// each processor the job used. The test has the processor to itself: it
// holds the locks of the first and the last processor.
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
    for (const auto &[pid, track] : tracks) {
        SCOPED_TRACE("twinflood " + std::to_string(pid));
        ASSERT_EQ(track.back().command, "twinflood") << run.describe();
        // From a moment after both started to a moment before SIGINT: half
        // on the processor, half waiting for it, and nothing else.
        const Row from = at(track, 0.3), to = at(track, 1.4);
        const double span = to.t - from.t;
        ASSERT_GT(span, 0.8) << run.describe();
        const double running = (to.cpu - from.cpu) / span, waiting = (to.wait - from.wait) / span;
        EXPECT_GT(running, 0.3) << run.describe();
        EXPECT_LT(running, 0.7) << run.describe();
        EXPECT_GT(waiting, 0.3) << run.describe();
        EXPECT_LT(waiting, 0.7) << run.describe();
        EXPECT_GT(running + waiting, 0.8) << run.describe();
        for (const Row &r : track) {
            if (r.t >= 0.1 && r.state != 'Z') {
                ASSERT_EQ(r.processor, cpu) << r.t << " s\n" << run.describe();
            }
        }
        // The picture divides its runnable stretch alike; the text strip
        // shows both letters.
        double drawn_running = 0, drawn_waiting = 0;
        for (const auto &e : picture::of_class(svg_elements, "state", pid)) {
            if (e.at("data-state") == "R") {
                drawn_running += e.number("data-running");
                drawn_waiting += e.number("data-waiting");
            }
        }
        EXPECT_GT(drawn_running, 0.3 * (drawn_running + drawn_waiting)) << run.describe();
        EXPECT_GT(drawn_waiting, 0.3 * (drawn_running + drawn_waiting)) << run.describe();
        // ... and draws it in both colours.
        const auto at = svg_text.find("data-state=\"R\"", svg_text.find("data-pid=\"" +
                                                                        std::to_string(pid) + "\""));
        const std::string stretch =
            at == std::string::npos ? "" : svg_text.substr(at, svg_text.find("</g>", at) - at);
        EXPECT_NE(stretch.find("fill=\"" + running_fill + "\""), std::string::npos) << stretch;
        EXPECT_NE(stretch.find("fill=\"" + waiting_fill + "\""), std::string::npos) << stretch;
        const auto strip = text.strip_of(std::to_string(pid));
        ASSERT_TRUE(strip.has_value()) << run.result.err;
        EXPECT_NE(strip->find('R'), std::string::npos) << *strip;
        EXPECT_NE(strip->find('W'), std::string::npos) << *strip;
    }

    // One processor row for each processor used, in the picture and in the
    // text; on the pinned one, the two processes alike, most of the time
    // until SIGINT (a shell and a zombie may stay a moment longer).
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
    const double until_sigint = 1.5 / text.end;
    EXPECT_GT(shares[0] + shares[1], 0.8 * until_sigint) << run.describe();
    EXPECT_NEAR(shares[0], shares[1], 0.1 * until_sigint) << run.describe();
}

} // namespace
