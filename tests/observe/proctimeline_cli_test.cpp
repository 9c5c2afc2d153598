// proctimeline's command line and outputs: the exit status and how the
// ending is told, --version, output files that cannot be written, processes
// that cannot be watched, and the samples, picture, text and trace of one
// run.
#include "recording.h"
#include "runner.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SUITE_VERSION
#error "SUITE_VERSION must give the suite's version"
#endif

using namespace std::chrono_literals;
using recording::last_time_not_in;
using recording::record;
using recording::Recorded;
using recording::Row;

namespace
{

const std::string recorder = runner::program("proctimeline");

// The exit status: the command's as a shell reports it, 2 for a bad command
// line (a list of PIDs that is not one among them), 127 and 126 for a
// command not found or not executable.
TEST(Proctimeline, ExitStatus)
{
    runner::TempDir dir;
    const std::string plain = dir / "plain.txt";
    std::ofstream(plain) << "echo never\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;       // exactly, unless usage
        bool usage;            // a usage text on standard error
        std::string said = ""; // with a usage text: the complaint before it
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
        {{"--trace"}, 2, "", true, "--trace needs a value"},
        {{"--version=1"}, 2, "", true, "--version takes no value"},
        {{"-p"}, 2, "", true, "-p needs a value"},
        {{"-p", ""}, 2, "", true, "-p: not a list of process IDs"},
        {{"-p", "1,,2"}, 2, "", true, "-p: not a list of process IDs separated by commas: 1,,2"},
        {{"-p", "1,two"}, 2, "", true, "-p: not a list of process IDs"},
        {{"-p", "0"}, 2, "", true, "-p: not a process ID (PIDs start at 1): 0"},
        {{"-p", "-4"}, 2, "", true, "-p: not a process ID (PIDs start at 1): -4"},
        {{"-p", "1", "/bin/true"},
         2,
         "",
         true,
         "-p watches running processes: no command goes with it: /bin/true"},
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
        EXPECT_TRUE(runner::exited_with(r, c.status));
        if (c.usage) {
            EXPECT_NE(r.err.find("usage: proctimeline"), std::string::npos) << r.describe();
            EXPECT_NE(r.err.find("less than one interval"), std::string::npos) << r.describe();
            const std::string complaint = r.err.substr(0, r.err.find('\n'));
            EXPECT_NE(complaint.find("proctimeline: " + c.said), std::string::npos) << r.describe();
        } else {
            EXPECT_EQ(r.err, c.err) << r.describe();
        }
        EXPECT_EQ(r.out, "") << r.describe();
    }
}

// How the command ended is told from its wait status, not from the status a
// shell would report: a command that exits with 130 itself exited, one
// killed by SIGINT was ended by it, though the recorder's status is 130 for
// both. The text and the picture say the same.
TEST(Proctimeline, TellsAnExitFromAnEndingSignal)
{
    struct Case {
        std::string script;
        std::string told; // what the summary line starts with
    };
    const Case cases[] = {{"exit 130", "exit 130 after "},
                          {"kill -INT $$", "ended by SIGINT (130) after "}};
    runner::TempDir dir;
    for (const Case &c : cases) {
        const std::string svg = dir / "picture.svg";
        runner::Options o;
        o.argv = {recorder, "-o", svg, "--", "/bin/sh", "-c", c.script};
        recording::confine_recorder(o, recording::recorder_cpus());
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 130));
        ASSERT_GE(r.err_lines.size(), 2u) << r.describe();
        EXPECT_EQ(r.err_lines[1].text.rfind(c.told, 0), 0u) << r.describe();
        const std::string picture = runner::read_file(svg).value_or("");
        EXPECT_NE(picture.find(">" + c.told), std::string::npos) << picture;
        // An exit is not told as a signal anywhere.
        if (c.script.rfind("exit", 0) == 0) {
            EXPECT_EQ(r.err.find("SIGINT"), std::string::npos) << r.describe();
            EXPECT_EQ(picture.find("SIGINT"), std::string::npos) << picture;
        }
    }
}

