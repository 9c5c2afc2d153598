// The child's steps between fork and exec, in the order Options lists them.
// A step that fails is reported on the status pipe and the child leaves:
// the parent records it as setup_error (an optional step, marked 'S') or
// exec_error (the program itself, 'E').
#include "internal.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace runner::detail
{

void set_all_signals(sighandler_t disposition)
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            std::signal(sig, disposition);
        }
    }
}

namespace
{

bool write_text(const char *path, const char *text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const size_t n = std::strlen(text);
    const bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

// A user namespace in which the caller's uid and gid map to themselves.
const char *own_user_namespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return "unshare(CLONE_NEWUSER|CLONE_NEWNS)";
    }
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1\n", uid, uid);
    if (!write_text("/proc/self/uid_map", map)) {
        return "write /proc/self/uid_map";
    }
    (void)write_text("/proc/self/setgroups", "deny\n");
    std::snprintf(map, sizeof map, "%u %u 1\n", gid, gid);
    if (!write_text("/proc/self/gid_map", map)) {
        return "write /proc/self/gid_map";
    }
    return nullptr;
}

} // namespace

const char *private_mount_namespace()
{
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            return "unshare(CLONE_NEWNS)";
        }
        if (const char *step = own_user_namespace()) {
            return step;
        }
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "mount --make-rprivate /";
    }
    return nullptr;
}

namespace
{

// Reports a failed step (with errno's text) on the status pipe and leaves.
[[noreturn]] void child_fail(const ChildReport &report, const char *step, char kind = 'S')
{
    char message[256];
    const int n =
        std::snprintf(message, sizeof message, "%c%s: %s", kind, step, std::strerror(errno));
    if (n > 0) {
        (void)!write(report.status_fd, message, static_cast<size_t>(n));
    }
    _exit(126);
}

void check(const ChildReport &report, bool ok, const char *step)
{
    if (!ok) {
        child_fail(report, step);
    }
}

// 1. Default action for every signal, an empty mask, the terminal's modes.
void reset_signals_and_terminal(const Options &o)
{
    set_all_signals(SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    termios tio{};
    if (o.terminal && tcgetattr(STDIN_FILENO, &tio) == 0) {
        tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        if (!o.echo) {
            tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &tio);
    }
}

// The program to execute, as a descriptor (failure: the program's own).
int open_program(const ChildReport &report, const Options &o)
{
    const int fd = open(o.argv.at(0).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        child_fail(report, "execve", 'E');
    }
    return fd;
}

// 3. and 4.
void mounts_and_root(const ChildReport &report, const Options &o)
{
    if (!o.bind_mounts.empty()) {
        if (const char *step = private_mount_namespace()) {
            child_fail(report, step);
        }
        for (const auto &[source, target] : o.bind_mounts) {
            check(report,
                  mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
                  "bind mount");
        }
    }
    if (!o.chroot_dir.empty()) {
        check(report, chroot(o.chroot_dir.c_str()) == 0, "chroot");
        check(report, chdir("/") == 0, "chdir /");
    }
}

// With autogroups (sched_autogroup_enabled), the kernel first shares the
// processors between sessions, and the program runs in a session of its
// own: its nice value alone would rank it only against its own processes.
// A program asked to yield (a positive nice value) gives its session the
// same value, so that it yields to the other tests as well. Where there are
// no autogroups, the file is missing and nothing changes.
void yield_as_a_session(int nice)
{
    if (nice <= 0 || nice > 19) {
        return;
    }
    const int fd = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char text[3] = {static_cast<char>('0' + nice / 10), static_cast<char>('0' + nice % 10), '\n'};
    (void)write(fd, nice < 10 ? text + 1 : text, nice < 10 ? 2 : 3);
    close(fd);
}

// 5. to 7.
void processor_and_scheduling(const ChildReport &report, const Options &o)
{
    if (o.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*o.cpu, &set);
        check(report, sched_setaffinity(0, sizeof set, &set) == 0, "sched_setaffinity");
    }
    if (o.nice) {
        check(report, setpriority(PRIO_PROCESS, 0, *o.nice) == 0, "setpriority");
        yield_as_a_session(*o.nice);
    }
    if (o.policy) {
        sched_param param{};
        param.sched_priority = o.policy->second;
        check(report, sched_setscheduler(0, o.policy->first, &param) == 0, "sched_setscheduler");
    }
}

// 8. and 9.
void limits_and_privilege(const ChildReport &report, const Options &o)
{
    for (const auto &[resource, value] : o.rlimits) {
        rlimit limit{value, value};
        check(report, setrlimit(static_cast<__rlimit_resource>(resource), &limit) == 0,
              "setrlimit");
    }
    if (!o.drop_rt_privilege) {
        return;
    }
    rlimit none{0, 0};
    check(report, setrlimit(RLIMIT_RTPRIO, &none) == 0, "setrlimit(RLIMIT_RTPRIO)");
    // Dropping from the bounding set needs CAP_SETPCAP. Without it the limit
    // above is enough, unless the process is root with CAP_SYS_NICE still in
    // its bounding set (and stays root).
    (void)prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    const bool could_regain = geteuid() == 0 && prctl(PR_CAPBSET_READ, CAP_SYS_NICE, 0, 0, 0) == 1;
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && could_regain &&
        !(o.uid && *o.uid != 0)) {
        child_fail(report, "prctl(PR_CAPBSET_DROP, CAP_SYS_NICE)");
    }
}

