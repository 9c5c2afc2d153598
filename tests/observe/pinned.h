// Recording a processor-bound lesson pinned to one processor, with the
// recorder on another where there is one.
#pragma once

#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace recording
{

// proctimeline -c <csv> [recorder_args] -- taskset -c <cpu> <program>, the
// recorder itself kept off that processor (and off the hog's, unless
// `holds_last`) when another one is allowed.
inline Recorded record_pinned(const std::string &program, int lesson_cpu,
                              std::chrono::milliseconds timeout,
                              const std::vector<std::string> &recorder_args = {},
                              bool holds_last = false)
{
    runner::TempDir dir;
    const std::string csv = dir / "samples.csv";
    runner::Options o;
    o.argv = {runner::program("proctimeline"), "-c", csv};
    o.argv.insert(o.argv.end(), recorder_args.begin(), recorder_args.end());
    o.argv.insert(o.argv.end(), {"--", "taskset", "-c", std::to_string(lesson_cpu)});
    for (const auto &word : recording::lesson(program)) {
        o.argv.push_back(word);
    }
    o.timeout = timeout;
    confine_recorder(o, recorder_cpus(lesson_cpu, holds_last));
    Recorded run;
    run.result = runner::run(o);
    collect(run, csv);
    return run;
}

// Processor time of a process at time t: its last sample at or before t.
inline double cpu_at(const std::vector<Row> &track, double t)
{
    double cpu = 0;
    for (const Row &r : track) {
        if (r.t <= t) {
            cpu = r.cpu;
        }
    }
    return cpu;
}

} // namespace recording