// --version, wherever it comes among the options, prints the name and the
// suite's version on the first line (then at most a copyright line), exits
// with 0 and starts nothing; --help lists it.
TEST(Proctimeline, VersionNamesTheSuitesVersionAndStartsNothing)
{
    ASSERT_TRUE(std::regex_match(SUITE_VERSION, std::regex(R"([0-9]+(\.[0-9]+)+)")))
        << "the suite's version: \"" SUITE_VERSION "\"";
    runner::TempDir dir;
    const std::string marker = dir / "started";
    const std::string marking = "echo > '" + marker + "'";
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"--version", "--", "/bin/sh", "-c", marking},
        {"-q", "-o", dir / "p.svg", "--version", "-c", dir / "p.csv", "/bin/sh", "-c", marking},
        {"-p", "1", "--version"},
    };
    for (const auto &args : cases) {
        runner::Options o;
        o.argv = {recorder};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        recording::confine_recorder(o, recording::recorder_cpus());
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 0));
        ASSERT_FALSE(r.out_lines.empty()) << r.describe();
        EXPECT_EQ(r.out_lines[0].text, "proctimeline (proclab) " SUITE_VERSION) << r.describe();
        EXPECT_LE(r.out_lines.size(), 2u) << r.describe();
        EXPECT_EQ(r.err, "") << r.describe();
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command was started";
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an output file was made";
    }
    runner::Options o;
    o.argv = {recorder, "--help"};
    const auto help = runner::run(o);
    EXPECT_TRUE(runner::exited_with(help, 0));
    EXPECT_TRUE(std::regex_search(help.out, std::regex("\n  --version +[a-z]"))) << help.describe();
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
        EXPECT_TRUE(runner::exited_with(r, 1));
        EXPECT_EQ(r.err, "proctimeline: " + c.path + ": " + c.reason + "\n") << r.describe();
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the command was started";
    }
}

// A process that cannot be watched (gone, a thread), and a live view with
// no terminal, are reported with status 1 before anything is written: no
// output file is made.
TEST(Proctimeline, UnwatchableProcessOrNoTerminalStopsBeforeAnythingIsWritten)
{
    // A PID just given back: a child that ended and was reaped.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // A thread of this test process, asleep until the test is over.
    std::atomic<pid_t> thread_id{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        while (!done) {
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(runner::poll_until([&] { return thread_id != 0; }, 5s));
    const std::string me = std::to_string(getpid());
    const std::string setsid = runner::tool("setsid");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {{"-p", std::to_string(gone)}, "-p " + std::to_string(gone) + ": no such process"},
        {{"-p", me + "," + std::to_string(gone)},
         "-p " + std::to_string(gone) + ": no such process"},
        {{"-p", std::to_string(thread_id)},
         "-p " + std::to_string(thread_id) + ": a thread of process " + me + ", not a process"},
    };
    runner::TempDir dir;
    for (const Case &c : cases) {
        runner::Options o;
        o.argv = {recorder, "-o", dir / "p.svg", "-c", dir / "p.csv", "--trace", dir / "p.json"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        recording::confine_recorder(o, recording::recorder_cpus());
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 1));
        EXPECT_EQ(r.err, "proctimeline: " + c.err + "\n") << r.describe();
        EXPECT_EQ(r.out, "") << r.describe();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an output file was made";
    }
    done = true;
    sleeper.join();
    // Out of any session's terminal, --live has nothing to draw on.
    if (setsid.empty()) {
        GTEST_SKIP() << "setsid (util-linux) is not installed: --live without a terminal not tried";
    }
    runner::Options o;
    o.argv = {setsid, "--wait", recorder, "--live", "-o", dir / "p.svg", "-p", me};
    recording::confine_recorder(o, recording::recorder_cpus());
    const auto r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 1));
    EXPECT_EQ(r.err, "proctimeline: --live: no terminal to draw on (/dev/tty: No such device or "
                     "address)\n")
        << r.describe();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an output file was made";
}

