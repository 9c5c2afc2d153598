// proctimeline's command line and outputs: the exit status, output files
// that cannot be written, and the samples, picture and text of one run.
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::Recorded;
using recording::Row;
using recording::last_time_not_in;
using recording::record;

namespace
{

const std::string recorder = runner::program("proctimeline");

// The exit status: the command's as a shell reports it, 2 for a bad command
// line, 127 and 126 for a command not found or not executable.
TEST(Proctimeline, ExitStatus)
{
    runner::TempDir dir;
    const std::string plain = dir / "plain.txt";
    std::ofstream(plain) << "echo never\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // exactly, unless usage
        bool usage;      // a usage text on standard error
    };
    const Case cases[] = {
        {{"-q", "--", "/bin/sh", "-c", "exit 3"}, 3, "", false},
        {{"-q", "/bin/sh", "-c", "kill -TERM $$"}, 143, "", false},
        {{}, 2, "", true},
        {{"-q"}, 2, "", true},
        {{"-x", "/bin/true"}, 2, "", true},
        {{"-i", "0", "/bin/true"}, 2, "", true},
        {{"-i", "ten", "/bin/true"}, 2, "", true},
        {{"-t", "-1", "/bin/true"}, 2, "", true},
        {{"-o"}, 2, "", true},
        {{"-q", "no-such-command-here"},
         127,
         "proctimeline: no-such-command-here: No such file or directory\n",
         false},
        {{"-q", plain}, 126, "proctimeline: " + plain + ": Permission denied\n", false},
    };
    for (const Case &c : cases) {
        runner::Options o;
        o.argv = {recorder};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        recording::confine_recorder(o, recording::recorder_cpus());
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(r.exited && r.exit_code == c.status) << r.describe();
        if (c.usage) {
            EXPECT_NE(r.err.find("usage: proctimeline"), std::string::npos) << r.describe();
            EXPECT_NE(r.err.find("less than one interval"), std::string::npos) << r.describe();
        } else {
            EXPECT_EQ(r.err, c.err) << r.describe();
        }
        EXPECT_EQ(r.out, "") << r.describe();
    }
}

// An output file that cannot be written is reported before the command is
// started, and the command is not started.
TEST(Proctimeline, UnwritableOutputStopsBeforeTheCommand)
{
    runner::TempDir dir;
    const std::string marker = dir / "started";
    struct Case {
        const char *option;
        std::string path;
        const char *reason;
    };
    const Case cases[] = {{"-o", dir / "missing/picture.svg", "No such file or directory"},
                          {"-c", dir / "missing/samples.csv", "No such file or directory"},
                          {"-c", dir.path(), "Is a directory"}};
    for (const Case &c : cases) {
        runner::Options o;
        o.argv = {recorder, "-q",      c.option, c.path,
                  "--",     "/bin/sh", "-c",     "echo > '" + marker + "'"};
        recording::confine_recorder(o, recording::recorder_cpus());
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << r.describe();
        EXPECT_EQ(r.err, "proctimeline: " + c.path + ": " + c.reason + "\n") << r.describe();
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command was started";
    }
}

// The CSV has its header and one row per look and process; the picture is
// XML with one row per process; the text timeline fits the width and has a
// row per process.
TEST(Proctimeline, SamplesPictureAndTextHaveOneRowPerProcess)
{
    runner::TempDir dir;
    runner::Options o;
    o.env = {"COLUMNS=72"};
    const std::string svg = dir / "picture.svg";
    const auto rec =
        record(dir, {"-i", "20", "-o", svg}, {"/bin/sh", "-c", "sleep 0.5 & sleep 1.5; wait"}, o);
    ASSERT_TRUE(rec.result.exited && rec.result.exit_code == 0) << rec.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);
    ASSERT_EQ(tracks.size(), 3u) << rec.describe();

    // Every look in time order; each process in every look from its first
    // to its last, once.
    std::vector<double> looks;
    for (const Row &r : rec.rows) {
        ASSERT_TRUE(looks.empty() || r.t >= looks.back()) << "rows out of time order";
        if (looks.empty() || r.t > looks.back()) {
            looks.push_back(r.t);
        }
    }
    ASSERT_GT(looks.size(), 20u) << rec.describe();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < looks.size(); ++i) {
        gaps.push_back(looks[i] - looks[i - 1]);
    }
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 0.020, 0.008) << "the median interval";
    for (const auto &[pid, track] : tracks) {
        const auto first = std::find(looks.begin(), looks.end(), track.front().t);
        ASSERT_NE(first, looks.end());
        for (std::size_t i = 0; i < track.size(); ++i) {
            ASSERT_LT(first + static_cast<long>(i), looks.end());
            EXPECT_EQ(track[i].t, *(first + static_cast<long>(i)))
                << pid << " missing from a look or twice in one\n"
                << rec.describe();
            EXPECT_GE(track[i].cpu, i > 0 ? track[i - 1].cpu : 0.0) << "processor time went back";
            EXPECT_NE(std::string("RSDZTtIX").find(track[i].state), std::string::npos);
            EXPECT_EQ(track[i].policy, "OTHER");
            EXPECT_EQ(track[i].pgid, rec.command);
        }
    }
    // The two sleeps, children of the shell, end about when they should.
    for (const double seconds : {0.5, 1.5}) {
        int found = 0;
        for (const auto &[pid, track] : tracks) {
            const double end = last_time_not_in(track, 'Z');
            found += track.back().command == "sleep" && track.front().ppid == rec.command &&
                             end > seconds - 0.1 && end < seconds + 0.5
                         ? 1
                         : 0;
        }
        EXPECT_EQ(found, 1) << "sleep " << seconds << "\n" << rec.describe();
    }

    // Text: no line wider than $COLUMNS (standard error is not a terminal);
    // each process starts one timeline row and one processor-time row.
    for (const auto &line : rec.result.err_lines) {
        // Columns, not bytes: an arrow or a dot may take several bytes.
        const auto columns = std::count_if(line.text.begin(), line.text.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        EXPECT_LE(columns, 72) << line.text;
    }
    for (const auto &[pid, track] : tracks) {
        int rows = 0;
        for (const auto &line : rec.result.err_lines) {
            std::istringstream words(line.text);
            std::string first;
            rows += words >> first && first == std::to_string(pid) ? 1 : 0;
        }
        EXPECT_EQ(rows, 2) << pid << "\n" << rec.result.err;
    }

    // Picture: well-formed XML, one row per process.
    const auto picture = runner::read_file(svg);
    ASSERT_TRUE(picture.has_value()) << svg;
    EXPECT_NE(picture->find("<svg"), std::string::npos);
    for (const auto &[pid, track] : tracks) {
        EXPECT_NE(picture->find("class=\"process\" data-pid=\"" + std::to_string(pid) + "\""),
                  std::string::npos)
            << pid;
    }
    const std::string xmllint = runner::tool("xmllint");
    if (xmllint.empty()) {
        GTEST_SKIP() << "xmllint is not installed: the picture was not parsed";
    }
    const auto parsed = runner::run({xmllint, "--noout", svg});
    EXPECT_TRUE(parsed.exited && parsed.exit_code == 0) << parsed.describe();
    const auto count =
        runner::run({xmllint, "--xpath", "count(//*[local-name()='g'][@class='process'])", svg});
    EXPECT_EQ(count.out, std::to_string(tracks.size()) + "\n") << count.describe();
}

} // namespace
