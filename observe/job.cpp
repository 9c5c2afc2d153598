// The command runs as a shell runs a foreground job: a process group of its
// own, given the terminal when there is one, so that Ctrl-C and typed input
// reach the job and not the recorder. Without a terminal the recorder passes
// the interrupting signals it receives on to the job itself. Processes
// attached to are only watched: the signals end the watching.
#include "job.h"

#include "output.h"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace job
{
namespace
{

constexpr std::array forwarded{SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t pending[std::size(forwarded)];
// A child changed state since reap() last asked (set at first: ask once).
volatile std::sig_atomic_t child_changed = 1;

extern "C" void note_signal(int sig)
{
    for (std::size_t i = 0; i < std::size(forwarded); ++i) {
        if (forwarded[i] == sig) {
            pending[i] = 1;
        }
    }
}

extern "C" void note_child(int)
{
    child_changed = 1;
}

// Whether a process may be attached to: "" when it may, else the reason.
std::string attachable(pid_t pid)
{
    const std::string name = std::to_string(pid);
    if (pid == getpid()) {
        return name + ": the recorder itself";
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE *status = std::fopen(path, "re");
    if (status == nullptr) {
        const int error = errno;
        if (error == ENOENT && kill(pid, 0) != 0 && errno == ESRCH) {
            return name + ": no such process";
        }
        // Hidden (/proc mounted with hidepid) or not readable.
        return name + ": cannot be read: " + std::strerror(error == ENOENT ? EACCES : error);
    }
    long tgid = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Tgid: %ld", &tgid) == 1) {
            break;
        }
    }
    std::fclose(status);
    if (tgid > 0 && tgid != pid) {
        return name + ": a thread of process " + std::to_string(tgid) + ", not a process";
    }
    return "";
}

// The file a shell would run for `name`: a name with a slash as it is;
// otherwise the first executable regular file of that name in $PATH.
// Directories that cannot be searched are passed over, as a shell does; a
// file found but not executable is kept, so that exec reports EACCES.
std::string find_command(const char *name)
{
    if (std::string(name).find('/') != std::string::npos) {
        return name;
    }
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string not_executable;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            if (not_executable.empty()) {
                not_executable = candidate;
            }
        }
        if (colon == std::string::npos) {
            break;
        }
        from = colon + 1;
    }
    return not_executable; // empty: not found
}

