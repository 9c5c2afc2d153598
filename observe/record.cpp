// The ticks are absolute, so the time spent looking does not add up as
// drift; a recorder that falls behind looks again at once and keeps the
// pace from there.
//
// What runs at every look (here, and in the sampler, the timeline and the
// job) is marked [[gnu::hot]]: the compiler keeps it together, so that a
// look, coming after a sleep, touches few pages of code. Most of what a
// look costs beyond its system calls is in bringing those back.
#include "record.h"

#include "output.h"
#include "processors.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace record
{
namespace
{

// The processors' times are counted in clock ticks: read them at most every
// tenth of a second, and only when a watched process ran since the last
// reading (while the job sleeps, one reading at its end covers all of it),
// and at the first and the last look.
constexpr double processors_every = 0.1;
// Zombies whose parent is outside the job are reaped by that parent,
// usually at once; one that is not (an init that never reaps) must not hold
// the recording open for longer than this.
constexpr double stray_zombie_grace = 1.0;

double seconds_between(const timespec &origin, const timespec &t)
{
    return static_cast<double>(t.tv_sec - origin.tv_sec) +
           static_cast<double>(t.tv_nsec - origin.tv_nsec) / 1e9;
}

timespec add_ns(timespec t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The kernel's records between looks: their buffers are read whenever one
// is half full (so that fewer are lost), as well as before every look.
struct Drain {
    switches::Source *records = nullptr;
    std::function<void()> read;
    std::vector<pollfd> fds; // work space

    bool waits() const
    {
        return records != nullptr && !records->wakeups().empty();
    }
    std::vector<pollfd> &to_poll()
    {
        fds.clear();
        for (int fd : records->wakeups()) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
        return fds;
    }
    // After a poll that found one ready: reads the buffers, and stops
    // waiting on those whose task ended (they stay readable for ever).
    void ready()
    {
        for (const pollfd &p : fds) {
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                records->hung_up(p.fd);
            }
        }
        read();
    }
};

timespec time_left(const timespec &until)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
    }
    return left.tv_sec < 0 ? timespec{0, 0} : left;
}

// Sleeps until `next`, passing on signals that cut the sleep, and the
// command's output as it comes, and reading the records when a buffer is
// half full; `next` moves to `now` first when the recorder fell behind.
[[gnu::hot]] void sleep_until(timespec &next, const timespec &now, job::Job &job,
                              timeline::Timeline &recording, Drain &drain)
{
    if (before(next, now)) {
        next = now;
    }
    if (job.passage == nullptr) {
        while (drain.waits()) {
            std::vector<pollfd> &fds = drain.to_poll();
            timespec left = time_left(next);
            const int ready = ppoll(fds.data(), fds.size(), &left, nullptr);
            if (ready == 0) {
                return;
            }
            if (ready > 0) {
                drain.ready();
            } else {
                job::forward_signals(job);
            }
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            job::forward_signals(job);
        }
        return;
    }
    for (;;) {
        if (job.passage->pass_until(next, recording, drain.waits() ? &drain.to_poll() : nullptr)) {
            drain.ready();
        }
        job::forward_signals(job);
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if (!before(t, next)) {
            return;
        }
    }
}

// Whether the job is over: the command reaped (or attached processes'
// watching stopped) and nothing of it left, or only stray zombies for the
// grace period (`since`: when they were first the only ones, negative while
// they are not).
[[gnu::hot]] bool over(const job::Job &job, const timeline::Timeline &recording, double t,
                       double &since)
{
    if (job.stopped_by != 0) {
        return true;
    }
    if (!job.reaped && !job::attached(job)) {
        return false;
    }
    if (recording.alive_count() == 0) {
        return true;
    }
    if (!recording.only_stray_zombies()) {
        since = -1;
        return false;
    }
    if (since < 0) {
        since = t;
    }
    return t - since >= stray_zombie_grace;
}

std::string name_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The files each live process of the look has mapped executable, from
// /proc/PID/maps; kept only when its name was the same before and after
// (not read across an exec).
void read_mappings(double t, const std::vector<facts::Process> &seen, timeline::Timeline &recording)
{
    for (const auto &f : seen) {
        if (f.state == 'Z') {
            continue;
        }
        const std::string before = name_of(f.pid);
        std::ifstream maps("/proc/" + std::to_string(f.pid) + "/maps");
        std::vector<std::string> files;
        for (std::string line; std::getline(maps, line);) {
            char perms[8] = {};
            int name_at = 0;
            if (std::sscanf(line.c_str(), "%*s %7s %*s %*s %*s%n", perms, &name_at) == 1 &&
                perms[2] == 'x') {
                const auto file = line.find('/', static_cast<std::size_t>(name_at));
                if (file != std::string::npos &&
                    std::find(files.begin(), files.end(), line.substr(file)) == files.end()) {
                    files.push_back(line.substr(file));
                }
            }
        }
        if (!files.empty() && !before.empty() && name_of(f.pid) == before) {
            recording.add_mapped({t, f.pid, std::move(files), before, false});
        }
    }
}

