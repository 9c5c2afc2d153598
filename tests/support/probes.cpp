// Capability probes: each tries the thing itself, in a throwaway child where
// the attempt would change the test process, never looks at the uid.
#include "internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace runner
{
namespace
{

// Run `attempt` in a throwaway child (whatever it changes dies with it) and
// report what failed: nothing when it returned nullptr and the child exited
// cleanly, else the failing step with its errno text.
std::optional<std::string> probe_in_child(const std::string &capability, const char *(*attempt)())
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return capability + ": cannot probe (pipe2: " + std::strerror(errno) + ")";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (const char *step = attempt()) {
            char message[256];
            const int n =
                std::snprintf(message, sizeof message, "%s: %s", step, std::strerror(errno));
            if (n > 0) {
                (void)!write(fds[1], message, static_cast<size_t>(n));
            }
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return capability + ": cannot probe (fork: " + std::strerror(errno) + ")";
    }
    char message[256];
    ssize_t n;
    while ((n = read(fds[0], message, sizeof message)) < 0 && errno == EINTR) {
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        return capability + " (" + std::string(message, static_cast<size_t>(n)) + ")";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return capability + " (the probe did not finish)";
    }
    return std::nullopt;
}

// One probe per capability, run once per test binary.
const std::optional<std::string> &cached(const std::string &capability, const char *(*attempt)())
{
    static std::map<std::string, std::optional<std::string>> results;
    auto it = results.find(capability);
    if (it == results.end()) {
        it = results.emplace(capability, probe_in_child(capability, attempt)).first;
    }
    return it->second;
}

} // namespace

std::optional<std::string> lacks_realtime()
{
    return cached(
        "needs real-time scheduling (SCHED_FIFO at the top priority)", []() -> const char * {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            return sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? nullptr : "sched_setscheduler";
        });
}

std::optional<std::string> lacks_lower_nice()
{
    return cached("needs to lower the nice value", []() -> const char * {
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, 0);
        const int lower = now > -20 ? now - 1 : -20;
        return setpriority(PRIO_PROCESS, 0, lower) == 0 ? nullptr : "setpriority";
    });
}

std::optional<std::string> lacks_uid_switch()
{
    return cached("needs to switch to another uid", []() -> const char * {
        const uid_t uid = spare_uid();
        if (setgroups(0, nullptr) != 0) {
            return "setgroups";
        }
        if (setgid(static_cast<gid_t>(uid)) != 0) {
            return "setgid";
        }
        return setuid(uid) == 0 ? nullptr : "setuid";
    });
}

std::optional<std::string> lacks_mount_namespace()
{
    return cached("needs a private mount namespace", []() -> const char * {
        if (const char *step = detail::private_mount_namespace()) {
            return step;
        }
        return mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 ? nullptr
                                                                              : "bind mount";
    });
}

std::optional<std::string> lacks_chroot()
{
    return cached("needs chroot",
                  []() -> const char * { return chroot("/") == 0 ? nullptr : "chroot"; });
}

// The filter the runner installs, with one rule that changes nothing in the
// throwaway child.
std::optional<std::string> lacks_seccomp()
{
    return cached("needs seccomp filters", []() -> const char * {
        return detail::install_filter({{"acct", fail_with(EPERM)}});
    });
}

std::optional<std::string> lacks_second_cpu()
{
    const auto cpus = allowed_cpus();
    if (cpus.size() >= 2) {
        return std::nullopt;
    }
    return "needs a second processor (only " + std::to_string(cpus.size()) +
           " in this process's allowed set)";
}

} // namespace runner
