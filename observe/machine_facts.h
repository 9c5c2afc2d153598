// What a lesson's theory needs to know about this machine, read from it
// before the run: the kernel's real-time reserve, the page size, the
// priority ranges of the policies, and who adopts an orphan here. Nothing
// is assumed: a fact that cannot be read carries the reason instead.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace machine
{

// A whole number read from a file of /proc, or why it could not be.
struct Reading {
    std::optional<long> value;
    std::string why; // when there is no value: "/proc/...: No such file or directory"
};
Reading read_number(const char *path);

// The process that adopts an orphan of the recorder's descendants: the
// nearest ancestor that is a child subreaper (the recorder itself, maybe),
// else the init of the PID namespace. Found by orphaning a probe process
// and asking it for its new parent; pid 0 when that failed (see why).
struct Adopter {
    pid_t pid = 0;
    std::string name; // its command name, "" when /proc does not tell
    std::string how;  // "the recorder itself, a child subreaper", ...
    std::string why;  // when pid is 0
};
Adopter orphan_adopter();

// The lowest and highest static priority of a policy (-1 where refused).
struct Range {
    int min = -1, max = -1;
};
Range priority_range(int policy);

// The facts one lesson's theory needs; those it does not need stay unread.
struct Facts {
    Reading rt_runtime_us, rt_period_us;
    std::optional<Adopter> adopter;
    long page_size = 0;
    Range fifo, rr, other;
};
Facts gather(const std::string &lesson);

} // namespace machine
