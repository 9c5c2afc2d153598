// The scheduler. A test starts with posix_spawn in a process group of its
// own (so that stopping the check ends whatever it started), every signal
// at its default action and none blocked, its input /dev/null and its
// output in a log.
#include "scheduler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace labcheck
{
namespace
{

struct Running {
    std::size_t lesson;
    Clock::time_point started;
};

// Starts one lesson's test, asked to write its report to `report`. Returns
// its PID, or the error that kept it from starting.
pid_t start(const Lesson &l, const fs::path &report, const fs::path &log, int &error)
{
    std::vector<std::string> argv = l.argv;
    argv.push_back("--gtest_output=xml:" + report.string());
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    error = posix_spawn(&pid, args[0], &files, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return error == 0 ? pid : -1;
}

// Ends every running test: the process group of each, politely, then not.
void stop_all(const std::map<pid_t, Running> &running)
{
    std::set<pid_t> left;
    for (const auto &[pid, r] : running) {
        kill(-pid, SIGTERM);
        left.insert(pid);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!left.empty()) {
        for (auto it = left.begin(); it != left.end();) {
            it = waitpid(*it, nullptr, WNOHANG) == *it ? left.erase(it) : std::next(it);
        }
        if (Clock::now() > deadline) {
            for (pid_t pid : left) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            break;
        }
        usleep(20000);
    }
}

// The next test to end (its PID and status), or 0 when a signal asks the
// check to stop (its number in `stop`).
pid_t next_ending(int &status, int &stop)
{
    const sigset_t watched = watched_signals();
    for (;;) {
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid != 0) {
            return pid;
        }
        const timespec pause{0, 200'000'000};
        const int sig = sigtimedwait(&watched, nullptr, &pause);
        if (sig != -1 && sig != SIGCHLD) {
            stop = sig;
            return 0;
        }
    }
}

bool free_of(const Lesson &l, const std::set<std::string> &held)
{
    return std::none_of(l.locks.begin(), l.locks.end(),
                        [&](const std::string &lock) { return held.contains(lock); });
}

// The lessons in the order they start: the costliest first.
std::vector<std::size_t> by_cost(const std::vector<Lesson> &lessons)
{
    std::vector<std::size_t> order(lessons.size());
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return lessons[a].cost > lessons[b].cost;
    });
    return order;
}

} // namespace

sigset_t watched_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    return set;
}

int run_all(const std::vector<Lesson> &lessons, unsigned jobs, const fs::path &work,
            const std::function<void(const Ended &)> &ended)
{
    std::vector<std::size_t> waiting = by_cost(lessons);
    std::map<pid_t, Running> running;
    std::set<std::string> held;
    const auto files_of = [&](std::size_t i) {
        Ended e;
        e.lesson = i;
        e.report = work / (std::to_string(i) + ".xml");
        e.log = work / (std::to_string(i) + ".log");
        return e;
    };
    while (!waiting.empty() || !running.empty()) {
        for (auto it = waiting.begin(); it != waiting.end() && running.size() < jobs;) {
            const Lesson &l = lessons[*it];
            if (!free_of(l, held)) {
                ++it;
                continue;
            }
            Ended e = files_of(*it);
            int error = 0;
            const pid_t pid = start(l, e.report, e.log, error);
            if (pid == -1) {
                e.start_error = std::strerror(error);
                ended(e);
            } else {
                held.insert(l.locks.begin(), l.locks.end());
                running[pid] = {*it, Clock::now()};
            }
            it = waiting.erase(it);
        }
        if (running.empty()) {
            continue;
        }
        int status = 0;
        int stop = 0;
        const pid_t pid = next_ending(status, stop);
        if (pid == 0) {
            stop_all(running);
            return stop;
        }
        const auto r = running.find(pid);
        if (r == running.end()) {
            continue;
        }
        Ended e = files_of(r->second.lesson);
        e.status = status;
        e.seconds = std::chrono::duration<double>(Clock::now() - r->second.started).count();
        for (const auto &lock : lessons[e.lesson].locks) {
            held.erase(lock);
        }
        running.erase(r);
        ended(e);
    }
    return 0;
}

} // namespace labcheck
