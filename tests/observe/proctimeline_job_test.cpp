// proctimeline and the job it runs: on a terminal the job is the
// foreground group (Ctrl-C reaches it), -t interrupts it, and
// without a terminal an interrupt to the recorder is passed on to the job;
// processes attached to with -p are only watched: an interrupt or -t ends
// the watching; several of them are watched together, with the children
// they have after the attaching, until the last has ended.
// The lessons here keep a processor busy without being pinned: the
// recorder and the job stay off the last processor (a FIFO 99 hog's), and
// the tests hold the lock of the first.
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::collect;
using recording::Recorded;
using recording::Row;

namespace
{

const std::string recorder = runner::program("proctimeline");

// A recorder on a terminal, over a lesson, kept off the hog's processor.
runner::Options on_a_terminal(const std::string &csv, const std::string &lesson)
{
    runner::Options o;
    o.argv = {recorder, "-c", csv, "--"};
    for (const auto &word : recording::lesson(lesson)) {
        o.argv.push_back(word);
    }
    o.terminal = true;
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// On a terminal the job is the foreground group: Ctrl-C ends childflood's
// two processes (not the recorder), which then draws and exits 130.
TEST(ProctimelineJobLab, OnTheTerminalTakesCtrlC)
{
    runner::TempDir dir;
    runner::Session s(on_a_terminal(dir / "samples.csv", "childflood"));
    // Both processes running for a while, so that the recorder has seen
    // them before the interrupt.
    const auto started = runner::Clock::now();
    ASSERT_TRUE(s.wait_until(
        [&](const runner::Result &r) {
            return r.out_lines.size() > 50 && runner::Clock::now() - started > 500ms;
        },
        10s))
        << s.result().describe().substr(0, 2000);
    s.send("\x03");
    Recorded rec;
    rec.result = s.finish();
    collect(rec, dir / "samples.csv");
    EXPECT_TRUE(runner::exited_with(rec.result, 130));
    EXPECT_FALSE(rec.result.timed_out);
    EXPECT_NE(rec.result.out.find("processor time"), std::string::npos) << "no timeline drawn\n"
                                                                        << rec.describe();
    EXPECT_EQ(recording::by_pid(rec.rows).size(), 2u) << rec.describe();
}

// -t: the job's group gets SIGINT after the time given, SIGKILL 2 s later if
// anything is left; the status is the command's (128 + the signal).
TEST(ProctimelineJobLab, TimeLimitInterruptsTheJob)
{
    struct Case {
        const char *name;
        std::vector<std::string> command;
        const char *limit;
        int status;
        double earliest, latest; // when the recorder ends
    };
    const Case cases[] = {
        {"twinflood, -t 1", recording::lesson("twinflood"), "1", 130, 0.9, 4.0},
        {"interrupt ignored, killed 2 s later",
         {"/bin/sh", "-c", "trap '' INT; sleep 30; exit 0"},
         "0.5",
         137,
         2.4,
         8.0},
    };
    runner::TempDir dir;
    std::vector<runner::Options> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string csv = dir / ("samples" + std::to_string(i) + ".csv");
        runner::Options o;
        o.argv = {recorder, "-q", "-t", cases[i].limit, "-c", csv, "--"};
        o.argv.insert(o.argv.end(), cases[i].command.begin(), cases[i].command.end());
        o.timeout = 40s;
        recording::confine_recorder(o, recording::recorder_cpus());
        runs.push_back(o);
    }
    const auto results = runner::run_all(runs); // both at once
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Recorded rec;
        rec.result = results[i];
        collect(rec, dir / ("samples" + std::to_string(i) + ".csv"));
        EXPECT_TRUE(runner::exited_with(rec.result, c.status));
        EXPECT_GT(rec.result.ended_at.count(), c.earliest) << rec.describe();
        EXPECT_LT(rec.result.ended_at.count(), c.latest) << rec.describe();
        const auto tracks = recording::by_pid(rec.rows);
        EXPECT_GE(tracks.size(), 2u) << rec.describe();
        for (const auto &[pid, track] : tracks) {
            EXPECT_GT(track.back().t, c.earliest - 0.2) << rec.describe();
        }
    }
}

