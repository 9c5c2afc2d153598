// proctimeline as a pass-through for the command's output: what a lesson
// prints through the recorder is byte for byte what it prints bare, on a
// terminal and on pipes, with the same buffering; each line is recorded
// with its arrival time (--lines), a flood of lines keeps the recorder's
// memory bounded, and the terminal is given back as it was, also after
// Ctrl-C and a hang-up, which reaches the lesson.
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{

const std::string recorder = runner::program("proctimeline");

// One row of the --lines CSV: the line unescaped back to its bytes.
struct LineRow {
    double t = 0;
    std::string stream;
    std::string line;
};

// The rows of a --lines CSV, and its total; every problem found goes to
// `problems`.
struct LinesCsv {
    std::vector<LineRow> rows;
    long long total = -1;
    double end = -1;
    std::vector<std::string> problems;
};

// The quoted field at `i` in `text`, unescaped (\xNN, \\); `i` moves past it.
std::string unquote(const std::string &text, std::size_t &i, std::vector<std::string> &problems)
{
    std::string bytes;
    if (i >= text.size() || text[i] != '"') {
        problems.push_back("a line that is not quoted at " + std::to_string(i));
        return bytes;
    }
    for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                bytes += '"';
                ++i;
                continue;
            }
            ++i;
            return bytes;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            problems.push_back("a control character left in a line");
        }
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += c;
        }
    }
    problems.push_back("a quoted line without its end");
    return bytes;
}

LinesCsv parse_lines(const std::string &text)
{
    LinesCsv csv;
    const std::string header = "time,stream,line\n";
    if (text.compare(0, header.size(), header) != 0) {
        csv.problems.push_back("header is not \"time,stream,line\"");
        return csv;
    }
    std::size_t i = header.size();
    while (i < text.size()) {
        const std::size_t comma1 = text.find(',', i);
        const std::size_t comma2 = text.find(',', comma1 + 1);
        if (comma1 == std::string::npos || comma2 == std::string::npos) {
            csv.problems.push_back("a row without its fields: " + text.substr(i, 80));
            return csv;
        }
        LineRow row;
        row.t = std::stod(text.substr(i, comma1 - i));
        row.stream = text.substr(comma1 + 1, comma2 - comma1 - 1);
        i = comma2 + 1;
        if (row.stream == "total") {
            const std::size_t end = text.find('\n', i);
            csv.total = std::stoll(text.substr(i, end - i));
            csv.end = row.t;
            if (end + 1 != text.size()) {
                csv.problems.push_back("rows after the total");
            }
            return csv;
        }
        row.line = unquote(text, i, csv.problems);
        if (i >= text.size() || text[i] != '\n') {
            csv.problems.push_back("a row that does not end after its line");
            return csv;
        }
        ++i;
        csv.rows.push_back(row);
    }
    csv.problems.push_back("no total at the end");
    return csv;
}

LinesCsv read_lines(const std::string &path)
{
    const auto text = runner::read_file(path);
    if (!text) {
        LinesCsv csv;
        csv.problems.push_back(path + " was not written");
        return csv;
    }
    return parse_lines(*text);
}

// Lines of `text` as the recorder records them: a last piece without its
// line end is a line too.
std::vector<std::string> lines_of(const std::string &text)
{
    return runner::split_lines(text);
}

std::vector<std::string> rows_of(const LinesCsv &csv, const std::string &stream)
{
    std::vector<std::string> lines;
    for (const LineRow &r : csv.rows) {
        if (r.stream == stream) {
            lines.push_back(r.line);
        }
    }
    return lines;
}

// proctimeline -q --lines CSV -- COMMAND, with the options of `bare`.
runner::Options through(runner::Options bare, const std::string &csv)
{
    std::vector<std::string> argv = {recorder, "-q", "--lines", csv, "--"};
    argv.insert(argv.end(), bare.argv.begin(), bare.argv.end());
    bare.argv = argv;
    recording::confine_recorder(bare, recording::recorder_cpus());
    return bare;
}

struct Lesson {
    const char *name;
    std::string input;
    bool one_folder = false; // both runs in the same folder (dirlist lists it)
};

