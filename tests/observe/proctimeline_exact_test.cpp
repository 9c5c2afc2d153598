// proctimeline from the kernel's records (perf events): every switch of the
// job's processes onto and off a processor, every fork, exec and exit. Two
// busy processes pinned to one processor hand it to each other, never both
// on it, and the views draw exactly those turns; the records' time on a
// processor agrees with the kernel's schedstat; a flood of 2,000 short
// processes is recorded whole; cpushare's children wait longer between
// turns the higher their nice value. Where perf events are refused (a
// seccomp rule stands in for a machine that refuses them), the recorder
// samples and says so in one line, or, with --exact, refuses to run. The
// buffers are read whenever one is half full; a loss, even at the very end
// of the job, is said in every view. Processes attached to beyond the limit
// of open files, and a processor without its event (refused there, or come
// online), are sampled and said, the rest of the recording going on.
//
// Every test but the refusals skips where perf events are refused.
#include "pinned.h"
#include "theory_table.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using recording::Recorded;

namespace
{

// One line of --records.
struct Record {
    double t = 0;
    pid_t pid = 0;
    int cpu = -1;
    std::string kind, detail;
};

const std::string records_header = "time,pid,processor,kind,detail";

std::vector<Record> parse_records(const std::string &text, std::vector<std::string> &problems)
{
    std::vector<Record> out;
    const auto lines = runner::split_lines(text);
    if (lines.empty() || lines[0] != records_header) {
        problems.push_back("records header is not \"" + records_header + "\"");
        return out;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f;
        std::stringstream line(lines[i]);
        for (std::string field; std::getline(line, field, ',');) {
            f.push_back(field);
        }
        f.resize(5);
        try {
            out.push_back({std::stod(f[0]), std::stoi(f[1]), std::stoi(f[2]), f[3], f[4]});
        } catch (const std::exception &) {
            problems.push_back("records line " + std::to_string(i + 1) + ": " + lines[i]);
        }
    }
    return out;
}

// A turn on a processor: from a switch in to the switch out (or exit).
struct Turn {
    pid_t pid;
    int cpu;
    double from, to;
    bool preempted; // it ended taken off while runnable
};

std::vector<Turn> turns_of(const std::vector<Record> &records)
{
    std::vector<Turn> turns;
    std::map<pid_t, const Record *> in;
    for (const Record &r : records) {
        if (r.kind == "switch-in") {
            in[r.pid] = &r;
        } else if ((r.kind.starts_with("switch-out") || r.kind == "exit") && in.count(r.pid)) {
            turns.push_back(
                {r.pid, in[r.pid]->cpu, in[r.pid]->t, r.t, r.kind == "switch-out-preempted"});
            in.erase(r.pid);
        }
    }
    return turns;
}

// Time on a processor of each process, from its turns, up to `until`.
double running_until(const std::vector<Turn> &turns, pid_t pid, double until)
{
    double sum = 0;
    for (const Turn &t : turns) {
        if (t.pid == pid && t.from < until) {
            sum += std::min(t.to, until) - t.from;
        }
    }
    return sum;
}

// A recording with --records and the rest of the views.
struct Exact {
    Recorded run;
    std::vector<Record> records;
    std::string trace;
};

// proctimeline -c --records --trace [args] -- command, the recorder on
// `cpus` (by default off the processor where a FIFO 99 hog may run).
Exact record_exact(const std::vector<std::string> &command, std::vector<std::string> args = {},
                   runner::Options o = {}, std::vector<int> cpus = recording::recorder_cpus())
{
    runner::TempDir dir;
    const std::string csv = dir / "samples.csv", records = dir / "records.csv",
                      trace = dir / "trace.json";
    o.argv = {runner::program("proctimeline"), "-c", csv, "--records", records, "--trace", trace};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.push_back("--");
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    o.env.push_back("COLUMNS=100");
    o.timeout = 40s;
    recording::confine_recorder(o, cpus);
    Exact e;
    e.run.result = runner::run(o);
    recording::collect(e.run, csv);
    e.records = parse_records(runner::read_file(records).value_or(""), e.run.problems);
    e.trace = runner::read_file(trace).value_or("");
    return e;
}

// Whether perf events may be opened here: tried with --exact.
std::string exact_refused()
{
    runner::Options o;
    o.argv = {runner::program("proctimeline"), "--exact", "-q", "--", "/bin/true"};
    const runner::Result r = runner::run(o);
    if (r.exited && r.exit_code == 1 && r.err.find("perf events") != std::string::npos) {
        return r.err;
    }
    return "";
}

// The count the header says was lost: "every switch (N records lost",
// or -1 when it says none.
long long said_lost(const std::string &text)
{
    const std::string before = "every switch (";
    for (std::size_t at = text.find(before); at != std::string::npos;
         at = text.find(before, at + 1)) {
        std::size_t end = 0;
        const std::string rest = text.substr(at + before.size());
        try {
            const long long n = std::stoll(rest, &end);
            if (rest.compare(end, 13, " records lost") == 0 ||
                rest.compare(end, 12, " record lost") == 0) {
                return n;
            }
        } catch (const std::exception &) {
        }
    }
    return -1;
}

#define SKIP_UNLESS_EXACT()                                                                        \
    if (const std::string why = exact_refused(); !why.empty()) {                                   \
        GTEST_SKIP() << "perf events refused here: " << why;                                       \
    }

// The command pinned to one processor: a shell that becomes the lesson.
std::vector<std::string> pinned(int cpu, const std::string &program, const std::string &tail = "")
{
    std::string lesson;
    for (const auto &word : recording::lesson(program)) {
        lesson += " '" + word + "'";
    }
    return {"/bin/sh", "-c", "exec taskset -c " + std::to_string(cpu) + lesson + tail};
}

// The share of a processor's time the kernel counts as nobody's run time
// (interrupts, and time a virtual machine's host took: steal), from
// /proc/stat before and after.
struct NotRunTime {
    int cpu;
    std::vector<long long> before = fields();
    std::vector<long long> fields() const
    {
        std::stringstream in(runner::read_file("/proc/stat").value_or(""));
        const std::string name = "cpu" + std::to_string(cpu);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + " ", 0) == 0) {
                std::stringstream words(line.substr(name.size()));
                std::vector<long long> f;
                for (long long x; words >> x;) {
                    f.push_back(x);
                }
                return f;
            }
        }
        return {};
    }
    double share() const
    {
        const auto after = fields();
        if (after.size() < 8 || before.size() < 8) {
            return 0;
        }
        long long all = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            all += after[i] - before[i];
        }
        const long long lost =
            (after[5] - before[5]) + (after[6] - before[6]) + (after[7] - before[7]);
        return all > 0 ? static_cast<double>(lost) / static_cast<double>(all) : 0;
    }
};

} // namespace

