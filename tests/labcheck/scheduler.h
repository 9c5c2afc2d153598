// proclab-labcheck's scheduler: runs the lessons' tests a few at a time,
// each in a process group of its own, never two that hold the same
// processor lock at once.
#pragma once

#include "lessons.h"

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace labcheck
{

// How one lesson's test ended.
struct Ended {
    std::size_t lesson = 0;       // its index in the lessons
    int status = 0;               // as waitpid gives it
    std::string start_error;      // why it could not be started, else empty
    std::filesystem::path report; // the report it was asked to write
    std::filesystem::path log;    // its standard output and error
    double seconds = 0;           // from its start to its end
};

// The signals that stop the check, and the one that says a test ended. The
// check blocks them before its first test starts and takes them as it waits.
sigset_t watched_signals();

// Runs the lessons, `jobs` at a time, the costliest first, their reports
// and logs in `work`, and calls `ended` as each test ends. Returns 0, or
// the number of the signal that stopped the check; then every test still
// running has been ended, its process group with it.
int run_all(const std::vector<Lesson> &lessons, unsigned jobs, const std::filesystem::path &work,
            const std::function<void(const Ended &)> &ended);

} // namespace labcheck
