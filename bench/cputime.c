/* cputime: the processor time of a command, to the microsecond.
 *
 *   cputime COMMAND [ARG...]
 *
 * Runs COMMAND with its output untouched and prints on standard error one
 * line, "cputime US", the user plus system time of COMMAND and of the
 * children it waited for, in microseconds, as wait4 reports it (the
 * kernel's nanosecond accounting, not clock ticks). Exits with COMMAND's
 * status. Built and run by bench/proctimeline-overhead and
 * bench/proctimeline-exact. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fputs("usage: cputime COMMAND [ARG...]\n", stderr);
        return 2;
    }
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
    int status;
    struct rusage use;
    if (wait4(pid, &status, 0, &use) != pid) {
        perror("wait4");
        return 1;
    }
    long long us = (long long)(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000LL +
                   use.ru_utime.tv_usec + use.ru_stime.tv_usec;
    fprintf(stderr, "cputime %lld\n", us);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