std::string label(const Lesson &l, bool terminal)
{
    return std::string(l.name) + (terminal ? " on a terminal" : " on pipes");
}

// Every lesson whose output is the same from run to run, bare and through
// the recorder, on a terminal and on pipes: the same bytes on each stream,
// the same status, and the lines recorded in order with times that do not
// go back. Each run has a fresh folder of its own (gradebook writes its
// record there), but dirlist's two runs list the same one. (The lessons
// whose processes print side by side are left out: their order on a
// terminal is the scheduler's.)
TEST(ProctimelineCapture, LessonOutputPassesUnchangedAndIsRecorded)
{
    const std::vector<Lesson> lessons = {
        {"greet", "", false},    {"greetstatic", "", false},
        {"memgrain", "", false}, {"policyrange", "", false},
        {"dirlist", "", true},   {"gradebook", "alice 12\nbob -5\nchloe 2147483647\nde 0\n", false},
    };
    for (const Lesson &lesson : lessons) {
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(label(lesson, terminal));
            runner::TempDir bare_dir, through_dir, out;
            runner::Options o;
            o.argv = recording::lesson(lesson.name);
            o.input = lesson.input;
            o.terminal = terminal;
            o.cwd = bare_dir.path();
            const runner::Result bare = runner::run(o);
            o.cwd = lesson.one_folder ? bare_dir.path() : through_dir.path();
            const std::string csv_path = out / "lines.csv";
            const runner::Result recorded = runner::run(through(o, csv_path));
            const auto same = [&](const std::string &text) {
                // gradebook prints the folder it writes in.
                std::string s = text;
                for (std::size_t at; (at = s.find(through_dir.path())) != std::string::npos;) {
                    s.replace(at, through_dir.path().size(), bare_dir.path());
                }
                return s;
            };
            ASSERT_FALSE(bare.out.empty() && bare.err.empty()) << bare.describe();
            EXPECT_EQ(same(recorded.out), same(bare.out)) << bare.describe() << "\n"
                                                          << recorded.describe();
            EXPECT_EQ(same(recorded.err), same(bare.err)) << bare.describe() << "\n"
                                                          << recorded.describe();
            EXPECT_EQ(recorded.exited, bare.exited);
            EXPECT_EQ(recorded.exit_code, bare.exit_code) << recorded.describe();

            const LinesCsv csv = read_lines(csv_path);
            EXPECT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
            if (terminal) {
                EXPECT_EQ(rows_of(csv, "terminal"), lines_of(recorded.out));
            } else {
                EXPECT_EQ(rows_of(csv, "stdout"), lines_of(recorded.out));
                EXPECT_EQ(rows_of(csv, "stderr"), lines_of(recorded.err));
            }
            EXPECT_EQ(csv.total, static_cast<long long>(csv.rows.size()));
            for (std::size_t i = 1; i < csv.rows.size(); ++i) {
                EXPECT_LE(csv.rows[i - 1].t, csv.rows[i].t) << "row " << i;
            }
            for (const LineRow &r : csv.rows) {
                EXPECT_GE(r.t, 0.0);
                EXPECT_LE(r.t, csv.end);
            }
        }
    }
}

// Bytes that are not UTF-8, escape sequences, a carriage return, and a last
// line without its line end pass unchanged; the CSV shows them escaped and
// gives them back as they were.
TEST(ProctimelineCapture, AnyBytesPassUnchanged)
{
    const std::string printed = "\xff\xfe plain \xc3\xa9t\xc3\xa9\n"
                                "\x1b[1mbold\x1b[0m \"quoted\", a\\b\ttab\r\n"
                                "no line end";
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "on pipes");
        runner::TempDir out;
        runner::Options o;
        o.argv = {"/bin/sh", "-c",
                  "printf '\\377\\376 plain \\303\\251t\\303\\251\\n"
                  "\\033[1mbold\\033[0m \"quoted\", a\\\\b\\ttab\\r\\nno line end'"};
        o.terminal = terminal;
        const runner::Result bare = runner::run(o);
        ASSERT_EQ(bare.out, printed) << bare.describe();
        const std::string csv_path = out / "lines.csv";
        const runner::Result r = runner::run(through(o, csv_path));
        EXPECT_EQ(r.out, printed) << r.describe();
        const auto text = runner::read_file(csv_path).value_or("");
        EXPECT_NE(text.find("\"\\xff\\xfe plain \xc3\xa9t\xc3\xa9\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"\\x1b[1mbold\\x1b[0m \"\"quoted\"\", a\\\\b\\x09tab"),
                  std::string::npos)
            << text;
        const LinesCsv csv = parse_lines(text);
        EXPECT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
        std::vector<std::string> expected = lines_of(printed);
        if (terminal) {
            expected[1].pop_back(); // the terminal's line end is "\r\n"
        }
        EXPECT_EQ(rows_of(csv, terminal ? "terminal" : "stdout"), expected) << text;
    }
}