// twinflood pinned: the two twins' turns on their processor never overlap,
// and each one's turn is followed by the other's; the time on a processor
// the records give each twin agrees with the kernel's schedstat (the
// samples) within 2 %; and the trace draws exactly those turns as running.
// A turn is measured by the clock; schedstat leaves out what the kernel
// counts as nobody's (interrupts, and on a virtual machine the host's
// steal): where /proc/stat shows such time on that processor, schedstat
// may fall short of the turns by up to its share more.
TEST(ProctimelineExact, TwoBusyProcessesHandTheProcessorToEachOther)
{
    SKIP_UNLESS_EXACT();
    const int cpu = runner::allowed_cpus().front();
    const NotRunTime not_run{cpu};
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    const Exact e = record_exact(pinned(cpu, "twinflood", " >/dev/null"), {"-t", "1.5", "-o", svg},
                                 {}, recording::recorder_cpus(cpu, true));
    // Thousands of turns, drawn a pixel's worth at a time.
    EXPECT_LT(runner::read_file(svg).value_or("").size(), 1000000u);
    const double run_share = 1 - not_run.share();
    ASSERT_TRUE(runner::exited_with(e.run.result, 130)) << e.run.describe();
    ASSERT_EQ(e.run.problems, std::vector<std::string>{});
    EXPECT_NE(e.run.result.err.find("; every switch;"), std::string::npos) << e.run.result.err;
    std::set<pid_t> twins;
    for (const auto &[pid, track] : recording::by_pid(e.run.rows)) {
        twins.insert(pid);
    }
    ASSERT_EQ(twins.size(), 2u) << e.run.describe();
    // From the second twin's fork on: both pinned (the first one ran as a
    // shell, unpinned, before that).
    double both_from = 1e9;
    for (const Record &r : e.records) {
        if (r.kind == "fork" && twins.count(r.pid) != 0) {
            both_from = std::min(both_from, r.t);
        }
    }
    const std::vector<Turn> all_turns = turns_of(e.records);
    std::vector<Turn> turns;
    for (const Turn &t : all_turns) {
        if (twins.count(t.pid) != 0 && t.from >= both_from) {
            turns.push_back(t);
        }
    }
    ASSERT_GT(turns.size(), 50u) << "too few turns in 3 s";
    // twinflood writes to /dev/null, which never blocks: a twin leaves the
    // processor still runnable (preempted), to wait for it, not to sleep.
    const auto preempted =
        std::count_if(turns.begin(), turns.end(), [](const Turn &t) { return t.preempted; });
    EXPECT_GE(static_cast<double>(preempted), 0.9 * static_cast<double>(turns.size()));
    // Each hands the processor to the other. Now and then a kernel thread
    // or an interrupt takes it from a twin for a moment (well under a
    // millisecond) and gives it back: not a turn of the other's. A process
    // outside the test (the locks keep only the suite's own off) may come
    // between the twins for longer, and the scheduler may then give the
    // processor back to the same twin: most turns, not all, are handed over.
    std::size_t handed = 0, kept = 0;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].cpu, cpu);
        if (i > 0) {
            ASSERT_GE(turns[i].from, turns[i - 1].to)
                << turns[i - 1].pid << " and " << turns[i].pid << " both on cpu " << cpu << " at "
                << turns[i].from;
            const bool same = turns[i].pid == turns[i - 1].pid;
            handed += same ? 0 : 1;
            kept += same && turns[i].from - turns[i - 1].to >= 1e-3 ? 1 : 0;
        }
    }
    EXPECT_GE(static_cast<double>(handed), 0.8 * static_cast<double>(handed + kept))
        << kept << " times a twin had the processor again after a while without the other";
    for (pid_t pid : twins) {
        const auto &track = recording::by_pid(e.run.rows).at(pid);
        const recording::Row *last = nullptr;
        for (const auto &row : track) {
            if (row.state != 'Z' && row.cpu > 0.2) {
                last = &row;
            }
        }
        ASSERT_NE(last, nullptr) << e.run.describe();
        // schedstat within 2 % of the turns' sum, less up to the share of
        // that processor's time that was nobody's.
        const double turns_sum = running_until(all_turns, pid, last->t);
        EXPECT_LE(last->cpu, 1.02 * turns_sum) << "twin " << pid << " at " << last->t << " s";
        // (/proc/stat counts that share in whole ticks over the whole run,
        // and not evenly over the two twins: up to 10 % more where there is
        // any; this machine's steal ranged from 10 to 22 %.)
        const double slack = run_share < 1 ? 0.10 : 0.02;
        EXPECT_GE(last->cpu, (run_share - slack) * turns_sum)
            << "twin " << pid << " at " << last->t << " s, not run share " << 1 - run_share;
    }