// Without a terminal, SIGINT to the recorder is passed on to the job.
TEST(Proctimeline, InterruptToTheRecorderReachesTheJob)
{
    runner::TempDir dir;
    runner::Options o;
    o.argv = {recorder, "-q", "-c", dir / "samples.csv", "--", "/bin/sleep", "30"};
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus());
    runner::Session s(o);
    ASSERT_TRUE(runner::poll_until([&] { return !runner::children_of(s.pid()).empty(); }, 10s))
        << "the command never started";
    s.signal_group(SIGINT); // the recorder's group: the job has its own
    Recorded rec;
    rec.result = s.finish();
    collect(rec, dir / "samples.csv");
    EXPECT_TRUE(runner::exited_with(rec.result, 130));
    EXPECT_LT(rec.result.ended_at.count(), 10.0) << rec.describe();
}

// Whether a process catches a signal (SigCgt in /proc/PID/status).
bool catches(pid_t pid, int sig)
{
    std::istringstream status(
        runner::read_file("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
        }
    }
    return false;
}

// With -p, SIGINT, SIGTERM and SIGHUP to the recorder, and -t, end the
// watching: the status is 0, the timeline says why it stopped, and the
// process watched goes on.
TEST(Proctimeline, InterruptOrTimeLimitEndsTheWatchingNotTheProcess)
{
    runner::Options sleeper;
    sleeper.argv = {"/bin/sleep", "30"};
    recording::confine_recorder(sleeper, recording::recorder_cpus());
    runner::Session watched(sleeper);
    struct Case {
        int sig; // 0: -t 0.3 instead
        std::string outcome;
    };
    const Case cases[] = {{SIGINT, "watching stopped by SIGINT"},
                          {SIGTERM, "watching stopped by SIGTERM"},
                          {SIGHUP, "watching stopped by SIGHUP"},
                          {0, "watching stopped"}};
    runner::TempDir dir;
    std::vector<std::unique_ptr<runner::Session>> runs;
    for (const Case &c : cases) {
        const std::string csv = dir / (std::to_string(c.sig) + ".csv");
        std::vector<std::string> args;
        if (c.sig == 0) {
            args = {"-t", "0.3"};
        }
        runs.push_back(std::make_unique<runner::Session>(
            recording::attacher_options(args, csv, {watched.pid()})));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].sig != 0) {
            const pid_t pid = runs[i]->pid();
            ASSERT_TRUE(runner::poll_until([&] { return catches(pid, cases[i].sig); }, 10s));
            runs[i]->signal_group(cases[i].sig);
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].outcome);
        const runner::Result &r = runs[i]->finish();
        EXPECT_TRUE(runner::exited_with(r, 0));
        EXPECT_LT(r.ended_at.count(), 10.0) << r.describe();
        EXPECT_NE(r.err.find("\n" + cases[i].outcome + " after "), std::string::npos)
            << r.describe();
        Recorded rec;
        rec.result = r;
        collect(rec, dir / (std::to_string(cases[i].sig) + ".csv"));
        EXPECT_EQ(recording::by_pid(rec.rows).count(watched.pid()), 1u) << rec.describe();
    }
    EXPECT_EQ(runner::process_state(watched.pid()), 'S') << "the watched process was ended";
}

// The processes the recorder watches, as it holds them between two looks:
// from its first look at a process it keeps that process's
// /proc/PID/schedstat open, until a look finds the process gone. Read while
// it is asleep (a look never sleeps), so that the look that opened or
// closed them is over; nullopt while it is in a look. Once it has ended,
// none.
std::optional<std::set<pid_t>> watched_by(pid_t watcher)
{
    std::set<pid_t> watched;
    std::error_code error;
    std::filesystem::directory_iterator fd("/proc/" + std::to_string(watcher) + "/fd", error);
    for (; !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
        std::error_code unreadable; // a descriptor closed meanwhile
        const std::string path = std::filesystem::read_symlink(fd->path(), unreadable).string();
        int pid = 0;
        char rest[16] = "";
        if (std::sscanf(path.c_str(), "/proc/%d/%15s", &pid, rest) == 2 &&
            std::string(rest) == "schedstat") {
            watched.insert(pid);
        }
    }
    const char state = runner::process_state(watcher);
    if (state == 'Z' || state == '\0') {
        return std::set<pid_t>{};
    }
    return state == 'S' ? std::optional(watched) : std::nullopt;
}