// On pipes, standard output and error stay apart, each recorded as its own
// stream; on a terminal both are the terminal, in the order written.
TEST(ProctimelineCapture, StreamsKeptApart)
{
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "on pipes");
        runner::TempDir out;
        runner::Options o;
        o.argv = {"/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"};
        o.terminal = terminal;
        const std::string csv_path = out / "lines.csv";
        const runner::Result r = runner::run(through(o, csv_path));
        const LinesCsv csv = read_lines(csv_path);
        EXPECT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
        if (terminal) {
            EXPECT_EQ(r.out, "out1\nerr1\nout2\nerr2\n") << r.describe();
            EXPECT_EQ(rows_of(csv, "terminal"), lines_of(r.out));
        } else {
            EXPECT_EQ(r.out, "out1\nout2\n") << r.describe();
            EXPECT_EQ(r.err, "err1\nerr2\n") << r.describe();
            EXPECT_EQ(rows_of(csv, "stdout"), lines_of(r.out));
            EXPECT_EQ(rows_of(csv, "stderr"), lines_of(r.err));
        }
    }
}

// The lesson's stdio buffers as it would: on a pipe, orphanwatch's lines
// leave each process when it ends (the parent's two at once, the child's
// five at once); on a terminal, line by line, a second apart.
TEST(ProctimelineCapture, BufferingIsKept)
{
    // The two runs side by side (orphanwatch sleeps most of its 5 s).
    runner::TempDir out;
    const bool terminals[] = {true, false};
    std::vector<std::unique_ptr<runner::Session>> runs;
    for (const bool terminal : terminals) {
        runner::Options o;
        o.argv = recording::lesson("orphanwatch");
        o.terminal = terminal;
        runs.push_back(std::make_unique<runner::Session>(
            through(o, out / (terminal ? "terminal.csv" : "pipes.csv"))));
    }
    for (bool ended = false; !ended;) {
        ended = true;
        for (auto &run : runs) {
            ended = run->collect(std::chrono::milliseconds(20)) && ended;
        }
    }
    for (std::size_t i = 0; i < std::size(terminals); ++i) {
        const bool terminal = terminals[i];
        SCOPED_TRACE(terminal ? "on a terminal" : "on pipes");
        const runner::Result &r = runs[i]->finish();
        const LinesCsv csv = read_lines(out / (terminal ? "terminal.csv" : "pipes.csv"));
        ASSERT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
        std::vector<double> child;
        for (const LineRow &row : csv.rows) {
            if (row.line.rfind("Child", 0) == 0) {
                child.push_back(row.t);
            }
        }
        ASSERT_GE(child.size(), 3U) << r.describe();
        const double spread = child.back() - child.front();
        if (terminal) {
            EXPECT_GT(spread, 1.5) << "the child's lines did not come one by one";
        } else {
            EXPECT_LT(spread, 0.2) << "the child's lines did not come together";
        }
    }
}

// Peak resident memory of a process, in KiB (VmHWM), 0 once it is gone.
long peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// The recorder's peak memory over a run of `command` (its output counted by
// wc -l), and the count wc gave.
struct Flood {
    long peak = 0;
    long long counted = -1;
    runner::Result result;
};