// 10.
void switch_uid(const ChildReport &report, const Options &o)
{
    if (!o.uid) {
        return;
    }
    check(report, setgroups(0, nullptr) == 0, "setgroups");
    check(report, setgid(static_cast<gid_t>(*o.uid)) == 0, "setgid");
    check(report, setuid(*o.uid) == 0, "setuid");
}

// 11. The child's parent is the test.
void die_with_parent(const ChildReport &report, pid_t parent)
{
    check(report, prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0, "prctl(PR_SET_PDEATHSIG)");
    if (getppid() != parent) {
        _exit(126); // the test is already gone
    }
}

// 12.
void seccomp_rules(const ChildReport &report, const Options &o)
{
    SyscallRules rules = o.syscall_rules;
    if (o.fork_errno != 0) {
        for (const auto &name : fork_syscalls()) {
            rules.emplace_back(name, fail_with(o.fork_errno));
        }
    }
    if (o.fork_answers) {
        for (const auto &name : fork_syscalls()) {
            rules.emplace_back(name, notify_listener());
        }
    }
    if (rules.empty() && o.syscall_argument_rules.empty()) {
        return;
    }
    int listener = -1;
    if (const char *step =
            install_filter(rules, o.fork_answers ? &listener : nullptr, o.syscall_argument_rules)) {
        child_fail(report, step);
    }
    if (o.fork_answers) {
        // Handed to the test over the report socket.
        check(report, send_descriptor(report.listener_socket, listener), "sendmsg(listener)");
        close(listener);
    }
}

// 14.
void ignore_and_block(const Options &o)
{
    for (int sig : o.ignore_signals) {
        std::signal(sig, SIG_IGN);
    }
    if (!o.block_signals.empty()) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int sig : o.block_signals) {
            sigaddset(&blocked, sig);
        }
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
    }
}

// 15. Descriptors the test holds (pipes of other runs, the guard's pipe)
// are not the program's business.
void close_at_exec()
{
    if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) {
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
}

} // namespace

[[noreturn]] void child_setup(const Options &o, const ChildReport &report, pid_t parent,
                              char *const *argv, char *const *envp)
{
    reset_signals_and_terminal(o);
    check(report, o.cwd.empty() || chdir(o.cwd.c_str()) == 0, "chdir");
    // Where a mount may hide its path (a folder bound over /home, where the
    // checkout lies) or another uid may not reach it (a 0700 checkout), the
    // program is executed from a descriptor opened now, or inside the chroot
    // just before the uid changes. (A "#!" script cannot run that way, its
    // descriptor being closed at exec; elsewhere the path is executed.)
    const bool by_descriptor = !o.bind_mounts.empty() || o.uid.has_value();
    int exe_fd = by_descriptor && o.chroot_dir.empty() ? open_program(report, o) : -1;
    mounts_and_root(report, o);
    processor_and_scheduling(report, o);
    limits_and_privilege(report, o);
    if (by_descriptor && exe_fd < 0) {
        exe_fd = open_program(report, o);
    }
    switch_uid(report, o);
    die_with_parent(report, parent);
    seccomp_rules(report, o);
    if (o.pre_exec) {
        o.pre_exec();
    }
    ignore_and_block(o);
    close_at_exec();
    if (exe_fd >= 0) {
        syscall(SYS_execveat, exe_fd, "", argv, envp, AT_EMPTY_PATH);
    } else {
        execve(o.argv.at(0).c_str(), argv, envp);
    }
    child_fail(report, "execve", 'E');
}

} // namespace runner::detail
