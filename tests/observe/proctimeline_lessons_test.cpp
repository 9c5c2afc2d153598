// proctimeline: the sleeping lessons' processes as it records, draws and
// tells them (lifeprobe's zombie, defunctwatch's ps runs, orphanwatch's
// adoption, also watched from outside with -p, sleepers under other
// policies), all recorded at once.
#include "picture.h"
#include "recording.h"
#include "runner.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::children_of;
using recording::collect;
using recording::first_time_in;
using recording::last_time_not_in;
using recording::Recorded;
using recording::recorder_options;
using recording::Row;

namespace
{

// One recording of the sleeping lessons, made together so that their sleeps
// overlap; what each check reads: the samples, the picture and the text.
struct Seen {
    Recorded rec;
    std::vector<picture::Element> svg;
    picture::Text text;
    std::string trace; // the trace's text, where one was asked for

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
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << seen.describe();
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
    // (blank before the child's birth: a slow start, under the sanitizers,
    // may leave its first columns empty)
    EXPECT_TRUE(std::regex_match(*strip, std::regex(R"( {0,3}[RWS]{0,2}Z+\.*)"))) << *strip;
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
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << seen.describe();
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

// orphanwatch (its parent `parent`): the child's parent changes from
// `parent` to its adopter (this test) about 2 s in, and the child is
// watched until it ends about 5 s in; the picture marks the adoption there
// with the new parent, and the text's parents and events say the same.
// `late`: how long orphanwatch ran before the recorder was started (when
// attached to it), which the recorded times leave out.
void check_adoption(const Seen &seen, pid_t parent, double late = 0)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << seen.describe();
    ASSERT_EQ(rec.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(rec.rows);
    const auto children = children_of(rec, parent);
    ASSERT_EQ(tracks.size(), 2u) << seen.describe();
    ASSERT_EQ(children.size(), 1u) << seen.describe();
    const auto &track = tracks.at(children[0]);
    const double parent_end = tracks.at(parent).back().t;
    EXPECT_GT(parent_end, 1.5 - late) << seen.describe();
    EXPECT_LT(parent_end, 3.5) << seen.describe();

    const auto adopted =
        std::find_if(track.begin(), track.end(), [&](const Row &r) { return r.ppid != parent; });
    ASSERT_NE(adopted, track.end()) << "never adopted\n" << seen.describe();
    EXPECT_EQ(adopted->ppid, getpid()) << seen.describe();
    EXPECT_GT(adopted->t, 1.5 - late) << seen.describe();
    EXPECT_LT(adopted->t, 3.5) << seen.describe();
    EXPECT_TRUE(std::all_of(adopted, track.end(), [](const Row &r) { return r.ppid == getpid(); }))
        << seen.describe();
    const double child_end = last_time_not_in(track, 'Z');
    EXPECT_GT(child_end, 4.0 - late) << seen.describe();
    EXPECT_LT(child_end, 8.0) << seen.describe();
    EXPECT_GT(child_end, parent_end + 1.5) << "watched after the parent ended\n" << seen.describe();

    // The picture: one adoption mark, when the samples show it, naming the
    // new parent.
    const auto marks = picture::of_class(seen.svg, "adoption", children[0]);
    ASSERT_EQ(marks.size(), 1u) << seen.describe();
    EXPECT_NEAR(marks[0].number("data-t"), adopted->t, 0.001) << seen.describe();
    EXPECT_EQ(marks[0].at("data-parent"), std::to_string(getpid())) << seen.describe();
    // The text: both parents in its row, and the change among the events.
    EXPECT_NE(rec.result.err.find(std::to_string(parent) + ">" + std::to_string(getpid())),
              std::string::npos)
        << rec.result.err;
    const double said =
        event_time(seen.text, children[0],
                   "parent " + std::to_string(parent) + " -> " + std::to_string(getpid()));
    EXPECT_NEAR(said, adopted->t, 0.001) << seen.describe();
    (void)waitpid(children[0], nullptr, 0);
}

void check_orphanwatch(const Seen &seen)
{
    check_adoption(seen, seen.rec.command);
}

#ifdef SUITE_HAVE_JSON
// The trace of the attached orphanwatch: a track per process, named, and
// the adoption as an instant event at the look that showed it.
void check_trace(const Seen &seen, pid_t parent)
{
    const auto t = trace::read(seen.trace);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    const auto tracks = recording::by_pid(seen.rec.rows);
    for (const auto &[pid, track] : tracks) {
        EXPECT_EQ(t.process_names.count(pid) ? t.process_names.at(pid) : "",
                  std::to_string(pid) + " orphanwatch");
        EXPECT_TRUE(t.slices.count(pid)) << pid;
    }
    const auto children = children_of(seen.rec, parent);
    ASSERT_EQ(children.size(), 1u) << seen.describe();
    const auto &track = tracks.at(children[0]);
    const auto adopted =
        std::find_if(track.begin(), track.end(), [&](const Row &r) { return r.ppid != parent; });
    ASSERT_NE(adopted, track.end());
    const auto instants = t.of("i", children[0]);
    const auto adoption = std::find_if(instants.begin(), instants.end(), [&](const auto &e) {
        return e.value("name", "") ==
               "parent " + std::to_string(parent) + " -> " + std::to_string(getpid());
    });
    ASSERT_NE(adoption, instants.end()) << seen.trace.substr(0, 4000);
    EXPECT_NEAR((*adoption)["ts"].template get<double>() / 1e6, adopted->t, 1e-5);
}
#endif

// orphanwatch started by the test, watched from outside with -p once it
// has forked: times count from the start of the watching, and both
// processes, the adoption and the end are recorded as for a command; the
// recorder ends within a second or two of the child's end.
void check_attached(const Seen &seen, pid_t parent, double late)
{
    check_adoption(seen, parent, late);
    const auto tracks = recording::by_pid(seen.rec.rows);
    ASSERT_EQ(tracks.size(), 2u);
    for (const auto &[pid, track] : tracks) {
        EXPECT_LT(track.front().t, 0.1) << pid << " not seen from the start\n" << seen.describe();
        EXPECT_EQ(track.front().cpu, 0.0) << "processor time before the watching\n"
                                          << seen.describe();
    }
    const auto children = children_of(seen.rec, parent);
    ASSERT_EQ(children.size(), 1u);
    const double child_end = last_time_not_in(tracks.at(children[0]), 'Z');
    const double recorder_end = seen.rec.result.ended_at.count();
    EXPECT_GT(recorder_end, child_end) << seen.describe();
    EXPECT_LT(recorder_end, child_end + 2.0) << seen.describe();
    EXPECT_NE(seen.rec.result.err.find("proctimeline: watching " + std::to_string(parent) +
                                       " orphanwatch\nall ended after "),
              std::string::npos)
        << seen.rec.result.err;
#ifdef SUITE_HAVE_JSON
    check_trace(seen, parent);
#else
    std::cout << "nlohmann-json3-dev is not installed: the trace was not read back\n";
#endif
}

// Sleepers an ordinary user can start under other policies and nice values:
// the policy and nice columns name them (IDLE, BATCH, nice 7), in the
// samples and in the text; and a sleeper never waits for a processor.
void check_sleepers(const Seen &seen)
{
    const Recorded &rec = seen.rec;
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << seen.describe();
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
        // The same span in the strip (on a busy machine an IDLE sleeper may
        // wait at its start and when it wakes to exit; not while asleep).
        const auto column = [&](double t) {
            return static_cast<std::size_t>(t / seen.text.end * static_cast<double>(strip->size()));
        };
        const std::string asleep = strip->substr(column(from.t), column(to.t) - column(from.t));
        EXPECT_GT(asleep.size(), 0u) << *strip;
        EXPECT_EQ(asleep.find_first_of("RW"), std::string::npos) << *strip;
    }
    // The nice values are added to the test's own (0 but under nice(1)).
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const auto nice = [&](int increment) {
        std::ostringstream words;
        words << std::showpos << std::min(own + increment, 19);
        return words.str();
    };
    EXPECT_EQ(found, (std::set<std::string>{"IDLE 0 " + nice(0), "BATCH 0 " + nice(0),
                                            "OTHER 0 " + nice(7)}))
        << seen.describe();
}

// The sleeping lessons, and sleepers under other policies, recorded at once
// (their sleeps overlap), and one more orphanwatch watched from outside;
// each checked on its own.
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
    const auto paths = [&](const std::string &name) {
        return std::vector<std::string>{"-o", dir / (name + ".svg"), "--trace",
                                        dir / (name + ".json")};
    };
    std::vector<runner::Options> options;
    for (const Lesson &l : lessons) {
        std::vector<std::string> args = l.recorder_args;
        const auto outputs = paths(l.name);
        args.insert(args.end(), outputs.begin(), outputs.end());
        options.push_back(recorder_options(args, dir / (std::string(l.name) + ".csv"), l.command));
        options.back().env.push_back("COLUMNS=100");
    }
    // orphanwatch started here, kept off the hog's processor, and watched
    // with -p once its child is there.
    runner::Options started;
    started.argv = recording::lesson("orphanwatch");
    recording::confine_recorder(started, recording::recorder_cpus());
    const auto lesson_started = std::chrono::steady_clock::now();
    runner::Session lesson(started);
    ASSERT_TRUE(runner::poll_until([&] { return !runner::children_of(lesson.pid()).empty(); }, 5s))
        << "orphanwatch did not fork";
    options.push_back(
        recording::attacher_options(paths("attached"), dir / "attached.csv", {lesson.pid()}));
    options.back().env.push_back("COLUMNS=100");

