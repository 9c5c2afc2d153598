// The recording loop: look at the job's processes at a steady pace until
// nothing of the job is left, and keep every look in a timeline.
#pragma once

#include "job.h"
#include "sampler.h"
#include "switches.h"
#include "timeline.h"

#include <ctime>
#include <functional>

namespace record
{

struct Pace {
    long interval_ms = 10; // between two looks
    double limit = 0;      // seconds before the job is interrupted; 0: none
    // Each process's executable mappings read at every look (and taken
    // from the kernel's records, where it writes them): what a program
    // loaded, for the greetings' theory.
    bool mappings = false;
};

// What is shown while recording (a live view): `show` is called with the
// recording so far and the time about every `every` seconds, after a look;
// it returns false when the user asks to stop, which interrupts the job as
// Ctrl-C would.
struct Progress {
    double every = 0.2;
    std::function<bool(const timeline::Timeline &, double)> show;
};

// Seconds from `origin` (CLOCK_MONOTONIC) to now.
double seconds_since(const timespec &origin);

// Looks at the job every interval from `origin` on: its processes (through
// `sampler`, already watching it) at every look, the processors about every
// tenth of a second. Between looks, passes on the command's output and
// records its lines (when the job has a passage; what is left of it once the
// job is over), reaps the command when it ends, passes on the signals the
// recorder was sent, keeps to the time limit, and shows the progress.
// Returns when no process of the job is left, or only zombies that wait for
// a parent outside the job (after a second's grace); for attached processes
// also when the watching was stopped. With `records` (perf events opened on
// the job), the kernel's records are read into the recording before every
// look and once more at the end.
void watch(job::Job &job, sampler::Sampler &sampler, timeline::Timeline &recording,
           const Pace &pace, const timespec &origin, const Progress &progress = {},
           switches::Source *records = nullptr);

} // namespace record