#ifdef SUITE_HAVE_JSON
    const trace::Read t = trace::read(e.trace);
    for (pid_t pid : twins) {
        double drawn = 0;
        for (const auto &slice : t.slices.at(pid)) {
            if (slice.name == "running") {
                drawn += slice.to - slice.from;
                // Every running slice is one turn, or starts at the
                // process's first record, when that took it off a processor.
                const auto first = std::find_if(e.records.begin(), e.records.end(),
                                                [&](const Record &r) { return r.pid == pid; });
                const bool at_start = std::abs(first->t - slice.from) < 2e-6;
                const bool a_turn =
                    std::any_of(all_turns.begin(), all_turns.end(), [&](const Turn &x) {
                        return x.pid == pid && std::abs(x.from - slice.from) < 2e-6;
                    });
                EXPECT_TRUE(a_turn || at_start) << pid << " running from " << slice.from << " s";
            }
        }
        EXPECT_NEAR(drawn, running_until(all_turns, pid, 1e9), 1e-3) << pid;
    }
#endif
}

// A shell that runs /bin/true 2,000 times: every one recorded, with its
// fork from the shell, its exec and its exit, in that order, and nothing
// said lost. Under the sanitizers, which slow the recorder several times
// over, records may be lost: then the header says so, counting at least
// as many as are missing.
TEST(ProctimelineExact, TwoThousandShortProcessesAllRecorded)
{
    SKIP_UNLESS_EXACT();
    const Exact e = record_exact(
        {"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done"});
    ASSERT_TRUE(runner::exited_with(e.run.result, 0)) << e.run.describe();
    ASSERT_EQ(e.run.problems, std::vector<std::string>{});
    const pid_t shell = e.run.command;
    std::map<pid_t, std::string> seen; // by PID: its kinds in order
    for (const Record &r : e.records) {
        if (r.kind == "fork" && r.detail == std::to_string(shell)) {
            seen[r.pid] += "fork ";
        } else if (seen.count(r.pid) != 0 && (r.kind == "exec" || r.kind == "exit")) {
            seen[r.pid] += r.kind == "exec" ? r.detail + " " : "exit";
        }
    }
    // The events were open on the shell before it ran: its own exec is there.
    EXPECT_TRUE(std::any_of(e.records.begin(), e.records.end(), [&](const Record &r) {
        return r.pid == shell && r.kind == "exec" && r.detail == "\"sh\"";
    })) << "no exec of the command recorded";
    // Records missing, at least: a fork for each child not seen, an exec
    // or an exit for each one seen without it.
    long long missing = 2000 - static_cast<long long>(seen.size());
    for (const auto &[pid, kinds] : seen) {
        missing += (kinds.find("\"true\"") == std::string::npos ? 1 : 0) +
                   (kinds.ends_with("exit") ? 0 : 1);
    }
    const long long lost = said_lost(e.run.result.err);
#ifdef SUITE_SANITIZE
    // The sanitizers slow the recorder several times over: it may then not
    // read the kernel's buffers in time. What it lost it must say.
    if (lost > 0) {
        EXPECT_GE(lost, missing) << e.run.result.err.substr(0, 2000);
        return;
    }
#endif
    EXPECT_EQ(lost, -1) << e.run.result.err.substr(0, 2000);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(seen.size(), 2000u);
    std::size_t whole = 0;
    for (const auto &[pid, kinds] : seen) {
        whole += kinds == "fork \"true\" exit" ? 1 : 0;
    }
    EXPECT_EQ(whole, 2000u);
    EXPECT_NE(e.run.result.err.find("; every switch;"), std::string::npos)
        << e.run.result.err.substr(0, 2000);
}