    // lifeprobe on a terminal, the recorder's job its foreground group: the
    // line typed at its prompt reaches it (a job left in the background
    // would be stopped reading the terminal).
    runner::Options typed =
        recorder_options({"-q"}, dir / "typed.csv", recording::lesson("lifeprobe"));
    typed.terminal = true;
    runner::Session on_terminal(typed);

    const std::chrono::duration<double> late = std::chrono::steady_clock::now() - lesson_started;
    const auto results = runner::run_all(options);
    lesson.finish();
    {
        SCOPED_TRACE("lifeprobe on a terminal, a typed line");
        ASSERT_TRUE(on_terminal.wait_for_output("Waiting for input", 15s))
            << on_terminal.result().describe();
        on_terminal.send("ok\n");
        Recorded rec;
        rec.result = on_terminal.finish();
        collect(rec, dir / "typed.csv");
        EXPECT_TRUE(runner::exited_with(rec.result, 0));
        EXPECT_FALSE(rec.result.timed_out) << rec.describe();
        EXPECT_EQ(recording::by_pid(rec.rows).size(), 2u) << rec.describe();
        for (const Row &r : rec.rows) {
            ASSERT_NE(r.state, 'T') << "stopped: not in the foreground\n" << rec.describe();
        }
    }
    const auto seen_of = [&](const std::string &name, const runner::Result &result) {
        Seen seen;
        seen.rec.result = result;
        collect(seen.rec, dir / (name + ".csv"));
        seen.svg = picture::elements(runner::read_file(dir / (name + ".svg")).value_or(""));
        seen.text = picture::text(result.err);
        seen.trace = runner::read_file(dir / (name + ".json")).value_or("");
        return seen;
    };
    for (std::size_t i = 0; i < std::size(lessons); ++i) {
        SCOPED_TRACE(lessons[i].name);
        lessons[i].check(seen_of(lessons[i].name, results[i]));
    }
    SCOPED_TRACE("orphanwatch, attached with -p");
    check_attached(seen_of("attached", results.back()), lesson.pid(), late.count());
}

} // namespace