Flood flood_through(const std::vector<std::string> &recorder_args,
                    const std::vector<std::string> &command)
{
    runner::Options o;
    o.argv = {"/bin/sh", "-c", "\"$@\" | wc -l", "sh", recorder};
    o.argv.insert(o.argv.end(), recorder_args.begin(), recorder_args.end());
    o.argv.push_back("--");
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus());
    Flood f;
    runner::Session s(o);
    pid_t pid = -1;
    s.wait_until(
        [&](const runner::Result &) {
            if (pid < 0) {
                for (pid_t child : runner::children_of(s.pid())) {
                    if (runner::read_file("/proc/" + std::to_string(child) + "/comm")
                            .value_or("")
                            .rfind("proctimeline", 0) == 0) {
                        pid = child;
                    }
                }
            }
            if (pid > 0) {
                f.peak = std::max(f.peak, peak_kib(pid));
            }
            return false;
        },
        std::chrono::milliseconds(300));
    while (!s.collect(20ms)) {
        if (pid > 0) {
            f.peak = std::max(f.peak, peak_kib(pid));
        }
    }
    f.result = s.finish();
    try {
        f.counted = std::stoll(f.result.out);
    } catch (const std::exception &) {
    }
    return f;
}

// twinflood prints as fast as it can for two seconds: the recorder's peak
// memory stays near that of a command of one line, while it counts every line
// (as many as wc counts, and one more when the interrupted processes left a
// line unfinished) and keeps only a sample of them.
TEST(ProctimelineCapture, FloodKeepsMemoryBounded)
{
    runner::TempDir out;
    const std::string csv_path = out / "lines.csv";
    const Flood small =
        flood_through({"-q", "--lines", csv_path}, {"/bin/sh", "-c", "echo one; sleep 0.5"});
    ASSERT_EQ(small.counted, 1) << small.result.describe();
    ASSERT_GT(small.peak, 0) << "the recorder's memory was not seen";
    const Flood flood =
        flood_through({"-q", "-t", "2", "--lines", csv_path}, recording::lesson("twinflood"));
    ASSERT_GT(flood.peak, 0) << "the recorder's memory was not seen";
    const LinesCsv csv = read_lines(csv_path);
    ASSERT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
    ASSERT_GT(flood.counted, 200000) << "not a flood: " << flood.result.describe();
    EXPECT_GE(csv.total, flood.counted);
    EXPECT_LE(csv.total, flood.counted + 1);
    EXPECT_LT(static_cast<long long>(csv.rows.size()), flood.counted / 10) << "every line kept";
    EXPECT_GE(csv.rows.size(), 1000U) << "the first lines are kept in full";
    EXPECT_LT(flood.peak, small.peak + 16 * 1024)
        << "peak " << flood.peak << " KiB against " << small.peak << " KiB for one line, "
        << flood.counted << " lines";
}

// A reader that goes away: `yes` through the recorder into head -n 1 ends
// as it would bare, by SIGPIPE, and the recorder reports it.
TEST(ProctimelineCapture, ReaderGoneEndsTheCommandAsItWould)
{
    runner::Options o;
    o.argv = {"/bin/bash", "-c",     "\"$@\" | head -n 1; echo \"status ${PIPESTATUS[0]}\"",
              "bash",      recorder, "-q",
              "--",        "yes"};
    const runner::Result r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_EQ(r.out, "y\nstatus " + std::to_string(128 + SIGPIPE) + "\n") << r.describe();
}

// /bin/sh on a terminal: the terminal's modes, `command`, its status, the
// modes again. The shell survives Ctrl-C.
runner::Options shell_around(const std::string &command)
{
    const std::string modes = "printf 'modes %s\\n' \"$(stty -g)\"";
    runner::Options o;
    o.argv = {"/bin/sh", "-c",
              "trap : INT; " + modes + "; " + command + "; echo \"status $?\"; " + modes};
    o.terminal = true;
    o.keep_input_open = true;
    o.timeout = 20s;
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// The two "modes" lines of a shell_around run are the same, and the status
// line says `status`.
void expect_modes_restored(const runner::Result &r, int status)
{
    std::vector<std::string> modes;
    const std::regex modes_re("modes ([0-9a-f:]+)\n");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), modes_re);
         it != std::sregex_iterator(); ++it) {
        modes.push_back((*it)[1]);
    }
    ASSERT_EQ(modes.size(), 2U) << r.describe();
    EXPECT_EQ(modes[0], modes[1]) << "the terminal's modes changed\n" << r.describe();
    EXPECT_NE(r.out.find("status " + std::to_string(status) + "\n"), std::string::npos)
        << r.describe();
}