// Perf events refused (a seccomp rule makes perf_event_open fail with
// EACCES, as kernel.perf_event_paranoid 3 does): by default the recorder
// samples, says why and how to allow it in one line, and ends with the
// command's status; with --exact it refuses before the command runs,
// status 1; with --sampled it never tries (perf_event_open would kill it).
// Refused for want of descriptors (EMFILE), the advice is the limit of
// open files.
TEST(ProctimelineExact, RefusedPerfEventsSampleOrRefuse)
{
    runner::TempDir dir;
    const std::string marker = dir / "ran";
    const std::string tried = "exact switches need perf events (perf_event_open: Permission "
                              "denied): run as root, or sysctl kernel.perf_event_paranoid=2";
    struct Case {
        std::vector<std::string> args;
        unsigned action;
        int status;
        std::string said; // the one line on standard error
        bool ran;
    } cases[] = {
        {{},
         runner::fail_with(EACCES),
         0,
         "proctimeline: " + tried + "; sampling /proc instead",
         true},
        {{"--exact"}, runner::fail_with(EACCES), 1, "proctimeline: --exact: " + tried, false},
        {{"--sampled"}, runner::kill_process(), 0, "", true},
        {{},
         runner::fail_with(EMFILE),
         0,
         "proctimeline: exact switches need perf events (perf_event_open: Too many open files): "
         "raise the limit of open files (ulimit -n); sampling /proc instead",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said.empty() ? "--sampled" : c.said);
        unlink(marker.c_str());
        runner::Options o;
        o.argv = {runner::program("proctimeline")};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.argv.insert(o.argv.end(), {"--", "/bin/sh", "-c", "echo > '" + marker + "'; exit 0"});
        o.env = {"COLUMNS=100"};
        o.syscall_rules = {{"perf_event_open", c.action}};
        const runner::Result r = runner::run(o);
        if (!r.setup_error.empty()) {
            GTEST_SKIP() << "no seccomp here: " << r.setup_error;
        }
        ASSERT_TRUE(runner::exited_with(r, c.status)) << r.describe();
        const auto lines = runner::split_lines(r.err);
        const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("perf events") != std::string::npos;
        });
        EXPECT_EQ(said, c.said.empty() ? 0 : 1) << r.err;
        if (!c.said.empty()) {
            EXPECT_EQ(lines.front(), c.said);
        }
        EXPECT_EQ(runner::read_file(marker).has_value(), c.ran);
        if (c.ran) {
            EXPECT_NE(r.err.find("; a look every 10 ms;"), std::string::npos) << r.err;
        }
    }
}

// 300 short processes write some 90 KiB of records in a quarter of a
// second; with buffers of 8 pages (PROCTIMELINE_RECORD_PAGES) and a look
// every 400 ms, only reading a buffer whenever it is half full, between the
// looks, keeps them all: every fork, exec and exit is there, nothing said
// lost. (Under the sanitizers the recorder may wake too late: a loss must
// then be said.)
TEST(ProctimelineExact, BuffersReadBetweenLooksWhenHalfFull)
{
    SKIP_UNLESS_EXACT();
    runner::Options o;
    o.env = {"PROCTIMELINE_RECORD_PAGES=8"};
    const Exact e =
        record_exact({"/bin/sh", "-c", "i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done"},
                     {"-i", "400"}, o);
    ASSERT_TRUE(runner::exited_with(e.run.result, 0)) << e.run.describe();
    std::map<std::string, int> kinds;
    for (const Record &r : e.records) {
        kinds[r.kind] += r.pid != e.run.command ? 1 : 0;
    }
    const long long lost = said_lost(e.run.result.err);
#ifdef SUITE_SANITIZE
    if (lost > 0) {
        EXPECT_GE(lost, 900 - kinds["fork"] - kinds["exec"] - kinds["exit"]);
        return;
    }
#endif
    EXPECT_EQ(lost, -1) << e.run.result.err.substr(0, 300);
    EXPECT_EQ(kinds["fork"], 300);
    EXPECT_EQ(kinds["exec"], 300);
    EXPECT_EQ(kinds["exit"], 300);
}

