// proctimeline --live, judged by what a user sees: the recorder runs on a
// pseudo-terminal, and what it writes there is played into a terminal
// emulator and read back as a screen. Between the runs of the recorder, a
// shell prints the terminal's modes (stty -g), so that they can be compared
// before and after. With a command whose output goes to that terminal, the
// screen is shared: the command's terminal above, the timeline below.
#include "recording.h"
#include "runner.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{

#ifdef SUITE_HAVE_VTERM

const std::string recorder = runner::program("proctimeline");

// /bin/sh on an 80x24 terminal: the modes, the recorder with `args` (its
// output into `redirect` when given), its status, the modes again. The
// shell survives Ctrl-C (its trap runs once the recorder is over).
runner::Options on_terminal(const std::vector<std::string> &args,
                            const std::vector<std::string> &env, const std::string &redirect = "")
{
    const std::string modes = "printf 'modes %s\\n' \"$(stty -g)\"";
    runner::Options o;
    o.argv = {"/bin/sh", "-c",
              "trap : INT; " + modes + "; \"$@\"" +
                  (redirect.empty() ? "" : " >'" + redirect + "' 2>&1") + "; echo \"status $?\"; " +
                  modes,
              "sh", recorder};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.terminal = true;
    o.columns = 80;
    o.rows = 24;
    o.env = env;
    o.timeout = 20s;
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// A job to watch, started by the test, kept off the hog's processor.
runner::Options job(const std::string &script, bool input_open = false)
{
    runner::Options o;
    o.argv = {"/bin/sh", "-c", script};
    o.keep_input_open = input_open;
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// A recorder on a terminal and the screen a user sees there.
struct Live {
    runner::Session session;
    screen::Screen screen{24, 80};

    explicit Live(const runner::Options &o) : session(o)
    {
    }
    // Waits until `seen` holds for the screen, the screen brought up to
    // date as output arrives.
    bool wait_for(const std::function<bool(const screen::Screen &)> &seen,
                  std::chrono::milliseconds limit)
    {
        return session.wait_until(
            [&](const runner::Result &r) {
                screen.feed(r.out);
                return seen(screen);
            },
            limit);
    }
    void resize(unsigned short columns, unsigned short rows)
    {
        screen.feed(session.result().out);
        screen.resize(rows, columns);
        session.resize(columns, rows);
    }
    const runner::Result &finish()
    {
        session.finish();
        screen.feed(session.result().out);
        return session.result();
    }
    // The recorder, the shell's child.
    pid_t recorder_pid() const
    {
        const auto children = runner::children_of(session.pid());
        return children.empty() ? -1 : children.front();
    }
    std::string describe() const
    {
        return session.result().command + "\n" + screen.describe();
    }
};

// The row of a process on the screen: "PID PARENT COMMAND ... strip", the
// strip asleep so far (a frame comes in pieces: its end is there).
bool shows_asleep(const screen::Screen &s, pid_t pid)
{
    const int row = s.find_row(std::to_string(pid) + " ");
    return row >= 0 && std::regex_search(s.row(row), std::regex(" S+\\.* *$"));
}

// The terminal as it was before the recorder, once it is over: the
// alternate screen left, the cursor shown, the same modes; and the status
// the shell saw.
void expect_given_back(Live &live, int status)
{
    const runner::Result &r = live.finish();
    SCOPED_TRACE(live.describe());
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_NE(r.out.find("status " + std::to_string(status) + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(live.screen.ever_alternate()) << "no frame was drawn";
    EXPECT_FALSE(live.screen.alternate()) << "the alternate screen was not left";
    EXPECT_TRUE(live.screen.cursor_ever_hidden());
    EXPECT_TRUE(live.screen.cursor_visible()) << "the cursor was left hidden";
    std::vector<std::string> modes;
    const std::regex modes_re("modes ([0-9a-f:]+)\n");
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), modes_re), end; m != end; ++m) {
        modes.push_back((*m)[1]);
    }
    ASSERT_EQ(modes.size(), 2u) << r.out;
    EXPECT_EQ(modes[0], modes[1]) << "the terminal's modes changed";
}

// The width a frame was drawn for: the title bar, in reverse video, ends
// with "q: stop" one column before the terminal's last. (The last column is
// not judged: the emulator drops some characters written there, after a
// repeat sequence, that a real terminal shows.)
bool drawn_to_width(const screen::Screen &s)
{
    const std::string title = s.row(0);
    const std::size_t stop = title.size() - 8;
    return s.alternate() && title.size() == static_cast<std::size_t>(s.columns()) &&
           title.rfind("q: stop") == stop && s.reversed(0, 0) &&
           s.reversed(0, static_cast<int>(stop) + 6);
}

// The row of the timeline's title bar, in reverse video ("proctimeline
// ..."), or -1.
int title_row(const screen::Screen &s)
{
    for (int r = 0; r < s.rows(); ++r) {
        if (s.reversed(r, 0) && s.row(r).rfind(" proctimeline", 0) == 0) {
            return r;
        }
    }
    return -1;
}

// The rows of the command's terminal above the timeline on a screen of
// `rows`: half of them, the timeline keeping at least 8.
int pane_rows(int rows)
{
    return rows - std::max(std::min(rows - 1, 8), rows / 2);
}

// The screen shared as it should be: each of `lines` on its row from the top
// of the command's terminal, the title bar right under that terminal, drawn
// to the full width, and the timeline's heads below it.
bool shared_as_expected(const screen::Screen &s, const std::vector<std::string> &lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (s.row(static_cast<int>(i)).rfind(lines[i], 0) != 0) {
            return false;
        }
    }
    const int title = title_row(s);
    const int heads = s.find_row("PID PARENT COMMAND");
    return title == pane_rows(s.rows()) && s.reversed(title, s.columns() - 2) && heads > title;
}