// In the child, between fork and exec: only async-signal-safe calls.
// A file without a #! line that the kernel will not run is handed to the
// shell, as shells and execvp do.
// `fds`: what the command gets as 0, 1 and 2 (-1: left as it is);
// `terminal`: the descriptor of the terminal it is to be the foreground of
// (-1: none).
// `go_fd` (-1: none): the child waits for its end of file before exec.
[[noreturn]] void exec_child(const char *file, char *const argv[], char *const *sh_argv,
                             int report_fd, int terminal, const int fds[3], int go_fd)
{
    setpgid(0, 0);
    if (terminal >= 0) {
        // Every signal is blocked (the parent forked with all blocked), so
        // SIGTTOU does not stop this background group while it asks.
        tcsetpgrp(terminal, getpid());
    }
    for (int n = 0; n < 3; ++n) {
        if (fds[n] >= 0) {
            dup2(fds[n], n); // not close-on-exec, unlike the original
        }
    }
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &dfl, nullptr); // fails harmlessly for SIGKILL, SIGSTOP
    }
    if (go_fd >= 0) {
        char c;
        while (read(go_fd, &c, 1) < 0 && errno == EINTR) {
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(file, argv);
    int error = errno;
    if (error == ENOEXEC) {
        execv("/bin/sh", sh_argv);
        error = errno;
    }
    (void)!write(report_fd, &error, sizeof error);
    _exit(127);
}

// The exec error the child reported through `report` (0: it ran); the
// child that failed is reaped here.
int exec_error(Job &job, int report)
{
    int error = 0;
    ssize_t n;
    while ((n = read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report);
    if (n != static_cast<ssize_t>(sizeof error)) {
        return 0;
    }
    while (waitpid(job.pid, &job.status, 0) < 0 && errno == EINTR) {
    }
    job.reaped = true;
    give_back_terminal(job);
    return error;
}

// Whether standard input is a terminal the recorder is in the foreground of
// (not started in the background with "&"); its modes are saved in `modes`.
bool holds_terminal(struct termios &modes)
{
    return isatty(STDIN_FILENO) != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp() &&
           tcgetattr(STDIN_FILENO, &modes) == 0;
}

// The holder of the command's session on the pseudo-terminal (in the
// child of the recorder): leads the session, makes the pseudo-terminal its
// controlling terminal, starts the command in the foreground of it, tells
// the recorder the command's PID (through `pid_fd`) and its status once it
// ended (through `status_fd`), and stays until `release_fd` is closed.
// Signals stay blocked: the hang-up, for one, is the command's.
[[noreturn]] void hold_session(const char *file, char *const argv[], char *const *sh_argv,
                               int report_fd, const int fds[3], int pid_fd, int status_fd,
                               int release_fd, int pty, int go_fd)
{
    setsid();
    (void)ioctl(pty, TIOCSCTTY, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        exec_child(file, argv, sh_argv, report_fd, pty, fds, go_fd);
    }
    if (pid > 0) {
        setpgid(pid, pid);
        tcsetpgrp(pty, pid);
    }
    // Nothing of the command's output is held here (the recorder reads
    // the end of it when the command's side is closed, and hangs it up by
    // closing the master), only the pipes to the recorder.
    int keep[] = {pid_fd, status_fd, release_fd, report_fd};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 3;
    for (int fd : keep) {
        if (static_cast<unsigned>(fd) > from) {
            close_range(from, static_cast<unsigned>(fd) - 1, 0);
        }
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
    (void)!write(pid_fd, &pid, sizeof pid);
    if (pid < 0) {
        const int error = errno;
        (void)!write(report_fd, &error, sizeof error);
        _exit(127);
    }
    close(report_fd);
    // Waits for the command, as a shell waits for its foreground job; a
    // hang-up of the terminal comes to the session's leader, which passes
    // it on to the job, as a shell does.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGCHLD);
    sigaddset(&wanted, SIGHUP);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) {
            break;
        }
        if (sigwaitinfo(&wanted, nullptr) == SIGHUP) {
            kill(-pid, SIGHUP);
            kill(-pid, SIGCONT);
        }
    }
    (void)!write(status_fd, &status, sizeof status);
    char c;
    while (read(release_fd, &c, 1) != 0 && errno == EINTR) {
    }
    // Back to the holder's own group: its end hangs up nobody that may
    // still be there.
    if (const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); tty >= 0) {
        tcsetpgrp(tty, getpgrp());
    }
    _exit(0);
}