// Records lost at the very end of a job: the recorder is stopped (by the
// test) while the job, with buffers of one page (the diagnostic
// PROCTIMELINE_RECORD_PAGES), runs 300 short processes and ends; nothing
// comes after to make room for the kernel's own lost record, so only each
// event's count of its losses tells. Let go on, the recorder says the loss,
// at least as many as are missing, in the text, the picture, the trace and
// the records.
TEST(ProctimelineExact, LostRecordsSaidInEveryViewEvenAtTheEnd)
{
    SKIP_UNLESS_EXACT();
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg", csv = dir / "samples.csv",
                      records = dir / "records.csv", trace = dir / "trace.json", go = dir / "go";
    runner::Options o;
    o.argv = {runner::program("proctimeline"),
              "-c",
              csv,
              "--records",
              records,
              "--trace",
              trace,
              "-o",
              svg,
              "--",
              "/bin/sh",
              "-c",
              "echo ready; while [ ! -e '" + go +
                  "' ]; do sleep 0.01; done; "
                  "i=0; while [ $i -lt 300 ]; do /bin/true; i=$((i+1)); done"};
    o.env = {"PROCTIMELINE_RECORD_PAGES=1", "COLUMNS=100"};
    o.timeout = 40s;
    recording::confine_recorder(o, recording::recorder_cpus());
    runner::Session session(o);
    ASSERT_TRUE(session.wait_for_output("ready", 20s)) << session.result().describe();
    const std::vector<pid_t> shell = runner::children_of(session.pid());
    ASSERT_EQ(shell.size(), 1u);
    ASSERT_EQ(kill(session.pid(), SIGSTOP), 0);
    std::ofstream{go}.put('\n');
    const bool ended =
        runner::poll_until([&] { return runner::process_state(shell[0]) == 'Z'; }, 30s);
    kill(session.pid(), SIGCONT);
    ASSERT_TRUE(ended) << "the job did not end";
    const runner::Result &r = session.finish();
    ASSERT_TRUE(runner::exited_with(r, 0)) << r.describe();
    std::vector<std::string> problems;
    const auto recorded = parse_records(runner::read_file(records).value_or(""), problems);
    ASSERT_EQ(problems, std::vector<std::string>{});
    // Forks of the shell's children missing, and execs and exits of those
    // whose fork is there.
    std::map<pid_t, int> kinds;
    for (const Record &rec : recorded) {
        if (rec.kind == "fork" && rec.detail == std::to_string(shell[0])) {
            kinds[rec.pid] += 1;
        } else if (kinds.count(rec.pid) != 0 && (rec.kind == "exec" || rec.kind == "exit")) {
            kinds[rec.pid] += 1;
        }
    }
    long long missing = 300 - static_cast<long long>(kinds.size());
    for (const auto &[pid, n] : kinds) {
        missing += 3 - n;
    }
    ASSERT_GT(missing, 0) << "nothing lost with one page while the recorder was stopped";
    const long long lost = said_lost(r.err);
    EXPECT_GE(lost, missing) << r.err.substr(0, 2000);
    ASSERT_FALSE(recorded.empty());
    const Record &last = recorded.back();
    EXPECT_EQ(last.kind, "lost");
    EXPECT_EQ(last.detail, std::to_string(lost));
    const std::string said =
        "every switch (" + std::to_string(lost) + " records lost: buffer full)";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NE(runner::read_file(svg).value_or("").find(said), std::string::npos);
    EXPECT_NE(runner::read_file(trace).value_or("").find("\"recorded\":\"" + said + "\""),
              std::string::npos);
}