// A command that shares the terminal: the shell sets its terminal to end
// lines as a terminal does ("\r\n"; the runner's terminal, whose modes it
// starts with, writes "\n" alone), then runs `script`.
std::vector<std::string> lesson(const std::string &script)
{
    return {"--live", "--", "/bin/sh", "-c", "stty onlcr; " + script};
}

// The last frame stays once the job is over, its title saying how the job
// ended, until a key is typed: the recorder is still there, the shell has
// not gone on; then the terminal is given back.
void expect_held_until_a_key(Live &live, const std::string &ending, int status)
{
    ASSERT_TRUE(live.wait_for(
        [&](const auto &s) {
            const int title = title_row(s);
            return title >= 0 && s.row(title).find(ending + ", ") != std::string::npos &&
                   s.row(title).find("press a key") != std::string::npos;
        },
        10s))
        << live.describe();
    // The job is over: what the recorder does now, it does by itself.
    EXPECT_FALSE(live.session.wait_until([](const runner::Result &r) { return r.exited; }, 1500ms))
        << "the recorder did not wait for a key\n"
        << live.describe();
    EXPECT_GT(live.recorder_pid(), 0) << live.describe();
    EXPECT_EQ(live.session.result().out.find("status "), std::string::npos)
        << live.session.result().out;
    live.session.send("x");
    expect_given_back(live, status);
}

// Whether perf events may be opened here: tried with --exact ("" when
// they may, else why not).
std::string exact_refused()
{
    runner::Options o;
    o.argv = {recorder, "--exact", "-q", "--", "/bin/true"};
    const runner::Result r = runner::run(o);
    if (r.exited && r.exit_code == 1 && r.err.find("perf events") != std::string::npos) {
        return r.err;
    }
    return "";
}

#endif