// What a batch of records says of each process, for the next look.
[[gnu::hot]] void learn(sampler::Switches &said, const std::vector<switches::Record> &batch)
{
    for (const switches::Record &r : batch) {
        switch (r.kind) {
        case switches::Kind::switch_in:
        case switches::Kind::switch_out_preempted:
            if (r.tid == r.pid) {
                said.runnable.insert(r.pid);
            }
            if (r.kind == switches::Kind::switch_in && r.tid == r.pid) {
                said.processor[r.pid] = r.cpu;
            }
            break;
        case switches::Kind::fork:
            said.forked = true;
            said.eventful.insert(r.parent);
            said.eventful.insert(r.pid);
            break;
        default:
            said.eventful.insert(r.pid);
            break;
        }
    }
}

// Whether the records tell the whole story of every watched process:
// nothing lost, every processor and process followed.
bool whole(const switches::Source *records, const timeline::Timeline &recording)
{
    return records != nullptr && recording.lost_records() == 0 && !recording.maybe_lost_more() &&
           records->unfollowed().empty() && recording.processor_changes().empty();
}

} // namespace

double seconds_since(const timespec &origin)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds_between(origin, t);
}

[[gnu::hot]] void watch(job::Job &job, sampler::Sampler &sampler, timeline::Timeline &recording,
                        const Pace &pace, const timespec &origin, const Progress &progress,
                        switches::Source *records)
{
    std::vector<switches::Record> batch;
    sampler::Switches said; // by the records since the last look
    Drain drain;
    drain.records = records;
    drain.read = [&] {
        batch.clear();
        records->read(batch);
        recording.add_records(batch, records->lost(false));
        learn(said, batch);
        for (auto &m : records->take_mappings()) {
            recording.add_mapped({m.t, m.pid, {std::move(m.file)}, "", true});
        }
    };
    const auto read_records = [&] {
        if (records != nullptr) {
            drain.read();
        }
    };
    if (records != nullptr) {
        recording.set_unfollowed(records->unfollowed(), records->unfollowed_why());
        for (const switches::ProcessorChange &c : records->processor_changes()) {
            recording.add_processor_change(c);
        }
    }
    double last_look = 0;
    const auto check_processors = [&] {
        if (records != nullptr) {
            for (const switches::ProcessorChange &c : records->check_processors(last_look)) {
                recording.add_processor_change(c);
            }
        }
    };
    processors::Meter meter;
    std::vector<facts::Processor> processors;
    double last_reading = -1; // when the processors were last read
    bool ran = true;          // a watched process ran since then
    const auto read_processors = [&](double t) {
        if (meter.read(processors)) {
            recording.add_processors(t, processors);
        }
        last_reading = t;
        ran = false;
    };
    if (job.passage != nullptr) {
        recording.set_line_interval(static_cast<double>(pace.interval_ms) / 1000.0);
        job.passage->started(origin);
    }
    job::Limit limit(pace.limit);
    timespec next = origin;
    double stray_since = -1;
    double shown = -1; // when the progress was last shown
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double t = seconds_between(origin, now);
        read_records();
        check_processors();
        const auto &seen = sampler.look(whole(records, recording) ? &said : nullptr);
        recording.add_look(t, seen);
        said.clear();
        last_look = t;
        if (pace.mappings) {
            read_mappings(t, seen, recording);
        }
        ran = ran || sampler.moved();
        if (last_reading < 0 || (ran && t - last_reading >= processors_every)) {
            read_processors(t);
        }
        if (!job.reaped && job::reap(job)) {
            recording.command_reaped(job.pid, seconds_since(origin));
        }
        job::forward_signals(job);
        if (over(job, recording, t, stray_since)) {
            if (t > last_reading) {
                read_processors(t);
            }
            read_records();
            if (job.passage != nullptr) {
                job.passage->finish(recording);
            }
            if (records != nullptr) {
                recording.add_records({}, records->lost(true));
            }
            return;
        }
        if (limit.reached(t)) {
            limit.enforce(job, t, recording.alive_pids());
        }
        if (progress.show && (shown < 0 || t - shown >= progress.every)) {
            shown = t;
            if (!progress.show(recording, t)) {
                job::interrupt(job);
            }
        }
        // A look is short: its start stands for now when the pace is kept.
        next = add_ns(next, pace.interval_ms * 1000000L);
        sleep_until(next, now, job, recording, drain);
    }
}

} // namespace record