#ifdef SUITE_HAVE_JSON
// The trace of a recording, read back: it keeps the rules of the format, and
// each process has its name, slices of its states from its first sample (or
// its first record, before it) to its end (no gap, no overlap), a counter of its processor time and
// waiting at its first and last samples as the CSV gives them, and its end.
void check_trace(const std::string &path, const recording::Recorded &rec)
{
    const auto t = trace::read(runner::read_file(path).value_or(""));
    EXPECT_EQ(t.problems, std::vector<std::string>{}) << path;
    const auto tracks = recording::by_pid(rec.rows);
    EXPECT_EQ(t.process_names.size(), tracks.size());
    for (const auto &[pid, track] : tracks) {
        SCOPED_TRACE(std::to_string(pid) + " " + track.back().command);
        EXPECT_EQ(t.process_names.count(pid) ? t.process_names.at(pid) : "",
                  std::to_string(pid) + " " + track.back().command);
        const auto &slices = t.slices.count(pid) ? t.slices.at(pid) : std::vector<trace::Slice>{};
        ASSERT_FALSE(slices.empty());
        // From its first look on; where the kernel's records were allowed,
        // from its fork or first switch, which may come before that look.
        EXPECT_LE(slices.front().from, track.front().t + 1e-5);
        EXPECT_GE(slices.front().from, 0.0);
        for (std::size_t i = 1; i < slices.size(); ++i) {
            EXPECT_NEAR(slices[i].from, slices[i - 1].to, 1e-5)
                << "a gap before " << slices[i].name;
        }
        const auto ends = t.of("i", pid);
        ASSERT_FALSE(ends.empty());
        const std::string end = ends.back().value("name", "");
        EXPECT_TRUE(end == "reaped" || end == "ended") << end;
        EXPECT_NEAR(slices.back().to, ends.back()["ts"].get<double>() / 1e6, 1e-5);
        EXPECT_GT(slices.back().to, track.back().t - 1e-5);
        // The sleeps sleep, and say so.
        if (track.back().command == "sleep") {
            double asleep = 0;
            for (const auto &s : slices) {
                asleep += s.name == "sleeping" ? s.to - s.from : 0;
            }
            EXPECT_GT(asleep, 0.8 * (slices.back().to - slices.front().from));
        }
        const auto counters = t.of("C", pid);
        ASSERT_GE(counters.size(), 2u);
        for (const auto &[c, row] : {std::pair{counters.front(), track.front()},
                                     std::pair{counters.back(), track.back()}}) {
            EXPECT_NEAR(c["ts"].get<double>() / 1e6, row.t, 1e-5);
            EXPECT_NEAR(c["args"]["running"].get<double>() / 1e3, row.cpu, 2e-6) << c.dump();
            EXPECT_NEAR(c["args"]["waiting"].get<double>() / 1e3, row.wait, 2e-6) << c.dump();
        }
    }
}
#endif

// Names are written in the trace as JSON strings, readable whatever they
// hold: a process's name with a quote and a backslash (control characters
// and other bytes come from libproc2 as '.' and '?'), and the command line
// with a tab and a byte that is not UTF-8 (read as Latin-1).
TEST(Proctimeline, TraceKeepsAnyName)
{
#ifndef SUITE_HAVE_JSON
    GTEST_SKIP() << "nlohmann-json3-dev is not installed: the trace cannot be read back";
#else
    runner::TempDir dir;
    const std::string path = dir / "a\"b\\c\td\xff";
    std::filesystem::create_symlink("/bin/sleep", path);
    const auto rec = record(dir, {"-q", "--trace", dir / "trace.json"}, {path, "0.2"});
    ASSERT_TRUE(runner::exited_with(rec.result, 0));
    const auto t = trace::read(runner::read_file(dir / "trace.json").value_or(""));
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    ASSERT_EQ(t.process_names.size(), 1u);
    EXPECT_EQ(t.process_names.begin()->second.rfind(std::to_string(rec.command) + " a\"b\\c", 0),
              0u)
        << t.process_names.begin()->second;
    EXPECT_EQ(t.other.value("command", ""), dir / "a\"b\\c\td\u00ff 0.2");
#endif
}

// The CSV has its header and one row per look and process; the picture is
// XML with one row per process; the text timeline fits the width and has a
// row per process; the trace keeps the trace event format.
TEST(Proctimeline, SamplesPictureTextAndTraceHaveOneRowPerProcess)
{
    runner::TempDir dir;
    runner::Options o;
    o.env = {"COLUMNS=72"};
    const std::string svg = dir / "picture.svg";
    const std::string json = dir / "trace.json";
    const auto rec = record(dir, {"-i", "20", "-o", svg, "--trace", json},
                            {"/bin/sh", "-c", "sleep 0.5 & sleep 1.5; wait"}, o);
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << rec.describe();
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

#ifdef SUITE_HAVE_JSON
    check_trace(json, rec);
#else
    const std::string no_json = "nlohmann-json3-dev is not installed: the trace was not read back";
#endif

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
    EXPECT_TRUE(runner::exited_with(parsed, 0));
    const auto count =
        runner::run({xmllint, "--xpath", "count(//*[local-name()='g'][@class='process'])", svg});
    EXPECT_EQ(count.out, std::to_string(tracks.size()) + "\n") << count.describe();
#ifndef SUITE_HAVE_JSON
    GTEST_SKIP() << no_json;
#endif
}

} // namespace