// Attached to a shell that starts a sleep and leaves it an orphan: while
// they run, the frames show both processes with their state letters in
// colour, a processor's row, and the adoption among the events as it
// happens; a resize is followed both ways; at the end the terminal is given
// back as it was.
TEST(ProctimelineLive, DrawsTheJobAsItRunsFollowsAResizeAndGivesTheTerminalBack)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    runner::become_subreaper(); // the orphan comes here, and is reaped here
    runner::Session watched(job("read x; sleep 2 & exec sleep 0.6", true));
    const pid_t parent = watched.pid();
    Live live(on_terminal({"-q", "-p", std::to_string(parent), "--live"},
                          {"TERM=xterm-256color", "NO_COLOR="}));

    ASSERT_TRUE(live.wait_for([&](const auto &s) { return shows_asleep(s, parent); }, 10s))
        << live.describe();
    EXPECT_TRUE(live.screen.alternate() && !live.screen.cursor_visible()) << live.describe();
    const std::string row = live.screen.row(live.screen.find_row(std::to_string(parent) + " "));
    EXPECT_NE(row.find(" sh "), std::string::npos) << row;
    EXPECT_GT(live.screen.coloured_cells(), 0) << "no colour\n" << live.describe();
    EXPECT_TRUE(drawn_to_width(live.screen)) << live.describe();

    watched.send("\n"); // the shell starts its two sleeps
    pid_t orphan = -1;
    ASSERT_TRUE(live.wait_for(
        [&](const auto &s) {
            const auto children = runner::children_of(parent);
            orphan = children.empty() ? orphan : children.front();
            return orphan > 0 && shows_asleep(s, orphan) && s.find_row("cpu ") >= 0;
        },
        10s))
        << live.describe();

    live.resize(100, 30);
    EXPECT_TRUE(live.wait_for(drawn_to_width, 5s)) << "not redrawn wider\n" << live.describe();
    live.resize(64, 20);
    EXPECT_TRUE(live.wait_for(drawn_to_width, 5s)) << "not redrawn narrower\n" << live.describe();

    // The parent ends and the orphan gets its new parent, shown while the
    // orphan still sleeps.
    const std::string adoption =
        "parent " + std::to_string(parent) + " -> " + std::to_string(getpid());
    bool orphan_alive = false;
    ASSERT_TRUE(live.wait_for(
        [&](const auto &s) {
            const char state = runner::process_state(orphan);
            orphan_alive = state != '\0' && state != 'Z';
            for (int r = 0; r < s.rows(); ++r) {
                if (s.row(r).find(adoption) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        10s))
        << live.describe();
    EXPECT_TRUE(orphan_alive) << "the adoption was shown only after the orphan ended";
    // The orphan's end, reaped here at once: then nothing is left to watch.
    ASSERT_TRUE(live.session.wait_until(
        [&](const runner::Result &r) {
            (void)waitpid(orphan, nullptr, WNOHANG);
            return r.exited;
        },
        10s))
        << live.describe();
    expect_given_back(live, 0);
#endif
}

// Ctrl-C, SIGTERM, SIGHUP and q typed end the watching, not the process
// watched, and give the terminal back; colour is used on 256-colour and
// 8-colour terminals, unless NO_COLOR is set and not empty.
TEST(ProctimelineLive, CtrlCSigtermSighupAndQEndTheWatchingAndGiveTheTerminalBack)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    runner::Session watched(job("exec sleep 30"));
    const std::string pid = std::to_string(watched.pid());
    struct Case {
        const char *name;
        int sig; // SIGINT: Ctrl-C typed on the terminal; 0: q typed
        std::vector<std::string> env;
        bool colour;
    };
    const Case cases[] = {
        {"Ctrl-C, NO_COLOR=1", SIGINT, {"TERM=xterm-256color", "NO_COLOR=1"}, false},
        {"SIGTERM, 256 colours", SIGTERM, {"TERM=xterm-256color", "NO_COLOR="}, true},
        {"SIGHUP, 8 colours", SIGHUP, {"TERM=xterm", "NO_COLOR="}, true},
        {"q", 0, {"TERM=xterm-256color", "NO_COLOR="}, true},
    };
    std::vector<std::unique_ptr<Live>> runs;
    for (const Case &c : cases) {
        runs.push_back(std::make_unique<Live>(on_terminal({"-q", "-p", pid, "--live"}, c.env)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Live &live = *runs[i];
        ASSERT_TRUE(
            live.wait_for([&](const auto &s) { return shows_asleep(s, watched.pid()); }, 10s))
            << live.describe();
        EXPECT_EQ(live.screen.coloured_cells() > 0, cases[i].colour) << live.describe();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].sig == SIGINT || cases[i].sig == 0) {
            runs[i]->session.send(cases[i].sig == 0 ? "q" : "\x03");
        } else {
            ASSERT_GT(runs[i]->recorder_pid(), 0) << runs[i]->describe();
            kill(runs[i]->recorder_pid(), cases[i].sig);
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_given_back(*runs[i], 0);
    }
    EXPECT_EQ(runner::process_state(watched.pid()), 'S') << "the watched process was ended";
#endif
}

// With a command whose output is redirected, the view is drawn as for
// processes attached to, the command reads end of file rather than the
// terminal, and its status is the recorder's.
TEST(ProctimelineLive, WithACommandWhoseOutputIsRedirected)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    runner::TempDir dir;
    const std::string out = dir / "out.txt";
    Live redirected(on_terminal(
        {"-q", "--live", "--", "/bin/sh", "-c", "read x; echo \"read $?\"; sleep 0.3; exit 3"},
        {"TERM=xterm-256color"}, out));
    ASSERT_TRUE(redirected.wait_for(drawn_to_width, 10s)) << redirected.describe();
    expect_given_back(redirected, 3);
    EXPECT_EQ(runner::read_file(out), "read 1\n") << "the command did not read end of file";
#endif
}

// With a command whose output goes to the terminal, the two share it: what
// the command prints is on the rows of its terminal at the top, the
// timeline below, the lines counted there. Typed keys, q among them, reach
// the command, and its output arrives as it is made (the first lines are
// there while it waits for the next). Once the job is over, the last frame
// stays until a key is typed.
TEST(ProctimelineLive, SharesTheTerminalWithTheCommandAndPassesItsKeys)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    Live live(on_terminal(lesson("echo first line; echo second line; read x; echo \"got $x\"; "
                                 "exit 3"),
                          {"TERM=xterm-256color", "NO_COLOR="}));
    ASSERT_TRUE(live.wait_for(
        [](const auto &s) {
            return shared_as_expected(s, {"first line", "second line"}) &&
                   s.find_row("printed 2 ") >= 0;
        },
        10s))
        << live.describe();
    EXPECT_EQ(live.session.result().out.find("status "), std::string::npos)
        << "the command ended before it read its line\n"
        << live.describe();

    live.session.send("q");
    live.session.send("hello\r"); // Enter, as a terminal sends it
    ASSERT_TRUE(live.wait_for(
        [](const auto &s) {
            return shared_as_expected(s, {"first line", "second line", "got qhello"}) &&
                   s.find_row("printed 3 ") >= 0;
        },
        10s))
        << live.describe();
    expect_held_until_a_key(live, "exit 3", 3);
    // The frames went with the alternate screen; what the command's
    // terminal showed stays, written once that screen is left (with the
    // echo of the keys, where the terminal echoes), before the recorder's
    // report.
    const std::string &out = live.session.result().out;
    const std::size_t left = out.rfind("\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << live.describe();
    EXPECT_TRUE(std::regex_search(out.substr(left),
                                  std::regex("^[^\n]*first line\r?\nsecond line\r?\n(qhello\r?\n)?"
                                             "got qhello\r?\n")))
        << out.substr(left);
#endif
}

// The title bar says how the recording is made, as every view's header
// does, while recording and in the held last frame: every switch where
// perf events are allowed (the default then), else a look every interval.
TEST(ProctimelineLive, TitleBarSaysHowTheRecordingIsMade)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    struct Case {
        std::vector<std::string> options;
        std::string words;
        bool needs_exact;
    };
    const Case cases[] = {
        {{}, "  every switch  ", true},
        {{"--sampled"}, "  a look every 10 ms  ", false},
        {{"--sampled", "-i", "25"}, "  a look every 25 ms  ", false},
    };
    const std::string refused = exact_refused();
    // The cases side by side, each on a terminal of its own, looked at in
    // turn: first recording (the seconds so far follow the words), then the
    // last frame held (the ending follows them).
    struct Watch {
        const Case *c;
        std::unique_ptr<Live> live;
        int seen = 0; // 0: nothing yet, 1: recording, 2: held
    };
    std::vector<Watch> watches;
    for (const Case &c : cases) {
        if (c.needs_exact && !refused.empty()) {
            std::printf("skipped %s: perf events refused here: %s", c.words.c_str(),
                        refused.c_str());
            continue;
        }
        std::vector<std::string> args = c.options;
        const auto tail = lesson("sleep 1.5");
        args.insert(args.end(), tail.begin(), tail.end());
        watches.push_back(
            {&c, std::make_unique<Live>(on_terminal(args, {"TERM=xterm-256color", "NO_COLOR="}))});
    }
    const auto shows = [](const Watch &w, const screen::Screen &s) {
        const std::string title = s.row(std::max(title_row(s), 0));
        return w.seen == 0 ? std::regex_search(title, std::regex(w.c->words + "[0-9]+\\.[0-9] s"))
                           : title.find(w.c->words + "exit 0, ") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
        all = true;
        for (Watch &w : watches) {
            if (w.seen < 2 && w.live->wait_for([&](const auto &s) { return shows(w, s); }, 50ms)) {
                ++w.seen;
            }
            all = all && w.seen == 2;
        }
    }
    for (Watch &w : watches) {
        SCOPED_TRACE(w.c->words);
        ASSERT_EQ(w.seen, 2) << (w.seen == 0 ? "never seen recording" : "never seen held") << "\n"
                             << w.live->describe();
        expect_held_until_a_key(*w.live, "exit 0", 0);
    }
#endif
}

