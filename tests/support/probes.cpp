// Capability probes: each tries the thing itself, in a throwaway child where
// the attempt would change the test process, never looks at the uid. Each
// reason ends with the probe's identifier, "[probe:ID]", which travels with
// the skip message into the test's report: proclab-labcheck reads it there
// and gives the advice for that identifier, whatever the words around it.
#include "internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

// The identifiers, stable across rewordings of the reasons: proclab-labcheck
// keys its advice on them.
namespace id
{
constexpr const char realtime[] = "realtime";
constexpr const char lower_nice[] = "lower_nice";
constexpr const char uid_switch[] = "uid_switch";
constexpr const char mount_namespace[] = "mount_namespace";
constexpr const char chroot[] = "chroot";
constexpr const char seccomp[] = "seccomp";
constexpr const char second_cpu[] = "second_cpu";
constexpr const char ps[] = "ps";
constexpr const char nice_zero[] = "nice_zero";
} // namespace id

std::string tagged(const std::string &reason, const char *probe)
{
    return reason + " [probe:" + probe + "]";
}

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

// One probe per capability, run once per test binary; its reason tagged
// with its identifier.
const std::optional<std::string> &cached(const char *probe, const std::string &capability,
                                         const char *(*attempt)())
{
    static std::map<std::string, std::optional<std::string>> results;
    auto it = results.find(probe);
    if (it == results.end()) {
        auto reason = probe_in_child(capability, attempt);
        if (reason) {
            *reason = tagged(*reason, probe);
        }
        it = results.emplace(probe, std::move(reason)).first;
    }
    return it->second;
}

} // namespace

std::optional<std::string> lacks_realtime()
{
    return cached(id::realtime, "needs real-time scheduling (SCHED_FIFO at the top priority)",
                  []() -> const char * {
                      sched_param param{};
                      param.sched_priority = sched_get_priority_max(SCHED_FIFO);
                      return sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? nullptr
                                                                            : "sched_setscheduler";
                  });
}

std::optional<std::string> lacks_lower_nice()
{
    return cached(id::lower_nice, "needs to lower the nice value", []() -> const char * {
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, 0);
        const int lower = now > -20 ? now - 1 : -20;
        return setpriority(PRIO_PROCESS, 0, lower) == 0 ? nullptr : "setpriority";
    });
}

std::optional<std::string> lacks_nice_zero()
{
    // Nothing to try: the nice value is the test's own, inherited.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == 0 || errno != 0) {
        return std::nullopt;
    }
    return tagged("runs at nice " + std::to_string(nice) +
                      ", not 0: the lesson's nice values are its own added to that",
                  id::nice_zero);
}

std::optional<std::string> lacks_uid_switch()
{
    return cached(id::uid_switch, "needs to switch to another uid", []() -> const char * {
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
    return cached(id::mount_namespace, "needs a private mount namespace", []() -> const char * {
        if (const char *step = detail::private_mount_namespace()) {
            return step;
        }
        return mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 ? nullptr
                                                                              : "bind mount";
    });
}

std::optional<std::string> lacks_chroot()
{
    return cached(id::chroot, "needs chroot",
                  []() -> const char * { return chroot("/") == 0 ? nullptr : "chroot"; });
}

// The filter the runner installs, with one rule that changes nothing in the
// throwaway child.
std::optional<std::string> lacks_seccomp()
{
    return cached(id::seccomp, "needs seccomp filters", []() -> const char * {
        return detail::install_filter({{"acct", fail_with(EPERM)}});
    });
}

std::optional<std::string> lacks_second_cpu()
{
    const auto cpus = allowed_cpus();
    if (cpus.size() >= 2) {
        return std::nullopt;
    }
    return tagged("needs a second processor (only " + std::to_string(cpus.size()) +
                      " in this process's allowed set)",
                  id::second_cpu);
}

std::optional<std::string> lacks_ps()
{
    if (!tool("ps").empty()) {
        return std::nullopt;
    }
    return tagged("ps (procps) is not installed", id::ps);
}

const std::vector<std::string> &probe_ids()
{
    static const std::vector<std::string> ids = {
        id::realtime, id::lower_nice, id::uid_switch, id::mount_namespace, id::chroot,
        id::seccomp,  id::second_cpu, id::ps,         id::nice_zero};
    return ids;
}

} // namespace runner
