/* sampler-floor: the least any sampler that looks every 10 ms pays.
 *
 *   sampler-floor COMMAND [ARG...]
 *
 * Starts COMMAND, then until it ends: wakes every 10 ms (absolute ticks),
 * reads /proc/loadavg (where new processes show) and the command's
 * /proc/PID/schedstat (its time on a processor and waiting for one), both
 * kept open and read with pread, and sleeps again. The end of the command
 * is learnt from SIGCHLD, at no cost per look. Built and run by
 * bench/proctimeline-overhead; not part of the suite. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t ended;

static void on_child(int sig)
{
    (void)sig;
    ended = 1;
}

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fputs("usage: sampler-floor COMMAND [ARG...]\n", stderr);
        return 2;
    }
    struct sigaction sa = {0};
    sa.sa_handler = on_child;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, NULL);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    int loadavg = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    int schedstat = open(path, O_RDONLY | O_CLOEXEC);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    char text[256];
    while (!ended) {
        (void)!pread(loadavg, text, sizeof text, 0);
        (void)!pread(schedstat, text, sizeof text, 0);
        next.tv_nsec += 10000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