// A read of a whole `T` from fd, waiting for it; false at end of file.
template <typename T> bool read_whole(int fd, T &value)
{
    ssize_t n;
    while ((n = read(fd, &value, sizeof value)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof value);
}

// The pipe the child waits on before exec while before_exec runs: {-1, -1}
// when there is nothing to wait for (or the pipe could not be made).
void go_pipe(const Job &job, int go[2])
{
    go[0] = go[1] = -1;
    if (job.before_exec && pipe2(go, O_CLOEXEC) != 0) {
        go[0] = go[1] = -1;
    }
}

// The parent's side, once the child's PID is known (or not: pid <= 0).
void let_go(const Job &job, pid_t pid, int go[2])
{
    if (go[0] >= 0) {
        close(go[0]);
    }
    if (pid > 0 && job.before_exec) {
        job.before_exec(pid);
    }
    if (go[1] >= 0) {
        close(go[1]);
    }
}

// start() on a pseudo-terminal: through a holder of the session.
int start_on_pty(Job &job, const char *file, char *const argv[], char *const *sh_argv)
{
    int report[2], pid_pipe[2], status[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(pid_pipe, O_CLOEXEC) != 0 ||
        pipe2(status, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        return errno;
    }
    const int fds[3] = {job.passage->child_fd(0), job.passage->child_fd(1),
                        job.passage->child_fd(2)};
    // The pseudo-terminal is whichever of them is one.
    int terminal = -1;
    for (int fd : fds) {
        if (fd >= 0 && isatty(fd) != 0) {
            terminal = fd;
        }
    }
    int go[2];
    go_pipe(job, go);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t holder = fork();
    if (holder == 0) {
        for (int fd : {report[0], pid_pipe[0], status[0], release[1], go[1]}) {
            close(fd);
        }
        hold_session(file, argv, sh_argv, report[1], fds, pid_pipe[1], status[1], release[0],
                     terminal, go[0]);
    }
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    for (int fd : {report[1], pid_pipe[1], status[1], release[0]}) {
        close(fd);
    }
    if (holder < 0) {
        for (int fd : {report[0], pid_pipe[0], status[0], release[1]}) {
            close(fd);
        }
        let_go(job, -1, go);
        return fork_error;
    }
    job.holder = holder;
    job.status_fd = status[0];
    job.release_fd = release[1];
    (void)fcntl(job.status_fd, F_SETFL, O_NONBLOCK);
    pid_t pid = -1;
    const bool told = read_whole(pid_pipe[0], pid);
    close(pid_pipe[0]);
    let_go(job, told ? pid : -1, go);
    int error = 0;
    const bool failed = read_whole(report[0], error);
    close(report[0]);
    job.pid = told && pid > 0 ? pid : -1;
    if (!failed) {
        return 0;
    }
    // The holder reports the status of the command that could not run.
    (void)fcntl(job.status_fd, F_SETFL, 0);
    if (read_whole(job.status_fd, job.status)) {
        job.reaped = true;
    }
    give_back_terminal(job);
    return error;
}

} // namespace

int start(Job &job, char *const argv[], bool hand_terminal)
{
    const std::string file = find_command(argv[0]);
    if (file.empty()) {
        return ENOENT;
    }
    // sh FILE ARG..., prepared here: the child may not allocate.
    std::vector<char *> sh_argv = {const_cast<char *>("sh"), const_cast<char *>(file.c_str())};
    for (char *const *a = argv + 1; *a != nullptr; ++a) {
        sh_argv.push_back(*a);
    }
    sh_argv.push_back(nullptr);

    // The terminal goes to the job only when the recorder is itself in the
    // foreground of it (not when started in the background with "&").
    job.on_terminal = hand_terminal && holds_terminal(job.saved_modes);
    if (job.passage != nullptr) {
        if (const int error = job.passage->open(job.on_terminal)) {
            job.on_terminal = false;
            return error;
        }
        if (job.passage->on_pty()) {
            job.on_terminal = false; // the recorder keeps it, and passes it on
            return start_on_pty(job, file.c_str(), argv, sh_argv.data());
        }
    }
    const int input_fd =
        !hand_terminal && isatty(STDIN_FILENO) != 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const int fds[3] = {input_fd, job.passage != nullptr ? job.passage->child_fd(1) : -1,
                        job.passage != nullptr ? job.passage->child_fd(2) : -1};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    int go[2];
    go_pipe(job, go);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (go[1] >= 0) {
            close(go[1]);
        }
        exec_child(file.c_str(), argv, sh_argv.data(), report[1],
                   job.on_terminal ? STDIN_FILENO : -1, fds, go[0]);
    }
    const int fork_error = errno;
    if (pid > 0) {
        // Both sides set the group and the terminal, so that neither order
        // of running after fork leaves the job outside the foreground.
        setpgid(pid, pid);
        if (job.on_terminal) {
            tcsetpgrp(STDIN_FILENO, pid);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    let_go(job, pid, go);
    close(report[1]);
    if (input_fd >= 0) {
        close(input_fd);
    }
    if (pid < 0) {
        close(report[0]);
        job.on_terminal = false;
        return fork_error;
    }
    job.pid = pid;
    return exec_error(job, report[0]);
}

std::string attach(Job &job, const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        if (std::string problem = attachable(pid); !problem.empty()) {
            return problem;
        }
    }
    job.attached = pids;
    return "";
}

void interrupt(Job &job)
{
    if (attached(job)) {
        job.stopped_by = job.stopped_by != 0 ? job.stopped_by : -1;
    } else {
        signal_group(job, SIGINT);
    }
}

[[gnu::hot]] bool reap(Job &job)
{
    if (job.holder > 0) {
        if (!job.reaped && read(job.status_fd, &job.status, sizeof job.status) ==
                               static_cast<ssize_t>(sizeof job.status)) {
            job.reaped = true;
        }
        return job.reaped;
    }
    if (job.pid > 0 && !job.reaped && child_changed != 0) {
        child_changed = 0; // cleared first: a SIGCHLD from now on is seen next time
        if (waitpid(job.pid, &job.status, WNOHANG) == job.pid) {
            job.reaped = true;
        }
    }
    return job.reaped;
}

void signal_group(const Job &job, int sig)
{
    if (job.pid > 0) {
        kill(-job.pid, sig);
    }
}

void kill_all(const Job &job, const std::vector<pid_t> &members)
{
    signal_group(job, SIGKILL);
    for (pid_t pid : members) {
        kill(pid, SIGKILL);
    }
}

void abandon(Job &job, const std::vector<pid_t> &members)
{
    if (job.pid > 0 && !job.reaped) {
        kill_all(job, members);
        if (job.holder > 0) {
            (void)fcntl(job.status_fd, F_SETFL, 0);
            (void)read_whole(job.status_fd, job.status);
        } else {
            while (waitpid(job.pid, &job.status, 0) < 0 && errno == EINTR) {
            }
        }
        job.reaped = true;
    }
    give_back_terminal(job);
}

void Limit::enforce(Job &job, double t, const std::vector<pid_t> &members)
{
    if (!reached(t)) {
        return;
    }
    if (attached(job)) {
        killed_ = true; // nothing more to do
        interrupt(job);
    } else if (kill_at_ < 0) {
        kill_at_ = t + 2.0;
        signal_group(job, SIGINT);
    } else if (t >= kill_at_) {
        killed_ = true;
        kill_all(job, members);
    }
}

void give_back_terminal(Job &job)
{
    if (job.passage != nullptr) {
        job.passage->restore_terminal();
    }
    if (job.holder > 0) {
        close(job.release_fd);
        close(job.status_fd);
        while (waitpid(job.holder, nullptr, 0) < 0 && errno == EINTR) {
        }
        job.holder = -1;
    }
    if (!job.on_terminal) {
        return;
    }
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    tcsetattr(STDIN_FILENO, TCSADRAIN, &job.saved_modes);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    job.on_terminal = false;
}

int shell_status(const Job &job)
{
    if (WIFEXITED(job.status)) {
        return WEXITSTATUS(job.status);
    }
    if (WIFSIGNALED(job.status)) {
        return 128 + WTERMSIG(job.status);
    }
    return 1;
}

void catch_signals()
{
    struct sigaction sa {
    };
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the signal ends the recorder's sleep
    for (int sig : forwarded) {
        sigaction(sig, &sa, nullptr);
    }
    // Caught rather than ignored: zombies of the command must wait for the
    // recorder's waitpid, even if the recorder was started with SIGCHLD
    // ignored. SA_RESTART: a child's end does not cut the sleep.
    sa.sa_handler = note_child;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

[[gnu::hot]] void forward_signals(Job &job)
{
    for (std::size_t i = 0; i < std::size(forwarded); ++i) {
        if (pending[i] != 0) {
            pending[i] = 0;
            if (attached(job)) {
                job.stopped_by = job.stopped_by != 0 ? job.stopped_by : forwarded[i];
            } else if (forwarded[i] == SIGHUP && job.holder > 0 && job.passage != nullptr) {
                job.passage->hang_up();
            } else {
                signal_group(job, forwarded[i]);
            }
        }
    }
}

} // namespace job