// The recorder, a child of the shell of a Session.
pid_t recorder_in(const runner::Session &s)
{
    pid_t pid = -1;
    runner::poll_until(
        [&] {
            for (pid_t child : runner::children_of(s.pid())) {
                if (runner::read_file("/proc/" + std::to_string(child) + "/comm")
                        .value_or("")
                        .rfind("proctimeline", 0) == 0) {
                    pid = child;
                }
            }
            return pid > 0;
        },
        5000ms);
    return pid;
}

// The terminal is raw while the job runs (typed keys go to the job's own
// terminal, whose line discipline turns Ctrl-C and Ctrl-\ into signals for
// the job): after the end, after those keys and after a SIGTERM to the
// recorder, the terminal's modes are as they were, and the status is the
// job's.
TEST(ProctimelineCapture, TerminalModesRestored)
{
    const std::string rec = "'" + recorder + "' -q -- ";
    {
        SCOPED_TRACE("the end");
        runner::Session s(shell_around(rec + "'" + runner::program("greet") + "'"));
        const runner::Result &r = s.finish();
        expect_modes_restored(r, 0);
        EXPECT_NE(r.out.find("Salut\n"), std::string::npos) << r.describe();
    }
    struct Way {
        const char *name;
        const char *keys; // typed; none: SIGTERM to the recorder
        int sig;          // what ends the job
    };
    for (const Way &way : {Way{"Ctrl-C", "\x03", SIGINT}, Way{"Ctrl-\\", "\x1c", SIGQUIT},
                           Way{"SIGTERM", nullptr, SIGTERM}}) {
        SCOPED_TRACE(way.name);
        runner::Session s(shell_around(rec + "sh -c 'echo ready; exec sleep 30'"));
        ASSERT_TRUE(s.wait_for_output("ready\n", 5000ms)) << s.result().describe();
        if (way.keys != nullptr) {
            s.send(way.keys);
        } else {
            const pid_t pid = recorder_in(s);
            ASSERT_GT(pid, 0);
            kill(pid, SIGTERM);
        }
        expect_modes_restored(s.finish(), 128 + way.sig);
    }
}

// Ctrl-Z typed stops the job (its terminal sends it SIGTSTP); Ctrl-C then
// reaches it as it would, to take effect once it is continued (as fg
// would), and the terminal is given back.
TEST(ProctimelineCapture, CtrlZStopsTheJob)
{
    runner::Session s(
        shell_around("'" + recorder + "' -q -- sh -c 'echo ready $$; exec sleep 30'"));
    const std::regex ready("ready ([0-9]+)\n");
    ASSERT_TRUE(s.wait_until(
        [&](const runner::Result &r) { return std::regex_search(r.out, ready); }, 5000ms))
        << s.result().describe();
    std::smatch m;
    const std::string out = s.result().out;
    ASSERT_TRUE(std::regex_search(out, m, ready));
    const pid_t job = std::stoi(m[1]);
    ASSERT_TRUE(runner::poll_until([&] { return runner::process_state(job) == 'S'; }, 5000ms));
    s.send("\x1a");
    EXPECT_TRUE(runner::poll_until([&] { return runner::process_state(job) == 'T'; }, 5000ms))
        << "state " << runner::process_state(job);
    s.send("\x03");
    ASSERT_TRUE(runner::poll_until(
        [&] {
            std::ifstream status("/proc/" + std::to_string(job) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
                    if (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) {
                        return true;
                    }
                }
            }
            return false;
        },
        5000ms))
        << "Ctrl-C did not reach the stopped job";
    kill(job, SIGCONT);
    expect_modes_restored(s.finish(), 128 + SIGINT);
}

