// proctimeline: the lessons' processes as it records, draws and tells them
// (lifeprobe's zombie, defunctwatch's ps runs, orphanwatch's adoption,
// sleepers under other policies), the exit status, and the three outputs.
// The busy lessons are in their own files, under the locks of the
// processors they use.
#include "picture.h"
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using recording::collect;
using recording::Recorded;
using recording::Row;

namespace
{

const std::string recorder = runner::program("proctimeline");

// proctimeline [recorder_args] -c <csv> -- command..., the recorder off the
// processor where a FIFO 99 hog may run.
runner::Options recorder_options(const std::vector<std::string> &recorder_args,
                                 const std::string &csv, const std::vector<std::string> &command,
                                 runner::Options o = {})
{
    o.argv = {recorder};
    o.argv.insert(o.argv.end(), recorder_args.begin(), recorder_args.end());
    o.argv.insert(o.argv.end(), {"-c", csv, "--"});
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    if (o.timeout == std::chrono::milliseconds{15000}) {
        o.timeout = 40s;
    }
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

Recorded record(const runner::TempDir &dir, const std::vector<std::string> &recorder_args,
                const std::vector<std::string> &command, runner::Options o = {})
{
    const std::string csv = dir / "samples.csv";
    Recorded rec;
    rec.result = runner::run(recorder_options(recorder_args, csv, command, std::move(o)));
    collect(rec, csv);
    return rec;
}

// The processes whose parent, at their first sample, was `parent`.
std::vector<pid_t> children_of(const Recorded &rec, pid_t parent)
{
    std::vector<pid_t> children;
    for (const auto &[pid, track] : recording::by_pid(rec.rows)) {
        if (track.front().ppid == parent) {
            children.push_back(pid);
        }
    }
    return children;
}

double first_time_in(const std::vector<Row> &track, char state)
{
    for (const Row &r : track) {
        if (r.state == state) {
            return r.t;
        }
    }
    return -1;
}

double last_time_not_in(const std::vector<Row> &track, char state)
{
    double t = -1;
    for (const Row &r : track) {
        if (r.state != state) {
            t = r.t;
        }
    }
    return t;
}

// A child of `parent`, polled for up to `limit`; -1 if none appears.
pid_t wait_for_child(pid_t parent, std::chrono::milliseconds limit)
{
    const auto deadline = runner::Clock::now() + limit;
    while (runner::Clock::now() < deadline) {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const auto stat = runner::read_file("/proc/" + name + "/stat").value_or("");
            const auto close = stat.rfind(')');
            int ppid = 0;
            char state = 0;
            if (close != std::string::npos &&
                std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == parent) {
                return std::stoi(name);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// One recording of the sleeping lessons, made together so that their sleeps
// overlap; what each check reads: the samples, the picture and the text.
struct Seen {
    Recorded rec;
    std::vector<picture::Element> svg;
    picture::Text text;

    std::string describe() const
    {
        return rec.describe() + "\n" + rec.result.err.substr(0, 6000);
    }
};

// A line of the text's events: "  1.234 s  4242 zombie"; its time, or -1.
double event_time(const picture::Text &text, pid_t pid, const std::string &what)
{
    const std::regex line_re(R"(^\s*([0-9.]+) s\s+)" + std::to_string(pid) + " " + what + "$");
    for (const auto &line : text.lines) {
        std::smatch m;
        if (std::regex_match(line, m, line_re)) {
            return std::stod(m[1]);
        }
    }
    return -1;
}

// lifeprobe with its input at end of file: the parent sleeps about 5 s, its
// child is a zombie for most of that time and is gone after the wait; the
// picture draws the zombie from about 0 s to about 5 s and marks it reaped,
// and the text's strip and events say the same.
void check_lifeprobe(const Seen &seen)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(rec.result.exited && rec.result.exit_code == 0) << seen.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);
    ASSERT_EQ(tracks.size(), 2u) << seen.describe();
    const auto children = children_of(rec, rec.command);
    ASSERT_EQ(children.size(), 1u) << seen.describe();
    const pid_t child_pid = children[0];
    const auto &parent = tracks.at(rec.command);
    const auto &child = tracks.at(child_pid);

    // The samples: the parent sleeps through its 5 seconds; the child exits
    // at once and stays a zombie until the parent's wait.
    EXPECT_GE(recording::share_in_state(parent, 'S', 0.5, 4.0), 0.9) << seen.describe();
    const double parent_end = parent.back().t;
    EXPECT_GT(parent_end, 4.0) << seen.describe();
    EXPECT_LT(parent_end, 8.0) << seen.describe();
    const double zombie = first_time_in(child, 'Z');
    EXPECT_GE(zombie, 0.0) << seen.describe();
    EXPECT_LT(zombie, 1.0) << seen.describe();
    EXPECT_EQ(recording::share_in_state(child, 'Z', 1.0, 4.0), 1.0) << seen.describe();
    EXPECT_GT(child.back().t, 4.0) << seen.describe();
    EXPECT_LE(child.back().t, parent_end) << "gone after the wait\n" << seen.describe();

    // The picture: one zombie segment from about 0 s to about 5 s, ending
    // where the child is marked reaped.
    const auto zombies = picture::of_class(seen.svg, "state", child_pid);
    std::vector<picture::Element> z;
    std::copy_if(zombies.begin(), zombies.end(), std::back_inserter(z),
                 [](const auto &e) { return e.at("data-state") == "Z"; });
    ASSERT_EQ(z.size(), 1u) << seen.describe();
    EXPECT_LT(z[0].number("data-from"), 1.0) << seen.describe();
    EXPECT_GT(z[0].number("data-to"), 4.0) << seen.describe();
    EXPECT_LE(z[0].number("data-to"), parent_end + 0.1) << seen.describe();
    const auto ends = picture::of_class(seen.svg, "end", child_pid);
    ASSERT_EQ(ends.size(), 1u) << seen.describe();
    EXPECT_EQ(ends[0].at("data-end"), "reaped") << seen.describe();
    EXPECT_NEAR(ends[0].number("data-t"), z[0].number("data-to"), 0.001) << seen.describe();

    // The text: the child's strip is Z from its first columns to about 5 s,
    // then gone; its events say zombie, then reaped.
    const auto strip = seen.text.strip_of(std::to_string(child_pid));
    ASSERT_TRUE(strip.has_value()) << seen.describe();
    EXPECT_TRUE(std::regex_match(*strip, std::regex(R"([RWS]{0,2}Z+\.*)"))) << *strip;
    EXPECT_LT(seen.text.time_of(strip->find('Z')), 1.0) << *strip;
    EXPECT_GT(seen.text.time_of(strip->rfind('Z') + 1), 4.0) << *strip;
    const double said_zombie = event_time(seen.text, child_pid, "zombie");
    EXPECT_GE(said_zombie, 0.0) << seen.describe();
    EXPECT_LT(said_zombie, 1.0) << seen.describe();
    const double said_reaped = event_time(seen.text, child_pid, "reaped");
    EXPECT_GT(said_reaped, 4.0) << seen.describe();
    EXPECT_LT(said_reaped, 8.0) << seen.describe();
}

// defunctwatch: the child is a zombie from its farewell (about 2 s) to the
// end; the ps runs (a shell and its ps, started by system()) appear once a
// second. A run lasts a few milliseconds: looks 2 ms apart catch most.
void check_defunctwatch(const Seen &seen)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(rec.result.exited && rec.result.exit_code == 0) << seen.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);

    // The forked child: the command's longest-lived child of that name (a
    // shell of system() may be seen under that name before its exec).
    pid_t child = -1;
    for (const auto &[pid, track] : tracks) {
        if (track.front().ppid == rec.command && track.back().command == "defunctwatch" &&
            (child < 0 || track.size() > tracks.at(child).size())) {
            child = pid;
        }
    }
    ASSERT_GT(child, 0) << seen.describe();
    const auto &track = tracks.at(child);
    const double zombie = first_time_in(track, 'Z');
    EXPECT_GT(zombie, 1.5) << seen.describe();
    EXPECT_LT(zombie, 3.5) << seen.describe();
    EXPECT_LT(last_time_not_in(track, 'Z'), zombie) << "a zombie stays one\n" << seen.describe();
    EXPECT_GE(track.back().t, tracks.at(rec.command).back().t - 0.05)
        << "a zombie as long as its parent lives\n"
        << seen.describe();

    // Every other process belongs to a ps run; runs start a second apart.
    std::vector<double> starts;
    int ps_seen = 0;
    for (const auto &[pid, other] : tracks) {
        if (pid != rec.command && pid != child) {
            starts.push_back(other.front().t);
            ps_seen += other.back().command == "ps" ? 1 : 0;
        }
    }
    std::sort(starts.begin(), starts.end());
    std::vector<double> runs;
    for (double t : starts) {
        if (runs.empty() || t - runs.back() > 0.3) {
            runs.push_back(t);
        }
    }
    EXPECT_GE(ps_seen, 3) << "ps, a grandchild, is watched\n" << seen.describe();
    ASSERT_GE(runs.size(), 5u) << seen.describe();
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GT(runs[i] - runs[i - 1], 0.5) << seen.describe();
        EXPECT_LT(runs[i] - runs[i - 1], 2.6) << seen.describe();
    }
    EXPECT_GT(runs.back() - runs.front(), 3.5) << seen.describe();
    (void)waitpid(child, nullptr, WNOHANG); // adopted by this test
}