// With a lesson's theory asked, the held last frame shows the table under
// its title bar: each row what, then theory | run | verdict. memgrain's
// page size is the kernel's, in theory and in the run.
TEST(ProctimelineLive, HeldFrameShowsTheTheoryBesideTheRun)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    const std::string page = std::to_string(sysconf(_SC_PAGESIZE));
    std::vector<std::string> args = {"--live", "--theory", "memgrain", "--"};
    const auto program = recording::lesson("memgrain");
    args.insert(args.end(), program.begin(), program.end());
    Live live(on_terminal(args, {"TERM=xterm-256color", "NO_COLOR="}));
    ASSERT_TRUE(live.wait_for(
        [&](const auto &s) {
            const int title = title_row(s);
            const int heading = s.find_row("theory beside the run: memgrain");
            const int row = s.find_row("the page size, in bytes");
            return title >= 0 && s.row(title).find("press a key") != std::string::npos &&
                   heading == title + 1 && row > heading &&
                   s.row(row).find(": theory " + page + " | run " + page + " | agrees") !=
                       std::string::npos;
        },
        10s))
        << live.describe();
    expect_held_until_a_key(live, "exit 0", 0);
#endif
}

// Ctrl-C typed interrupts the command through its terminal, as on a
// terminal of its own (the recorder is not interrupted: the frame stays
// until a key); a resize gives the command's terminal the size of the
// upper part of the new screen, the command is told (SIGWINCH), and both
// parts are drawn anew.
TEST(ProctimelineLive, SharedTerminalTakesCtrlCAndFollowsAResize)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    Live live(on_terminal(lesson("trap 'stty size' WINCH; stty size; "
                                 "while :; do sleep 0.1; done"),
                          {"TERM=xterm-256color", "NO_COLOR="}));
    ASSERT_TRUE(live.wait_for([](const auto &s) { return shared_as_expected(s, {"12 80"}); }, 10s))
        << live.describe();

    struct Size {
        unsigned short columns, rows;
    };
    std::vector<std::string> told = {"12 80"};
    for (const Size size : {Size{100, 30}, Size{64, 20}}) {
        live.resize(size.columns, size.rows);
        told.push_back(std::to_string(pane_rows(size.rows)) + " " + std::to_string(size.columns));
        EXPECT_TRUE(live.wait_for([&](const auto &s) { return shared_as_expected(s, told); }, 10s))
            << "not told " << told.back() << ", or not drawn anew\n"
            << live.describe();
    }

    live.session.send("\x03");
    expect_held_until_a_key(live, "ended by SIGINT (130)", 130);
