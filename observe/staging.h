// The lessons proclab knows, and how each one is staged under the
// recorder: one table (staging.cpp) says, for every lesson, its folder,
// what it shows, where its processes run (on one processor, beside a
// time-sharing rival), how long it may run, how often it is looked at, and
// what the machine must allow for it to show.
#pragma once

#include <string>
#include <vector>

namespace staging
{

// Where the lesson's processes run.
enum class Pin {
    free,      // wherever the system puts them
    alone,     // all on the last allowed processor, the recorder on the first
    with_rival // the same, beside a busy time-sharing process named "rival"
};

// What a lesson needs from the machine beyond running at all.
struct Needs {
    int realtime = 0;             // SCHED_FIFO at this priority (0: none)
    bool realtime_all = false;    // without it the lesson cannot be shown (else in part)
    bool second_cpu = false;      // the recorder needs a processor of its own
    bool ps = false;              // the lesson runs ps
    const char *folder = nullptr; // the lesson writes in this folder, which must exist
};

struct Lesson {
    const char *folder = nullptr; // process, scheduling, files, greetings
    const char *name = nullptr;   // the executable, as `proclab show` takes it
    const char *shows = nullptr;  // what it shows, in a few words
    // The picture's title, in words; "{cpu}" stands for the lesson's processor.
    const char *staged = nullptr;
    Pin pin = Pin::free;
    double limit = 0;     // seconds before it is interrupted (0: none)
    bool endless = false; // never ends by itself: the limit is what ends it
    long interval_ms = 0; // how often it is looked at (0: the recorder's default)
    Needs needs{};
    const char *listed_with = nullptr; // listed on the line of this lesson (other builds)
};

// Every lesson, by folder, in the order the README's guide gives them.
const std::vector<Lesson> &lessons();

// The lesson of that name, or nullptr.
const Lesson *find(const std::string &name);

// Whether this machine can show a lesson, found by trying (a throwaway
// process asks for a real-time policy for itself), never by the uid.
enum class Verdict { yes, in_part, no };
struct Showable {
    Verdict verdict = Verdict::yes;
    std::string why;     // what is missing ("needs real-time privilege (...)")
    std::string what_to; // what to do about it
};
Showable showable(const Lesson &lesson, const std::string &bin_dir);

// The processors this process may run on, in ascending order.
std::vector<int> allowed_cpus();

// Pins the calling process to one processor; false when refused.
bool pin_to(int cpu);

} // namespace staging
