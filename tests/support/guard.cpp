// The guard: a process of its own session that outlives the test binary by
// a moment. The runner tells it, one line at a time, which process groups it
// started ("+g PGID", "-g PGID") and which temporary folders it made
// ("+d PATH", "-d PATH"). When the pipe reaches end of file the test binary
// is gone, however it ended: the guard kills the groups still listed and
// removes the folders, then leaves. At a normal exit of the test binary it
// is told to finish while the binary can still reap it.
#include "internal.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace runner::detail
{
namespace
{

int guard_fd = -1;
pid_t guard_pid = -1;
std::mutex guard_mutex;

struct GuardReaper {
    ~GuardReaper()
    {
        if (guard_fd >= 0) {
            close(guard_fd);
            guard_fd = -1;
            while (waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
} guard_reaper;

// What the guard holds: the groups and folders still listed.
struct Listed {
    std::set<pid_t> groups;
    std::set<std::string> dirs;

    void apply(const std::string &line)
    {
        if (line.size() < 4) {
            return;
        }
        const std::string arg = line.substr(3);
        const std::string verb = line.substr(0, 3);
        if (verb == "+g ") {
            groups.insert(static_cast<pid_t>(std::stol(arg)));
        } else if (verb == "-g ") {
            groups.erase(static_cast<pid_t>(std::stol(arg)));
        } else if (verb == "+d ") {
            dirs.insert(arg);
        } else if (verb == "-d ") {
            dirs.erase(arg);
        }
    }
};

[[noreturn]] void guard_main(int fd)
{
    Listed listed;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the test binary is gone
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            listed.apply(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    for (pid_t group : listed.groups) {
        kill(-group, SIGKILL);
    }
    for (const auto &dir : listed.dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    _exit(0);
}

// In the guard after fork: its own session, so that a signal to the test's
// group or session (Ctrl-C, CTest killing the tree) leaves it to do its
// work; no output held open (CTest waits for it to close); nothing but its
// pipe.
[[noreturn]] void become_guard(int keep)
{
    setsid();
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    set_all_signals(SIG_IGN);
    syscall(SYS_close_range, 3, static_cast<unsigned>(keep) - 1, 0);
    syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0);
    guard_main(keep);
}

// Starts the guard; false when it cannot be started.
bool start_guard()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        become_guard(fds[0]);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return false;
    }
    guard_fd = fds[1];
    guard_pid = pid;
    return true;
}

} // namespace

void tell_guard(const std::string &line)
{
    const std::lock_guard<std::mutex> lock(guard_mutex);
    if (guard_fd < 0 && !start_guard()) {
        return;
    }
    const std::string message = line + "\n";
    (void)!write(guard_fd, message.data(), message.size());
}

} // namespace runner::detail