// orphanwatch: the child's parent changes from the command to its adopter
// (this test) about 2 s in, and the child is watched until it ends about
// 5 s in; the picture marks the adoption there with the new parent, and the
// text's parents and events say the same.
void check_orphanwatch(const Seen &seen)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(rec.result.exited && rec.result.exit_code == 0) << seen.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);
    const auto children = children_of(rec, rec.command);
    ASSERT_EQ(children.size(), 1u) << seen.describe();
    const auto &track = tracks.at(children[0]);
    const double parent_end = tracks.at(rec.command).back().t;
    EXPECT_GT(parent_end, 1.5) << seen.describe();
    EXPECT_LT(parent_end, 3.5) << seen.describe();

    const auto adopted = std::find_if(track.begin(), track.end(),
                                      [&](const Row &r) { return r.ppid != rec.command; });
    ASSERT_NE(adopted, track.end()) << "never adopted\n" << seen.describe();
    EXPECT_EQ(adopted->ppid, getpid()) << seen.describe();
    EXPECT_GT(adopted->t, 1.5) << seen.describe();
    EXPECT_LT(adopted->t, 3.5) << seen.describe();
    EXPECT_TRUE(std::all_of(adopted, track.end(), [](const Row &r) { return r.ppid == getpid(); }))
        << seen.describe();
    const double child_end = last_time_not_in(track, 'Z');
    EXPECT_GT(child_end, 4.0) << seen.describe();
    EXPECT_LT(child_end, 8.0) << seen.describe();
    EXPECT_GT(child_end, parent_end + 1.5) << "watched after the command ended\n"
                                           << seen.describe();

    // The picture: one adoption mark, when the samples show it, naming the
    // new parent.
    const auto marks = picture::of_class(seen.svg, "adoption", children[0]);
    ASSERT_EQ(marks.size(), 1u) << seen.describe();
    EXPECT_NEAR(marks[0].number("data-t"), adopted->t, 0.001) << seen.describe();
    EXPECT_EQ(marks[0].at("data-parent"), std::to_string(getpid())) << seen.describe();
    // The text: both parents in its row, and the change among the events.
    EXPECT_NE(rec.result.err.find(std::to_string(rec.command) + ">" + std::to_string(getpid())),
              std::string::npos)
        << rec.result.err;
    const double said =
        event_time(seen.text, children[0],
                   "parent " + std::to_string(rec.command) + " -> " + std::to_string(getpid()));
    EXPECT_NEAR(said, adopted->t, 0.001) << seen.describe();
    (void)waitpid(children[0], nullptr, 0);
}

