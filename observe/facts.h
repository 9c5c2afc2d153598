// What one look tells about a process, and about a processor: the facts
// the sampler reads from /proc and the timeline records, with no reading
// or drawing attached.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

namespace facts
{

// One process at one look.
struct Process {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';               // the kernel's letter: R S D Z T t I X ...
    int policy = 0;                 // SCHED_OTHER, SCHED_FIFO...
    int rtprio = 0;                 // real-time priority, 0 under the time-sharing policies
    int nice = 0;                   // nice value
    std::int64_t cpu_ns = 0;        // time on a processor so far, user and system
    std::int64_t wait_ns = 0;       // time runnable but waiting on a run queue, so far
    int processor = -1;             // the processor it last ran on (-1: not known)
    std::array<char, 16> command{}; // the kernel's name for it, NUL-terminated
};

// One processor at one look: its time so far, busy (with any process, the
// kernel's own work included) and idle.
struct Processor {
    int id = 0;
    std::int64_t busy_ns = 0;
    std::int64_t idle_ns = 0;
};

} // namespace facts