// -p on a shell and its 10 subshells, each running two sleeps in turn, the
// recorder allowed too few open files for an event on every processor of
// each: the recording goes on, every process in it, those without events
// sampled and said in the header (how many, the first PIDs, why) of the
// text and the trace. Each process, the second sleeps too (started after
// the events were opened, by a process followed or not), is either
// followed (its exit recorded) or said sampled (no record of it at all).
TEST(ProctimelineExact, AttachedProcessesBeyondTheDescriptorLimitSampled)
{
    SKIP_UNLESS_EXACT();
    runner::Options target;
    target.argv = {"/bin/sh", "-c",
                   "i=0; while [ $i -lt 10 ]; do (sleep 0.3; sleep 0.3; :) & i=$((i+1)); done; "
                   "echo ready; wait"};
    runner::Session job(target);
    ASSERT_TRUE(job.wait_for_output("ready", 20s)) << job.result().describe();
    runner::TempDir dir;
    const std::string csv = dir / "samples.csv", records = dir / "records.csv",
                      trace = dir / "trace.json";
    runner::Options o =
        recording::attacher_options({"--records", records, "--trace", trace}, csv, {job.pid()});
    // What the looks need, and room for events on a few processes only.
    const auto processors = static_cast<rlim_t>(sysconf(_SC_NPROCESSORS_ONLN));
    o.rlimits = {{RLIMIT_NOFILE, 80 + 4 * processors}};
    o.env = {"COLUMNS=100"};
    Recorded run;
    run.result = runner::run(o);
    job.finish();
    ASSERT_TRUE(runner::exited_with(run.result, 0)) << run.result.describe();
    run.rows = recording::parse_csv(runner::read_file(csv).value_or(""), run.problems);
    ASSERT_EQ(run.problems, std::vector<std::string>{});
    const std::size_t processes = recording::by_pid(run.rows).size();
    ASSERT_GE(processes, 21u) << run.describe();
    const std::string why = "): perf_event_open: Too many open files)";
    const std::size_t end = run.result.err.find(why);
    const std::size_t start = run.result.err.rfind("every switch (", end);
    ASSERT_NE(end, std::string::npos) << run.result.err;
    ASSERT_NE(start, std::string::npos) << run.result.err;
    const std::string said = run.result.err.substr(start, end + why.size() - start);
    EXPECT_NE(runner::read_file(trace).value_or("").find("\"recorded\":\"" + said + "\""),
              std::string::npos)
        << said;
    // "every switch (N processes sampled (p1, p2, p3, p4, p5 and M more): why)"
    const std::size_t sampled = std::stoul(said.substr(std::string("every switch (").size()));
    const std::size_t list = said.find("sampled (") + std::string("sampled (").size();
    std::stringstream pids(said.substr(list, said.find(')', list) - list));
    std::vector<pid_t> named;
    for (std::string pid; std::getline(pids, pid, ',');) {
        named.push_back(static_cast<pid_t>(std::stoi(pid)));
    }
    EXPECT_GT(sampled, 0u) << said;
    EXPECT_LT(sampled, processes) << said;
    EXPECT_EQ(named.size(), std::min<std::size_t>(sampled, 5)) << said;
    std::vector<std::string> problems;
    std::set<pid_t> exited, with_records;
    for (const Record &r : parse_records(runner::read_file(records).value_or(""), problems)) {
        with_records.insert(r.pid);
        if (r.kind == "exit") {
            exited.insert(r.pid);
        }
    }
    for (pid_t pid : named) {
        EXPECT_EQ(with_records.count(pid), 0u) << pid << " said sampled has records";
        EXPECT_EQ(recording::by_pid(run.rows).count(pid), 1u) << pid << " not recorded";
    }
    EXPECT_EQ(exited.size() + sampled, processes) << said << "\n" << run.describe();
}