// Sleepers an ordinary user can start under other policies and nice values:
// the policy and nice columns name them (IDLE, BATCH, nice 7), in the
// samples and in the text; and a sleeper never waits for a processor.
void check_sleepers(const Seen &seen)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(rec.result.exited && rec.result.exit_code == 0) << seen.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);
    std::set<std::string> found;
    for (const pid_t pid : children_of(rec, rec.command)) {
        const auto &track = tracks.at(pid);
        const Row &last = track.back();
        if (last.command != "sleep") {
            continue;
        }
        std::ostringstream sched;
        sched << last.policy << " " << last.rtprio << " " << std::showpos << last.nice;
        found.insert(sched.str());
        SCOPED_TRACE(std::to_string(pid) + " " + sched.str());
        const auto row = std::find_if(seen.text.lines.begin(), seen.text.lines.end(),
                                      [&](const std::string &line) {
                                          return line.rfind(std::to_string(pid) + " ", 0) == 0 ||
                                                 line.find(" " + std::to_string(pid) + " ") == 0;
                                      });
        ASSERT_NE(row, seen.text.lines.end()) << seen.describe();
        EXPECT_NE(row->find(" sleep "), std::string::npos) << *row;
        EXPECT_NE(row->find(" " + sched.str() + " "), std::string::npos) << *row;
        // Asleep from shortly after its start to shortly before its end: no
        // time waiting for a processor (nor on one) grows.
        const auto at = [&](double t) {
            const auto r =
                std::find_if(track.begin(), track.end(), [&](const Row &x) { return x.t >= t; });
            return r != track.end() ? *r : track.back();
        };
        const Row from = at(0.3), to = at(0.8);
        EXPECT_GT(to.t - from.t, 0.3) << seen.describe();
        EXPECT_EQ(recording::share_in_state(track, 'S', from.t, to.t), 1.0) << seen.describe();
        EXPECT_LT(to.wait - from.wait, 0.002) << seen.describe();
        const auto strip = seen.text.strip_of(std::to_string(pid));
        ASSERT_TRUE(strip.has_value()) << seen.describe();
        const auto after =
            static_cast<std::size_t>(0.3 / seen.text.end * static_cast<double>(strip->size()));
        EXPECT_EQ(strip->find_first_of("RW", after), std::string::npos) << *strip;
    }
    EXPECT_EQ(found, (std::set<std::string>{"IDLE 0 +0", "BATCH 0 +0", "OTHER 0 +7"}))
        << seen.describe();
}