// The job's terminal has the real one's size from the start, and follows
// it when it changes (the job gets SIGWINCH).
TEST(ProctimelineCapture, WindowSizeFollowed)
{
    runner::Options o = shell_around("'" + recorder +
                                     "' -q -- sh -c 'trap \"stty size; exit 0\" WINCH; stty size; "
                                     "while :; do sleep 0.05; done'");
    o.columns = 100;
    o.rows = 30;
    runner::Session s(o);
    ASSERT_TRUE(s.wait_for_output("30 100\n", 5000ms)) << s.result().describe();
    s.resize(120, 40);
    ASSERT_TRUE(s.wait_for_output("40 120\n", 5000ms)) << s.result().describe();
    expect_modes_restored(s.finish(), 0);
}

// SIGHUP to the recorder (its terminal closing) hangs up the lesson's
// terminal: the lesson gets its SIGHUP, the outputs asked for are written,
// and the terminal is not left raw.
TEST(ProctimelineCapture, HangUpReachesTheLesson)
{
    runner::TempDir dir;
    const std::string csv_path = dir / "lines.csv";
    const std::string got = dir / "got";
    const std::string lesson =
        "trap 'echo hup >" + got + "; exit 7' HUP; echo ready; " + "while :; do sleep 0.05; done";
    runner::Session s(
        shell_around("'" + recorder + "' -q --lines " + csv_path + " -- sh -c \"" + lesson + "\""));
    ASSERT_TRUE(s.wait_for_output("ready\n", 5000ms)) << s.result().describe();
    const pid_t pid = recorder_in(s);
    ASSERT_GT(pid, 0);
    kill(pid, SIGHUP);
    const runner::Result &r = s.finish();
    EXPECT_EQ(runner::read_file(got).value_or(""), "hup\n") << r.describe();
    expect_modes_restored(r, 7);
    const LinesCsv csv = read_lines(csv_path);
    EXPECT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
    EXPECT_EQ(rows_of(csv, "terminal"), std::vector<std::string>{"ready"});
}

// With -p the processes keep their own outputs: nothing passes through the
// recorder, and --lines holds no line.
TEST(ProctimelineCapture, AttachedProcessesKeepTheirOutputs)
{
    runner::TempDir dir;
    const std::string printed = dir / "printed";
    runner::Options watched;
    watched.argv = {"/bin/sh", "-c", "sleep 0.3; echo own > " + printed};
    runner::Session job(watched);
    runner::Options o;
    o.argv = {recorder, "-q", "--lines", dir / "lines.csv", "-p", std::to_string(job.pid())};
    const runner::Result r = runner::run(o);
    job.finish();
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_EQ(r.out, "") << r.describe();
    EXPECT_EQ(runner::read_file(printed).value_or(""), "own\n");
    const LinesCsv csv = read_lines(dir / "lines.csv");
    EXPECT_TRUE(csv.problems.empty()) << ::testing::PrintToString(csv.problems);
    EXPECT_TRUE(csv.rows.empty());
    EXPECT_EQ(csv.total, 0);
}

// --lines is checked like the other outputs: a file that cannot be made
// stops the recorder before the command runs; one that cannot be written
// makes the status 1.
TEST(ProctimelineCapture, LinesFileFailures)
{
    runner::TempDir dir;
    const std::string ran = dir / "ran";
    const runner::Result missing =
        runner::run({recorder, "-q", "--lines", dir / "no/such/folder.csv", "--", "/bin/sh", "-c",
                     "touch " + ran});
    EXPECT_TRUE(runner::exited_with(missing, 1));
    EXPECT_NE(missing.err.find("no/such/folder.csv"), std::string::npos) << missing.describe();
    EXPECT_FALSE(runner::read_file(ran).has_value()) << "the command ran";
    const runner::Result full =
        runner::run({recorder, "-q", "--lines", "/dev/full", "--", "/bin/echo", "hi"});
    EXPECT_TRUE(runner::exited_with(full, 1));
    EXPECT_EQ(full.out, "hi\n");
    EXPECT_NE(full.err.find("/dev/full"), std::string::npos) << full.describe();
}

} // namespace
