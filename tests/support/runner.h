// The process runner shared by the black-box tests.
//
// A test starts a built program as a separate process, on pipes or on a
// pseudo-terminal, feeds or closes its standard input, and collects what a
// user would see: the bytes on standard output and standard error, when each
// output line arrived, and how the process ended. The program runs in a
// process group of its own; a timeout, and the end of every run, kill that
// whole group, so nothing a test starts outlives it.
//
// Where each job lives:
//   session.cpp   starting a run, collecting its output and its end, teardown
//   child.cpp     the child's steps between fork and exec (Options, in order)
//   seccomp.cpp   seccomp filters: refused calls, and fork calls answered by
//                 the test one at a time
//   guard.cpp     the guard process that cleans up after a killed test binary
//   probes.cpp    capability probes (SUITE_NEED)
//   machine.cpp   machine and process queries (processors, /proc, tools)
//   tempdir.cpp   temporary folders
//   format.cpp    describing a run, exit-status assertions, text helpers
//
// Nothing outlives the test binary: each program gets SIGKILL when the test
// binary dies (its parent-death signal), and a guard process, started with
// the first run, kills every process group the runner started and removes
// every temporary folder it made once the test binary is gone, however it
// ended (CTest's timeout, Ctrl-C, a crash).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runner
{

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Absolute path of a program: <folder>/<name>, the folder being
// $PROCLAB_BIN_DIR when set (an installed system, say /usr/bin), else the
// build's bin/. Where $PROCLAB_EMULATOR names a command (programs built for
// another architecture, run through qemu-user), a run of one of these
// programs starts that command with "-0 ARGV0 PATH ARGS...".
std::string program(const std::string &name);
// The test helper library that a run may preload (LD_PRELOAD): see
// tests/support/shim.cpp for what its environment variables do.
std::string shim();
// Environment entries (for Options::env) that preload it with these
// settings, e.g. with_shim({"SHIM_CHILD_EXIT=7"}).
std::vector<std::string> with_shim(std::vector<std::string> settings);

struct Options {
    // argv; argv[0] is the program's path (see program()).
    std::vector<std::string> argv;
    // What argv[0] shows as, when it should differ from the path executed.
    std::optional<std::string> argv0;

    // Standard input: these bytes, then end of file unless keep_input_open
    // (for a Session that sends more later); nullopt closes descriptor 0.
    // On a terminal the bytes are typed at start and the terminal stays.
    std::optional<std::string> input = std::string{};
    bool keep_input_open = false;

    // Run on a pseudo-terminal (forkpty): standard input, output and error
    // are all the terminal, and everything arrives in `out`.
    bool terminal = false;
    // Terminal settings: the line end is written as "\n" (no "\r" added) so
    // output compares byte for byte, and typed input is not echoed unless
    // `echo`. Ctrl-C (send "\x03") still interrupts the foreground group.
    bool echo = false;
    // The terminal's size, columns and rows (0: the pseudo-terminal's
    // default).
    unsigned short columns = 0, rows = 0;

    // The whole process group is killed after this long (keep it well under
    // CTest's timeout of the test, so that the runner reports the run).
    std::chrono::milliseconds timeout{15000};

    // Environment entries, NAME=value: each replaces the inherited entry of
    // that name, or is added. LC_ALL=C is added unless given here: the
    // texts of system tools (ps, chrt, readelf, the shell) are compared in
    // their untranslated form, whatever the locale of the one who runs the
    // suite; the lessons set no locale and are not affected.
    std::vector<std::string> env;

    // --- the child's steps before exec, in the order they are taken ---
    // 1. Every signal back to its default action, the mask cleared (a
    //    runner started from a background job inherits SIGINT and SIGQUIT
    //    ignored); on a terminal, its modes as described above.
    // 2. Working directory. With `uid` and no cwd, the program runs in a
    //    fresh temporary folder owned by that uid.
    std::string cwd;
    // 3. Private mount namespace with these bind mounts (source, target).
    //    Without the privilege for one, a user namespace (the caller's uid
    //    and gid mapped to themselves) gives the mount namespace instead.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    // 4. chroot into this directory (then chdir "/"); argv[0] is then a
    //    path inside it.
    std::string chroot_dir;
    // 5. Pin to one CPU (an id from allowed_cpus()).
    std::optional<int> cpu;
    // 6. Nice value to start at (setpriority); a positive one is also
    //    given to the program's session (its autogroup), so that it yields
    //    to the other tests' sessions too.
    std::optional<int> nice;
    // 7. Scheduling policy and static priority to start under (needs the
    //    privilege for the real-time policies).
    std::optional<std::pair<int, int>> policy;
    // 8. Resource limits (soft = hard = value).
    std::vector<std::pair<int, rlim_t>> rlimits;
    // 9. Drop real-time privilege: RLIMIT_RTPRIO 0 (which alone refuses a
    //    process without CAP_SYS_NICE) and, where the process could regain
    //    it at exec, CAP_SYS_NICE out of the bounding set, so that even root
    //    is refused a real-time policy.
    bool drop_rt_privilege = false;
    // 10. Switch to this uid (and gid) with no supplementary groups. The
    //     program is executed from a descriptor opened before the switch
    //     (and before the mounts), so the build folder need not be reachable
    //     by that uid.
    std::optional<uid_t> uid;
    // 11. The parent-death signal (SIGKILL): set after the uid change,
    //     which clears it, and before the seccomp rules, which may forbid
    //     getppid.
    // 12. Seccomp rules, inherited across fork and exec:
    //     fork (clone, clone3, and fork and vfork where the architecture
    //     has them) refused with this errno;
    int fork_errno = 0;
    //     the program's fork calls answered one at a time by the runner,
    //     in turn: an errno refuses that call with it, 0 lets it through;
    //     calls beyond the list go through. Result::fork_calls counts them.
    //     The calls wait for their answer while the test collects output
    //     (wait_until, collect, finish).
    std::optional<std::vector<int>> fork_answers;
    //     further rules: a system call's name and the filter's action
    //     (fail_with(errno), kill_process()).
    std::vector<std::pair<std::string, unsigned>> syscall_rules;
    //     and rules that act only when one argument of the call (0 the
    //     first) has one value: perf_event_open refused on one processor.
    struct ArgumentRule {
        std::string name;
        unsigned argument = 0;
        std::uint64_t value = 0;
        unsigned action = 0;
    };
    std::vector<ArgumentRule> syscall_argument_rules;
    // 13. Anything else (must be async-signal-safe in spirit: no locks, no
    //     allocation needed by the parent's threads).
    std::function<void()> pre_exec;
    // 14. Signals to leave ignored / blocked.
    std::vector<int> ignore_signals;
    std::vector<int> block_signals;
    // 15. Descriptors 3 and up closed at exec; exec.

    // A program that cannot be executed fails the test, unless the test
    // expects exactly that (then see Result::exec_error).
    bool exec_may_fail = false;
};

// Actions for Options::syscall_rules.
unsigned fail_with(int error);
unsigned kill_process();

struct Line {
    std::string text; // without the line end
    Seconds at;       // since the start of the run
};

struct Result {
    std::string command; // the argv, for failure messages
    std::string out;     // standard output (with a terminal: all of it)
    std::string err;     // standard error (empty with a terminal)
    std::vector<Line> out_lines;
    std::vector<Line> err_lines;
    pid_t pid = -1;         // the program's PID
    bool exited = false;    // ended through exit
    int exit_code = -1;     // when exited
    int signal = 0;         // the ending signal, when killed
    bool timed_out = false; // the runner had to kill the group
    Seconds ended_at{};     // when the program itself ended
    Seconds finished_at{};  // when all output was closed
    // Other processes of the program's group that ended as children of the
    // test: orphans it adopted, when the test is a child subreaper.
    std::vector<pid_t> adopted;
    // With Options::fork_answers: the fork calls the program's processes
    // made, answered or not.
    int fork_calls = 0;
    // An optional step before exec that failed (for instance "unshare:
    // Operation not permitted"): the program never ran. A test that asked
    // for the step may skip for it (SUITE_SKIP_ON_SETUP_ERROR).
    std::string setup_error;
    // The program itself could not be executed ("execve: Permission
    // denied"): a failure of the test unless Options::exec_may_fail.
    std::string exec_error;

    // A readable account of the run, for failure messages.
    std::string describe() const;
};

// Assertions on how a run ended, which show the run when they fail:
//   EXPECT_TRUE(runner::exited_with(r, 0));
//   ASSERT_TRUE(runner::killed_by(r, SIGALRM));
::testing::AssertionResult exited_with(const Result &r, int code);
::testing::AssertionResult killed_by(const Result &r, int sig);

// Skip the current test when an optional step before exec failed, naming
// the step; the test must have asked for that step.
#define SUITE_SKIP_ON_SETUP_ERROR(result)                                                          \
    do {                                                                                           \
        if (!(result).setup_error.empty()) {                                                       \
            GTEST_SKIP() << "a step before exec is not allowed here: " << (result).setup_error;    \
        }                                                                                          \
    } while (0)

class ForkGate;

// A running program. Output is collected as it arrives while a member
// waits; the destructor kills and reaps whatever is left of the group.
class Session
{
  public:
    explicit Session(const Options &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    pid_t pid() const
    {
        return result_.pid;
    }
    // Bytes collected so far, and the full result once finished.
    const Result &result() const
    {
        return result_;
    }

    // Write bytes to standard input (or type them on the terminal).
    void send(const std::string &bytes);
    // Close standard input (pipes only).
    void close_input();
    // Resize the terminal (the program's foreground group gets SIGWINCH).
    void resize(unsigned short columns, unsigned short rows);

    // Collect output until `done` holds on the result so far, or the time
    // runs out. Returns whether `done` held.
    bool wait_until(const std::function<bool(const Result &)> &done,
                    std::chrono::milliseconds limit);
    // Shorthand: wait until standard output contains `text`.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit);

    // Collect what is ready, waiting at most `wait` for more; once the
    // timeout has passed, kill the group. True when the program has ended
    // and its output is closed (finish() then returns at once).
    bool collect(std::chrono::milliseconds wait);

    // Send a signal to the program's whole process group.
    void signal_group(int sig);

    // Wait for the program to end and its output to close (or the timeout),
    // then kill and reap the rest of its group. Returns the result.
    const Result &finish();

  private:
    struct Channels;
    void start(Channels &channels, char *const *argv, char *const *envp);
    pid_t fork_on_terminal();
    pid_t fork_on_pipes(Channels &channels);
    void read_child_report(Channels &channels);
    enum class Source { out, err, end, fork_call };
    void watch(std::vector<::pollfd> &fds, std::vector<std::pair<Session *, Source>> &whose);
    void take(Source source);
    void pump(int wait_ms);
    bool drain(int fd, bool &open, std::string &all, std::string &partial,
               std::vector<Line> &lines);
    void note_end(int status);
    void reap_group();
    void close_descriptors();

    Options options_;
    Result result_;
    Clock::time_point start_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    int pidfd_ = -1;
    bool out_open_ = false;
    bool err_open_ = false;
    bool reaped_ = false;
    bool finished_ = false;
    std::string out_partial_, err_partial_;
    std::string own_cwd_; // the temporary working folder made for a uid
    std::unique_ptr<ForkGate> gate_;
};

// Start, wait for the end, collect.
Result run(const Options &options);
// Shorthand for a plain run with arguments and input.
Result run(const std::vector<std::string> &argv, std::optional<std::string> input = std::string{});
// Several runs at once: all started, in this order, then collected
// together, so that runs which mostly sleep overlap. The results come in
// the same order, each as run() would give it.
std::vector<Result> run_all(const std::vector<Options> &options);

// Capability probes. Each asks for what a test needs (in a throwaway child
// where the attempt would change the test process) and returns nothing when
// it is there, or the reason a test that needs it must skip. Results are
// cached per test binary. A reason ends with the probe's identifier,
// "[probe:ID]" (ID as in the function's name: "[probe:realtime]"), which
// the skip message carries into the test's report; proclab-labcheck gives
// its advice by the identifier, so the words may change but not the ID.
std::optional<std::string> lacks_realtime();        // SCHED_FIFO/RR may be set
std::optional<std::string> lacks_lower_nice();      // nice may go below 0
std::optional<std::string> lacks_nice_zero();       // the test runs at nice 0
std::optional<std::string> lacks_uid_switch();      // setuid to another uid
std::optional<std::string> lacks_mount_namespace(); // unshare(CLONE_NEWNS) + bind mount
std::optional<std::string> lacks_chroot();          // chroot(2)
std::optional<std::string> lacks_seccomp();         // a seccomp filter may be installed
std::optional<std::string> lacks_second_cpu();      // two processors in the allowed set
std::optional<std::string> lacks_ps();              // the ps of procps is installed
// Every probe's identifier.
const std::vector<std::string> &probe_ids();

// Skip the current test, naming the reason, unless a probe passes:
//   SUITE_NEED(lacks_realtime);
#define SUITE_NEED(probe)                                                                          \
    do {                                                                                           \
        if (const auto suite_need_why_ = ::runner::probe()) {                                      \
            GTEST_SKIP() << *suite_need_why_;                                                      \
        }                                                                                          \
    } while (0)

// Machine and process queries.
// The processors the test may run on, in ascending order (ids need not start
// at 0 or be contiguous).
std::vector<int> allowed_cpus();
// The highest allowed processor id (where the FIFO 99 hogs are pinned).
int last_cpu();
// A system tool by name: the first executable file of that name in $PATH,
// then in the usual system folders; empty when the machine has none.
std::string tool(const std::string &name);
// A uid of no account on this machine, different for each test binary.
uid_t spare_uid();
// The "State:" letter of /proc/<pid>/status ('\0' when absent).
char process_state(pid_t pid);
// The parent PID of a process (from /proc/<pid>/stat), -1 when absent.
pid_t parent_of(pid_t pid);
// The children of a process (from /proc), zombies included.
std::vector<pid_t> children_of(pid_t parent);
// The processes of a process group, zombies included unless `alive_only`.
std::vector<pid_t> group_members(pid_t group, bool alive_only = false);
// The scheduling policy of a process, as sched_getscheduler returns it.
int policy_of(pid_t pid);
// The kernel's bound on PIDs (/proc/sys/kernel/pid_max): no process has it.
std::string pid_max();
// Make the calling (test) process a child subreaper, so that orphans of the
// programs it starts are adopted, and reaped, by it.
void become_subreaper();
// Poll `condition` every `step` until it holds or `limit` has passed;
// returns its last value.
bool poll_until(const std::function<bool()> &condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// A fresh temporary directory, removed with its content by the destructor
// (or by the guard, if the test binary dies first).
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    std::string operator/(const std::string &name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// Whole file content, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string &path);
// Split into lines (line ends removed; a last piece without a line end is
// kept).
std::vector<std::string> split_lines(const std::string &text);

} // namespace runner
