#include "machine_facts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace machine
{
namespace
{

std::string first_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The last number of the NSpid line of /proc/PID/status: the PID in the
// process's own (innermost) namespace; 0 when not told.
long innermost_pid(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream words(line.substr(6));
            long last = 0;
            for (long n; words >> n;) {
                last = n;
            }
            return last;
        }
    }
    return 0;
}

// Forks a child that forks a grandchild and ends at once; the grandchild,
// orphaned, writes its new parent's PID and its own. Returns the first,
// or 0 with `why`.
pid_t probe_adopter(std::string &why, pid_t &orphan)
{
    int answer[2], go[2];
    if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            close(go[1]); // so that the read below ends when the recorder closes its own
            char byte;
            (void)read(go[0], &byte, 1); // the middle process has ended and been reaped
            const pid_t told[2] = {getppid(), getpid()};
            (void)write(answer[1], told, sizeof told);
            _exit(0);
        }
        _exit(0);
    }
    close(answer[1]);
    close(go[0]);
    pid_t adopter = 0;
    pid_t told[2] = {0, 0};
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
    } else {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(go[1]); // the grandchild goes on: it has been orphaned already
        go[1] = -1;
        if (read(answer[0], told, sizeof told) == sizeof told) {
            adopter = told[0];
            orphan = told[1];
        } else {
            why = "the probe process did not answer";
        }
    }
    if (go[1] >= 0) {
        close(go[1]);
    }
    close(answer[0]);
    return adopter;
}

} // namespace

Reading read_number(const char *path)
{
    Reading r;
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        r.why = std::string(path) + ": " + std::strerror(errno);
        return r;
    }
    long value = 0;
    if (std::fscanf(f, "%ld", &value) == 1) {
        r.value = value;
    } else {
        r.why = std::string(path) + ": no number in it";
    }
    std::fclose(f);
    return r;
}

Adopter orphan_adopter()
{
    Adopter a;
    pid_t orphan = 0;
    a.pid = probe_adopter(a.why, orphan);
    if (a.pid == 0) {
        return a;
    }
    a.name = first_line("/proc/" + std::to_string(a.pid) + "/comm");
    if (a.pid == getpid()) {
        // The probe's orphan is this process's to reap.
        while (waitpid(orphan, nullptr, 0) < 0 && errno == EINTR) {
        }
        a.how = "the recorder itself, a child subreaper";
    } else if (innermost_pid(a.pid) == 1) {
        a.how = "the init of the PID namespace: no subreaper above the recorder";
    } else {
        a.how = "the nearest child subreaper above the recorder";
    }
    return a;
}

Range priority_range(int policy)
{
    return {sched_get_priority_min(policy), sched_get_priority_max(policy)};
}

Facts gather(const std::string &lesson)
{
    Facts f;
    if (lesson == "fifohog") {
        f.rt_runtime_us = read_number("/proc/sys/kernel/sched_rt_runtime_us");
        f.rt_period_us = read_number("/proc/sys/kernel/sched_rt_period_us");
    }
    if (lesson == "orphanwatch" || lesson == "defunctwatch") {
        f.adopter = orphan_adopter();
    }
    f.page_size = sysconf(_SC_PAGESIZE);
    f.fifo = priority_range(SCHED_FIFO);
    f.rr = priority_range(SCHED_RR);
    f.other = priority_range(SCHED_OTHER);
    return f;
}

} // namespace machine