#endif
}

// SIGTERM or SIGHUP sent to the recorder ends the command (SIGHUP as a
// hang-up of its terminal) and the recorder with it, without waiting for a
// key, the terminal given back as it was.
TEST(ProctimelineLive, SharedTerminalEndsOnSigtermAndSighupWithoutAKey)
{
#ifndef SUITE_HAVE_VTERM
    GTEST_SKIP() << "libvterm (libvterm-dev) is not installed: the screen cannot be read";
#else
    struct Case {
        int sig;
        int status;
    };
    const Case cases[] = {{SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}};
    std::vector<std::unique_ptr<Live>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        runs.push_back(std::make_unique<Live>(
            on_terminal(lesson("echo ready; while :; do sleep 0.1; done"), {"TERM=xterm"})));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(sigabbrev_np(cases[i].sig));
        Live &live = *runs[i];
        ASSERT_TRUE(
            live.wait_for([](const auto &s) { return shared_as_expected(s, {"ready"}); }, 10s))
            << live.describe();
        ASSERT_GT(live.recorder_pid(), 0) << live.describe();
        kill(live.recorder_pid(), cases[i].sig);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(sigabbrev_np(cases[i].sig));
        expect_given_back(*runs[i], cases[i].status);
    }
#endif
}

} // namespace