// The processors online, as /sys lists them ("0-3,5").
std::vector<int> online_processors()
{
    std::vector<int> ids;
    std::stringstream list(runner::read_file("/sys/devices/system/cpu/online").value_or(""));
    for (std::string range; std::getline(list, range, ',');) {
        const std::size_t dash = range.find('-');
        const int low = std::stoi(range),
                  high = dash == std::string::npos ? low : std::stoi(range.substr(dash + 1));
        for (int id = low; id <= high; ++id) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string processor_list(const std::vector<int> &ids, int without = -1)
{
    std::string list;
    for (int id : ids) {
        if (id != without) {
            list += (list.empty() ? "" : ",") + std::to_string(id);
        }
    }
    return list;
}

// A busy shell for 0.6 s, first on the first processor, then from 0.2 s
// on the last one, where no event follows it: refused there (a seccomp rule makes perf_event_open
// fail with ENODEV on that processor alone, as it does for one going offline), or not online when
// the events were opened (PROCTIMELINE_ONLINE reads a list without it, which the job rewrites with
// it at 0.2 s, as a processor coming online). The recording goes on with the other processors'
// records; its header says which processor was not followed, from when, and that the stretches come
// from the looks from then on; the busy shell is drawn running as long as schedstat says it ran,
// not waiting or asleep as its records alone (a switch out on another processor, then nothing)
// would have it.
TEST(ProctimelineExact, ProcessorNotFollowedLeavesTheRestSampled)
{
    SKIP_UNLESS_EXACT();
    const std::vector<int> allowed = runner::allowed_cpus();
    const std::vector<int> online = online_processors();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "one processor allowed: nothing runs on another one";
    }
    const int cpu = allowed.back();
    runner::TempDir dir;
    const std::string list = dir / "online";
    // Busy on the first processor (followed: its switches recorded), then,
    // once the list has the last one, moved there.
    const std::string command = "taskset -c " + std::to_string(allowed.front()) +
                                " timeout 0.6 sh -c 'while :; do :; done' & sleep 0.2; echo " +
                                processor_list(online) + " > '" + list +
                                "'; read busy rest < /proc/$!/task/$!/children; taskset -p -c " +
                                std::to_string(cpu) + " $busy >/dev/null; wait; exit 0";
    struct Case {
        std::string name;
        bool seccomp;
        std::string said_before, said_after; // around the time, or the whole when no time
    } cases[] = {
        {"refused", true,
         "a look every 10 ms (cpu " + std::to_string(cpu) +
             " not followed: perf_event_open: No such device)",
         ""},
        {"came online", false, "every switch until ",
         ", then a look every 10 ms (cpu " + std::to_string(cpu) + " not followed from "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream{list} << processor_list(online, cpu) << "\n";
        runner::Options o;
        o.env = {"PROCTIMELINE_ONLINE=" + list};
        if (c.seccomp) {
            o.env.clear();
            o.syscall_argument_rules = {
                {"perf_event_open", 2, static_cast<std::uint64_t>(cpu), runner::fail_with(ENODEV)}};
        }
        const Exact e = record_exact({"/bin/sh", "-c", command}, {}, o);
        if (!e.run.result.setup_error.empty()) {
            GTEST_SKIP() << "no seccomp here: " << e.run.result.setup_error;
        }
        ASSERT_TRUE(runner::exited_with(e.run.result, 0)) << e.run.describe();
        const std::string &err = e.run.result.err;
        const std::size_t at = err.find(c.said_before);
        ASSERT_NE(at, std::string::npos) << err;
        double from = 0;
        if (!c.said_after.empty()) {
            from = std::stod(err.substr(at + c.said_before.size()));
            char said[32];
            std::snprintf(said, sizeof said, "%.3f s", from);
            const std::string whole = c.said_before + said + c.said_after + said + ": came online)";
            EXPECT_NE(err.find(whole), std::string::npos) << whole << "\n" << err;
            EXPECT_GT(from, 0.1);
            EXPECT_LT(from, 0.5);
        }
        // The busy shell: the child of timeout.
        pid_t shell = -1;
        for (const auto &[pid, track] : recording::by_pid(e.run.rows)) {
            const auto parent = recording::by_pid(e.run.rows).find(track.front().ppid);
            if (parent != recording::by_pid(e.run.rows).end() &&
                parent->second.back().command == "timeout") {
                shell = pid;
            }
        }
        ASSERT_GT(shell, 0) << e.run.describe();
#ifdef SUITE_HAVE_JSON
        // Drawn running as long as the kernel says it ran (its schedstat at
        // the last look), whatever else ran on that processor meanwhile.
        const double ran = recording::by_pid(e.run.rows).at(shell).back().cpu;
        EXPECT_GT(ran, 0.2);
        double running = 0;
        for (const auto &slice : trace::read(e.trace).slices.at(shell)) {
            running += slice.name == "running" ? slice.to - slice.from : 0;
        }
        // At least as long: drawn from the looks once the processor is not
        // followed, the shell may be drawn running while it waited for its
        // processor between two looks (seen up to a third longer on a busy
        // machine), never shorter.
        EXPECT_GT(running, ran - (0.05 + 0.1 * ran)) << "drawn running against schedstat";
        std::printf("drawn running %.3f s, schedstat %.3f s\n", running, ran);
#endif
    }
}

// --from and --to that cannot make a window are refused before anything
// runs (status 2); one that starts after the recording ended is said
// after it, and the whole recording shown.
TEST(ProctimelineExact, WindowsRefusedOrSaid)
{
    runner::TempDir dir;
    const std::string marker = dir / "ran";
    const std::vector<std::string> command = {"/bin/sh", "-c", "echo > '" + marker + "'"};
    const struct {
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {{"--from", "2", "--to", "1"},
         "proctimeline: --from must come before --to: the window is empty or reversed"},
        {{"--from", "1", "--to", "1"},
         "proctimeline: --from must come before --to: the window is empty or reversed"},
        {{"--to", "0"}, "proctimeline: --to 0: the window is empty"},
        {{"--from", "-1"}, "proctimeline: --from: not a number of seconds from 0 on: -1"},
        {{"--to", "soon"}, "proctimeline: --to: not a number of seconds from 0 on: soon"},
        {{"-t", "1", "--from", "2"},
         "proctimeline: --from: past the time limit -t: the window would be empty"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.said);
        runner::Options o;
        o.argv = {runner::program("proctimeline")};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.argv.push_back("--");
        o.argv.insert(o.argv.end(), command.begin(), command.end());
        const runner::Result r = runner::run(o);
        EXPECT_TRUE(runner::exited_with(r, 2));
        EXPECT_EQ(runner::split_lines(r.err).front(), c.said) << r.err;
        EXPECT_FALSE(runner::read_file(marker).has_value()) << "the command ran";
    }
    runner::Options o;
    o.argv = {runner::program("proctimeline"), "--from", "30", "--"};
    o.argv.insert(o.argv.end(), command.begin(), command.end());
    const runner::Result r = runner::run(o);
    EXPECT_TRUE(runner::exited_with(r, 0));
    EXPECT_TRUE(runner::read_file(marker).has_value());
    EXPECT_EQ(runner::split_lines(r.err).front().rfind(
                  "proctimeline: --from 30: past the end of the recording (", 0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("shown from"), std::string::npos) << r.err;
}

// cpushare pinned: the lower a child's nice value, the shorter it waits
// between two turns (its weight brings it back sooner), and the nice 0
// child's turns are the longest (the scheduler gives each turn the same
// slice, but the heaviest child is often given the next one too).
void expect_turns_follow_nice_values(const Exact &e)
{
    std::map<int, pid_t> by_nice;
    for (const auto &[pid, track] : recording::by_pid(e.run.rows)) {
        if (track.back().ppid == e.run.command) {
            by_nice[track.back().nice] = pid;
        }
    }
    ASSERT_EQ(by_nice.size(), 5u) << e.run.describe();
    const auto turns = turns_of(e.records);
    std::vector<double> gap, turn;
    for (const auto &[nice, pid] : by_nice) {
        double sum = 0, gaps = 0, last_end = -1;
        int n = 0, m = 0;
        for (const Turn &t : turns) {
            if (t.pid == pid) {
                sum += t.to - t.from;
                ++n;
                if (last_end >= 0) {
                    gaps += t.from - last_end;
                    ++m;
                }
                last_end = t.to;
            }
        }
        ASSERT_GT(m, 2) << "nice " << nice << ": too few turns";
        turn.push_back(sum / n);
        gap.push_back(gaps / m);
    }
    for (std::size_t i = 1; i < gap.size(); ++i) {
        EXPECT_GT(gap[i], gap[i - 1]) << "waits between turns, nice 0 to 20, step " << i;
        EXPECT_GT(turn[0], turn[i]) << "mean turn of nice 0 against step " << i;
    }
}

// 50 ms of pinned cpushare, every switch: the text, the picture and the
// trace say the window; the trace holds only that window, and the nice 0
// child's turns in it, each one of its turns recorded.
// One run serves all three: the records and the theory beside the run are
// the whole recording's, the views the window's. The children's shares are
// the kernel's weights' within a point.
TEST(ProctimelineExact, CpushareTurnsAndSharesFollowNiceValuesAndAWindowShowsEachSlice)
{
    SKIP_UNLESS_EXACT();
    SUITE_NEED(lacks_nice_zero);
    const int cpu = runner::allowed_cpus().front();
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    const Exact e = record_exact(pinned(cpu, "cpushare"),
                                 {"--theory", "cpushare", "--from", "2", "--to", "2.05", "-o", svg},
                                 {}, recording::recorder_cpus(cpu, true));
    ASSERT_TRUE(runner::exited_with(e.run.result, 0)) << e.run.describe();
    expect_turns_follow_nice_values(e);
    theory_table::expect_cpushare_shares_follow_weights(e.run.result.err);
    const std::string said = "every switch, shown from 2.000 s to 2.050 s";
    EXPECT_NE(e.run.result.err.find(said), std::string::npos) << e.run.result.err;
    EXPECT_NE(runner::read_file(svg).value_or("").find(said), std::string::npos);
    pid_t first_child = -1;
    for (const auto &[pid, track] : recording::by_pid(e.run.rows)) {
        if (track.back().ppid == e.run.command && track.back().nice == 0) {
            first_child = pid;
        }
    }
    ASSERT_GT(first_child, 0) << e.run.describe();
    // The text's strip of that processor, from the switches (no reading of
    // /proc/stat falls within 50 ms): the nice 0 child (key a) holds it more
    // than any other, and another child has it in between. (Where a
    // process outside the job took it, the column is blank: with no
    // reading, neither other processes nor idle time are known.)
    std::string strip;
    for (const auto &line : runner::split_lines(e.run.result.err)) {
        if (line.rfind("cpu " + std::to_string(cpu) + " ", 0) == 0) {
            strip = line.substr(line.find_first_not_of(' ', 4 + std::to_string(cpu).size()));
        }
    }
    ASSERT_FALSE(strip.empty()) << "no strip for cpu " << cpu << "\n" << e.run.result.err;
    std::map<char, long> held;
    for (char c : strip) {
        held[c] += 1;
    }
    for (char key : std::string("bcdef")) {
        EXPECT_GT(held['a'], held[key]) << key << " in " << strip;
    }
#ifdef SUITE_SANITIZE
    // Under the sanitizers the suite's other runs, slow and busy, may take
    // the processor for all of those 50 ms: the others' turns are only said.
    std::printf("under the sanitizers, not required: the other children in %s\n", strip.c_str());
#else
    EXPECT_GT(held['b'] + held['c'] + held['d'] + held['e'] + held['f'], 0) << strip;
#endif
#ifdef SUITE_HAVE_JSON
    const trace::Read t = trace::read(e.trace);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_NE(t.other.value("recorded", "").find(said), std::string::npos);
    const auto turns = turns_of(e.records);
    int running = 0;
    for (const auto &[pid, slices] : t.slices) {
        for (const auto &slice : slices) {
            EXPECT_GE(slice.from, 2.0 - 1e-6) << pid << " " << slice.name;
            EXPECT_LE(slice.to, 2.05 + 1e-6) << pid << " " << slice.name;
            if (pid == first_child && slice.name == "running" && slice.from > 2.0 + 1e-6) {
                ++running;
                EXPECT_TRUE(std::any_of(turns.begin(), turns.end(),
                                        [&](const Turn &x) {
                                            return x.pid == pid &&
                                                   std::abs(x.from - slice.from) < 2e-6;
                                        }))
                    << "running from " << slice.from << " s is no turn";
            }
        }
    }
    EXPECT_GE(running, 2) << "the nice 0 child's turns in 50 ms";
#endif
}