// -p with two processes this test starts (nothing an ordinary user may not
// watch): a shell leading its own group, and a shell started by another
// shell, so in that one's group and leading none. Both are watched from the
// first look. Once the recorder has them, the first one ends; once the
// recorder has seen it gone, the second forks a sleep: the watching has gone
// on, and the sleep joins the recording as the second one's child (only its
// parentage brings it in). The watching ends when the last of them has
// ended, and took in nothing else, not even the parent of the second.
TEST(Proctimeline, AttachedToSeveralProcessesFollowsTheirLaterChildrenUntilAllEnd)
{
    if (access("/proc/self/schedstat", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/PID/schedstat here: when the recorder has attached cannot be "
                        "told";
    }
    runner::Options leader;
    leader.argv = {"/bin/sh", "-c", "read line"};
    leader.keep_input_open = true;
    recording::confine_recorder(leader, recording::recorder_cpus());
    runner::Options nested;
    nested.argv = {"/bin/sh", "-c", "/bin/sh -c 'read line; sleep 1 & wait'; :"};
    nested.keep_input_open = true;
    recording::confine_recorder(nested, recording::recorder_cpus());
    runner::Session first(leader), outer(nested);
    pid_t second = -1;
    ASSERT_TRUE(runner::poll_until(
        [&] {
            const auto children = runner::children_of(outer.pid());
            second = children.empty() ? -1 : children.front();
            return second > 0;
        },
        10s))
        << "the inner shell never started";

    runner::TempDir dir;
    const std::string csv = dir / "samples.csv";
    runner::Session watching(recording::attacher_options({}, csv, {first.pid(), second}));
    ASSERT_TRUE(runner::poll_until(
        [&] {
            const auto watched = watched_by(watching.pid());
            return watched && watched->contains(first.pid()) && watched->contains(second);
        },
        10s))
        << "the recorder never attached\n"
        << watching.result().describe();
    first.send("end\n");
    EXPECT_TRUE(runner::exited_with(first.finish(), 0));
    ASSERT_TRUE(runner::poll_until(
        [&] {
            const auto watched = watched_by(watching.pid());
            return watched && !watched->contains(first.pid());
        },
        10s))
        << "the recorder never saw the first one end\n"
        << watching.result().describe();
    outer.send("go\n"); // the second one forks its sleep
    Recorded rec;
    rec.result = watching.finish();
    EXPECT_TRUE(runner::exited_with(outer.finish(), 0));
    collect(rec, csv);
    ASSERT_TRUE(runner::exited_with(rec.result, 0));
    ASSERT_EQ(rec.problems, std::vector<std::string>{});

    const auto tracks = recording::by_pid(rec.rows);
    ASSERT_EQ(tracks.size(), 3u) << "the two, and the sleep\n" << rec.describe();
    ASSERT_TRUE(tracks.contains(first.pid()) && tracks.contains(second)) << rec.describe();
    for (const pid_t pid : {first.pid(), second}) {
        const auto &track = tracks.at(pid);
        EXPECT_LT(track.front().t, 0.1) << pid << " not seen from the start\n" << rec.describe();
        EXPECT_EQ(track.front().cpu, 0.0) << "processor time before the watching\n"
                                          << rec.describe();
    }
    const auto children = recording::children_of(rec, second);
    ASSERT_EQ(children.size(), 1u) << rec.describe();
    const auto &child = tracks.at(children[0]);
    EXPECT_EQ(child.back().command, "sleep") << rec.describe();
    const double first_end = recording::last_time_not_in(tracks.at(first.pid()), 'Z');
    EXPECT_GT(child.front().t, first_end) << "the sleep was forked after the first one ended\n"
                                          << rec.describe();
    const double child_end = recording::last_time_not_in(child, 'Z');
    EXPECT_GT(child_end - child.front().t, 0.5) << "the sleep not seen asleep\n" << rec.describe();
    EXPECT_GT(rec.result.ended_at.count(), child_end) << rec.describe();
    EXPECT_LT(rec.result.ended_at.count(), child_end + 2.0) << rec.describe();
    EXPECT_NE(rec.result.err.find("proctimeline: watching " + std::to_string(first.pid()) +
                                  " sh, " + std::to_string(second) + " sh\nall ended after "),
              std::string::npos)
        << rec.result.err;
}

} // namespace