// The sleeping lessons, and sleepers under other policies, recorded at once
// (their sleeps overlap); each checked on its own.
TEST(ProctimelineLab, SleepingLessonsAsSampledDrawnAndTold)
{
    runner::become_subreaper(); // orphans of orphanwatch and defunctwatch come here
    runner::TempDir dir;
    struct Lesson {
        const char *name;
        std::vector<std::string> recorder_args;
        std::vector<std::string> command;
        void (*check)(const Seen &);
    };
    const Lesson lessons[] = {
        {"lifeprobe", {}, recording::lesson("lifeprobe"), check_lifeprobe},
        {"defunctwatch", {"-i", "2"}, recording::lesson("defunctwatch"), check_defunctwatch},
        {"orphanwatch", {}, recording::lesson("orphanwatch"), check_orphanwatch},
        {"sleepers",
         {},
         {"/bin/sh", "-c", "chrt -i 0 sleep 1 & chrt -b 0 sleep 1 & nice -n 7 sleep 1 & wait"},
         check_sleepers},
    };
    std::vector<runner::Options> options;
    for (const Lesson &l : lessons) {
        std::vector<std::string> args = l.recorder_args;
        args.insert(args.end(), {"-o", dir / (std::string(l.name) + ".svg")});
        options.push_back(recorder_options(args, dir / (std::string(l.name) + ".csv"), l.command));
        options.back().env.push_back("COLUMNS=100");
    }
    const auto results = runner::run_all(options);
    for (std::size_t i = 0; i < std::size(lessons); ++i) {
        SCOPED_TRACE(lessons[i].name);
        Seen seen;
        seen.rec.result = results[i];
        collect(seen.rec, dir / (std::string(lessons[i].name) + ".csv"));
        seen.svg = picture::elements(
            runner::read_file(dir / (std::string(lessons[i].name) + ".svg")).value_or(""));
        seen.text = picture::text(results[i].err);
        lessons[i].check(seen);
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
    ASSERT_GT(wait_for_child(s.pid(), 10s), 0) << "the command never started";
    s.signal_group(SIGINT); // the recorder's group: the job has its own
    Recorded rec;
    rec.result = s.finish();
    collect(rec, dir / "samples.csv");
    EXPECT_TRUE(rec.result.exited && rec.result.exit_code == 130) << rec.describe();
    EXPECT_LT(rec.result.ended_at.count(), 10.0) << rec.describe();
}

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
