/*
 * Sets what a lesson program's recording shows beside what theory says of it, as rows of a table.
 * compare picks a builder by the lesson's name. Each builder finds the lesson's first process and
 * its children running the same program, then reads what they show: processor time, states, nice,
 * policy, the lines they printed, and the machine's facts. It turns these into Rows with words,
 * numbers, exact or unknown, and adds a why where they disagree. Lessons without a builder here go
 * to checked. The user's predictions are then attached to rows by key.
 */
#include "theory.h"

#include "checks.h"
#include "theory_rows.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace theory::rows
{

using timeline::Process;
using timeline::Timeline;

// A row comparing two words: agrees when equal.
Row words(const std::string &what, const std::string &theory, const std::string &run)
{
    // The verdict rests on exact string equality only, so callers that append text to theory or
    // run afterwards (orphanwatch, lifeprobe) set the verdict again themselves.
    Row r;
    r.what = what;
    r.theory = theory;
    r.run = run;
    r.verdict = theory == run ? Verdict::agrees : Verdict::disagrees;
    return r;
}

// Leaves verdict at the Row's default, which the callers use as Verdict::unknown: a row that could
// not be judged, with `why` saying what was missing.
Row unknown(const std::string &what, const std::string &theory, const std::string &run,
            const std::string &why)
{
    Row r;
    r.what = what;
    r.theory = theory;
    r.run = run;
    r.why = why;
    return r;
}

// The kernel names a process by at most 15 bytes of its program's name.
bool is(const Process &p, const std::string &lesson)
{
    // A lesson name longer than 15 bytes is cut before comparing: "gradebook-abs-lower" matches a
    // process whose command is "gradebook-abs-l".
    return p.command == lesson.substr(0, 15);
}

// The lesson's first process (whose parent is not one of the lesson's).
const Process *root_of(const Timeline &recording, const std::string &lesson)
{
    // Quadratic in the number of processes: each candidate scans all processes for a parent with
    // the lesson's name, so a re-exec'd or forked copy is never taken as the root.
    const auto &ps = recording.processes();
    for (const auto &p : ps) {
        const bool parent_is_lesson = std::any_of(ps.begin(), ps.end(), [&](const Process &q) {
            return q.pid == p.first_parent && is(q, lesson);
        });
        // The first match in the order of recording.processes() wins; nullptr when no process
        // carries the lesson's name.
        if (is(p, lesson) && !parent_is_lesson) {
            return &p;
        }
    }
    return nullptr;
}

// Its children that run the same program, in the order they were seen (a
// child seen only as a zombie has no name).
std::vector<const Process *> children_of(const Timeline &recording, const Process &parent)
{
    std::vector<const Process *> children;
    for (const auto &p : recording.processes()) {
        // A child with an empty command is taken as well, so a child caught only as a zombie still
        // counts; a child that ran another program is left out.
        if (p.first_parent == parent.pid && (p.command == parent.command || p.command.empty())) {
            children.push_back(&p);
        }
    }
    return children;
}

} // namespace theory::rows

namespace theory
{
namespace
{

using namespace rows;

using timeline::Process;
using timeline::Timeline;

// The kernel's sched_prio_to_weight: the weight of nice -20 to 19. Each
// step of nice changes a process's share by about 10 % against another;
// nice 0 weighs 1024. The same on every architecture.
constexpr int nice_weights[40] = {
    88761, 71755, 56483, 46273, 36291, // -20
    29154, 23254, 18705, 14949, 11916, // -15
    9548,  7620,  6100,  4904,  3906,  // -10
    3121,  2501,  1991,  1586,  1277,  // -5
    1024,  820,   655,   526,   423,   // 0
    335,   272,   215,   172,   137,   // 5
    110,   87,    70,    56,    45,    // 10
    36,    29,    23,    18,    15,    // 15
};

// Numbers as the rows show them.
std::string decimals(double v, int digits, bool sign = false)
{
    // 64 bytes is plenty for the values the rows show; `sign` adds a '+' to positives so
    // differences read "+1.3".
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.*f" : "%.*f", digits, v);
    return text;
}

std::string shortest(double v)
{
    char text[64];
    // %g drops trailing zeros, so a tolerance of 1 reads "1" and 0.3 reads "0.3".
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string percent(double v)
{
    return decimals(v, 1) + " %";
}

std::string seconds(double t)
{
    return decimals(t, 2) + " s";
}

// std::set iterates in ascending order, so the text is sorted and has no duplicates, e.g. {3, 0}
// gives "0, 3".
std::string processors_text(const std::set<int> &ids)
{
    std::string text;
    for (int id : ids) {
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    }
    return text;
}

// A row comparing two numbers: agrees when they are within `tolerance`.
Row numbers(const std::string &what, double theory, double run, double tolerance,
            const std::function<std::string(double)> &show, const std::string &unit)
{
    Row r;
    r.what = what;
    r.theory = show(theory);
    r.run = show(run);
    // Seconds are shown to two decimals, every other unit ("points") to one; the difference is
    // rounded to the same precision.
    const int digits = unit == "s" ? 2 : 1;
    const double scale = digits == 2 ? 100 : 10;
    // Example with unit "points": theory 67.4, run 68.55 gives (1.15 * 10) rounded = 12
    // (approximately), /10 = +1.2 points, and with tolerance 1 it disagrees, since |1.15| > 1.
    const double difference = std::round((run - theory) * scale) / scale;
    // A tiny negative difference rounds to -0.0; the test turns it into 0 so the text reads "+0.0"
    // rather than "-0.0".
    r.difference = decimals(difference == 0 ? 0 : difference, digits, true) + " " + unit;
    // Only a tolerance of exactly 1 with unit "points" is written in the singular: "within 1
    // point".
    r.tolerance = "within " + shortest(tolerance) + " " +
                  (tolerance == 1 && unit == "points" ? "point" : unit);
    // The 1e-9 slack keeps a difference equal to the tolerance from failing through floating-point
    // error; the verdict uses the unrounded difference, not the shown one.
    r.verdict = std::fabs(run - theory) <= tolerance + 1e-9 ? Verdict::agrees : Verdict::disagrees;
    return r;
}

// The processors on which the process gained time.
std::set<int> processors_of(const Timeline &recording, const Process &p)
{
    // Example: looks with cpu_ns 10, 10, 25 on processors 2, 3, 1 give {1}. The first look never
    // counts, because there is nothing before it, and neither does a look whose processor is
    // unknown (-1).
    std::set<int> ids;
    std::int64_t before = -1;
    for (std::size_t index : p.samples) {
        const auto &f = recording.samples()[index].fact;
        if (f.cpu_ns > before && before >= 0 && f.processor >= 0) {
            ids.insert(f.processor);
        }
        before = f.cpu_ns;
    }
    return ids;
}

std::set<int> processors_of(const Timeline &recording, const std::vector<const Process *> &ps)
{
    std::set<int> ids;
    for (const Process *p : ps) {
        ids.merge(processors_of(recording, *p));
    }
    return ids;
}

// Its processor time at time t: that of its last look at or before t.
double cpu_at(const Timeline &recording, const Process &p, double t)
{
    // Takes the latest sample in p.samples' order whose time is not after t; 0 when t precedes
    // every look. Nanoseconds become seconds.
    double cpu = 0;
    for (std::size_t index : p.samples) {
        const auto &s = recording.samples()[index];
        if (s.t <= t) {
            cpu = static_cast<double>(s.fact.cpu_ns) / 1e9;
        }
    }
    return cpu;
}

// Its state at time t: the letter of its last look at or before t, 'X'
// once gone, '\0' before it was seen.
char state_at(const Timeline &recording, const Process &p, double t)
{
    // Being gone takes precedence over any sample, so a look taken at the very moment of the end
    // still reads 'X'.
    if (p.gone_at && *p.gone_at <= t) {
        return 'X';
    }
    char state = '\0';
    for (std::size_t index : p.samples) {
        const auto &s = recording.samples()[index];
        if (s.t <= t) {
            state = s.fact.state;
        }
    }
    return state;
}

// The row that stands for a lesson whose processes were not all seen:
// none of them, or (with `parent`) none of its children.
Row missing(const std::string &lesson, const Process *parent = nullptr)
{
    // With a parent, the lesson itself was seen but its child was not, which points to a child too
    // short-lived for the look interval.
    if (parent != nullptr) {
        return unknown("the lesson's child", "a child of " + std::to_string(parent->pid),
                       "not seen",
                       "it lived less than one interval between two looks (-i 1 looks more "
                       "often)");
    }
    return unknown("the lesson's processes", lesson, "not seen",
                   "the recording shows no process named " + lesson);
}

const std::string not_pinned_why = "the lesson was not pinned: its processes ran on processors ";

// What could make the children's shares differ from the weights'.
std::string cpushare_why(const Timeline &recording, const std::vector<const Process *> &children,
                         const std::vector<int> &nices)
{
    // Checks first whether each child ran at the nice value the lesson should have given it; the
    // first mismatch is the reason given, with children numbered from 1.
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (children[k]->nice != nices[k]) {
            return "child " + std::to_string(k + 1) + " ran at nice " +
                   std::to_string(children[k]->nice) + ", not " + std::to_string(nices[k]) +
                   ": the lesson's nice() did not take effect";
        }
    }
    // Only when every nice value was right does spreading over several processors become the
    // reason; the busy-machine reason is what is left over.
    if (const auto used = processors_of(recording, children); used.size() > 1) {
        return not_pinned_why + processors_text(used) +
               ", and children on different processors do not share one";
    }
    return "a busy machine: other work on the processor, or a child that started counting late";
}

// Five children at nice base+0, +5, +10, +15, +20 (the kernel keeps it to
// 19) share one processor by their weights.
std::vector<Row> cpushare(const Timeline &recording)
{
    // No root gives a single "not seen" row; a root without children gives a single row too, so
    // the table never has per-child rows with nothing in them.
    const Process *root = root_of(recording, "cpushare");
    if (root == nullptr) {
        return {missing("cpushare")};
    }
    const auto children = children_of(recording, *root);
    if (children.empty()) {
        return {unknown("the children", "5", "none seen", "no child of cpushare was recorded")};
    }
    std::vector<int> nices;
    double weights = 0, cpu = 0;
    for (std::size_t k = 0; k < children.size(); ++k) {
        // Example with the root at nice 0: children at 0, 5, 10, 15, 19 (20 clamped) weigh 1024,
        // 335, 110, 36 and 15, 1520 in all, so child 1 should take 1024/1520 = 67.4 % and child 5
        // about 1.0 %. Nice values are built for however many children were seen, not a fixed
        // five.
        nices.push_back(std::clamp(root->nice + 5 * static_cast<int>(k), -20, 19));
        weights += weight(nices.back());
        // The shares are of the children's total processor time over the whole recording, not of
        // wall time, so the parent's own time and idle time do not dilute them.
        cpu += static_cast<double>(children[k]->cpu_ns);
    }
    std::vector<Row> rows;
    const std::string why = cpushare_why(recording, children, nices);
    for (std::size_t k = 0; k < children.size(); ++k) {
        const std::string child =
            "child " + std::to_string(k + 1) + " (" + std::to_string(children[k]->pid) + ")";
        Row nice = words(child + ": nice value", std::to_string(nices[k]),
                         std::to_string(children[k]->nice));
        // A child's run share is 0 when the children used no time at all, to avoid dividing by
        // zero; each share must fall within 1 point of its weight's share.
        Row share = numbers(child + ": share of the children's processor time",
                            100 * weight(nices[k]) / weights,
                            cpu > 0 ? 100 * static_cast<double>(children[k]->cpu_ns) / cpu : 0, 1,
                            percent, "points");
        // Keys run share-nice0, share-nice5, ... by the child's position, matching the nice step
        // above the root, and attach the user's predictions to these rows.
        share.key = "share-nice" + std::to_string(5 * k);
        // Both rows are copied into the result after the shared reason is set; only a disagreeing
        // row gets it.
        for (Row *r : {&nice, &share}) {
            if (r->verdict == Verdict::disagrees) {
                r->why = why;
            }
            rows.push_back(*r);
        }
    }
    return rows;
}

// The hog's processor, where it gained most of its time.
int main_processor(const Timeline &recording, const Process &p)
{
    std::map<int, std::int64_t> gained;
    // Starting `before` at 0 credits the first look's whole accumulated time to that look's
    // processor. Example: cpu_ns 5, 8, 20 on processors 1, 1, 2 give {1: 8, 2: 12}, so 2 is
    // chosen.
    std::int64_t before = 0;
    for (std::size_t index : p.samples) {
        const auto &f = recording.samples()[index].fact;
        gained[f.processor] += f.cpu_ns - before;
        before = f.cpu_ns;
    }
    const auto most = std::max_element(gained.begin(), gained.end(),
                                       [](auto &a, auto &b) { return a.second < b.second; });
    // -1 when the hog has no samples; ties go to the lowest processor id, since std::map iterates
    // in order and max_element keeps the first maximum.
    return most != gained.end() ? most->first : -1;
}

// A time-sharing process busy on the hog's processor during its life: the
// one that gained most there. Its gain, or nothing.
std::optional<std::pair<const Process *, double>>
rival_of(const Timeline &recording, const Process &hog, double from, double to)
{
    const int cpu = main_processor(recording, hog);
    std::optional<std::pair<const Process *, double>> best;
    for (const auto &p : recording.processes()) {
        // Only SCHED_OTHER processes that gained time on the hog's main processor at some look are
        // rivals; real-time processes and the hog itself are skipped.
        if (&p == &hog || p.policy != SCHED_OTHER || !processors_of(recording, p).contains(cpu)) {
            continue;
        }
        // The gain is measured over the hog's own life, from `from` to `to`, so time the rival
        // used before or after the hog ran does not count.
        const double gain = cpu_at(recording, p, to) - cpu_at(recording, p, from);
        if (gain > 0 && (!best || gain > best->second)) {
            best = std::pair{&p, gain};
        }
    }
    return best;
}

// The kernel's reserve for the real-time policies, in %: runtime per
// period (a runtime of -1: no limit); nothing, with the reason, when it
// cannot be read.
std::optional<double> reserve(const machine::Facts &facts, std::string &why)
{
    // rt_runtime_us and rt_period_us are read from the machine's facts; each carries an optional
    // value and a why used when it is absent.
    const auto &runtime = facts.rt_runtime_us, &period = facts.rt_period_us;
    if (!runtime.value || !period.value || *period.value <= 0) {
        // The first unreadable value's reason is reported; a non-positive period would divide by
        // zero, so it is refused as well.
        why = !runtime.value ? runtime.why : (!period.value ? period.why : "a period of 0");
        return std::nullopt;
    }
    // Any negative runtime means no limit, so the hog may have the whole processor: 100 %.
    if (*runtime.value < 0) {
        return 100;
    }
    // Example: a runtime of 950000 µs per period of 1000000 µs gives 95.0 %.
    return 100.0 * static_cast<double>(*runtime.value) / static_cast<double>(*period.value);
}

std::string printed_starting(const Timeline &recording, const std::string &prefix)
{
    // Returns the first printed line starting with `prefix` (rfind at position 0 is a starts-with
    // test), or "" when none does.
    for (const auto &line : recording.lines()) {
        if (line.bytes.rfind(prefix, 0) == 0) {
            return line.bytes;
        }
    }
    return "";
}

// A FIFO 99 process keeps its processor, but for the kernel's reserve.
std::vector<Row> fifohog(const Timeline &recording, const machine::Facts &facts)
{
    const std::string what = "the hog's share of its processor beside a busy rival (the "
                             "real-time reserve: sched_rt_runtime_us / sched_rt_period_us)";
    std::string unreadable;
    const auto theory = reserve(facts, unreadable);
    const std::string theory_text = theory ? percent(*theory) : "unknown here";
    const Process *hog = root_of(recording, "fifohog");
    if (hog == nullptr) {
        // Without the hog, the share row still shows the reserve as theory, beside a row saying
        // the lesson was not seen.
        return {unknown(what, theory_text, "not seen", unreadable), missing("fifohog")};
    }
    Row policy = words("the hog's policy", "FIFO 99",
                       std::string(hog->policy == SCHED_FIFO ? "FIFO " : "not FIFO, ") +
                           std::to_string(hog->rtprio));
    // Anything but FIFO at priority 99 is not a hog; the policy row then quotes the lesson's own
    // refusal line if one was printed.
    const bool fifo = hog->policy == SCHED_FIFO && hog->rtprio == 99;
    if (!fifo) {
        const std::string refusal = printed_starting(recording, "SCHED_FIFO");
        policy.why = "no real-time privilege: the policy change was refused" +
                     (refusal.empty() ? std::string() : " (it printed \"" + refusal + "\")");
    }
    // A hog still alive when the recording ended is measured up to its last look.
    const double from = hog->first_seen, to = hog->gone_at.value_or(hog->last_seen);
    const auto rival = rival_of(recording, *hog, from, to);
    // Any of the three gaps leaves the share unmeasured; the why joins the unreadable reserve's
    // reason with the first missing condition in the order FIFO, then rival.
    if (!fifo || !rival || !theory) {
        std::string why = unreadable.empty() ? "" : unreadable + "; ";
        why += !fifo ? "the hog did not run under FIFO"
                     : (!rival ? "no time-sharing process was busy on its processor beside it: "
                                 "start one there"
                               : "");
        Row r = unknown(what, theory_text, "not measured", why);
        r.key = "hog-share";
        return {policy, r};
    }
    const double hog_cpu = cpu_at(recording, *hog, to) - cpu_at(recording, *hog, from);
    // Example: the hog gained 0.95 s and the rival 0.05 s over the hog's life, so the run share is
    // 95.0 %, judged within 2 points of the reserve.
    Row share =
        numbers(what, *theory, 100 * hog_cpu / (hog_cpu + rival->second), 2, percent, "points");
    share.run += " (rival " + std::to_string(rival->first->pid) + ")";
    share.key = "hog-share";
    if (share.verdict == Verdict::disagrees) {
        share.why = "a busy machine, or the kernel's fair-server reserve for time-sharing "
                    "processes differing from the real-time limit";
    }
    return {policy, share};
}

// The child's share of the parent's and the child's processor time, beside
// `theory` (in %): two busy twins take turns, a child beside a waiting
// parent has its processor to itself.
std::vector<Row> two_processes(const Timeline &recording, const std::string &lesson, double theory,
                               double tolerance, const char *key)
{
    // Only the first child is compared; any later children are ignored.
    const Process *parent = root_of(recording, lesson);
    const auto children = parent ? children_of(recording, *parent) : std::vector<const Process *>{};
    if (children.empty()) {
        return {missing(lesson, parent)};
    }
    const Process &child = *children.front();
    // Both processes' processor times are taken over the whole recording, not only over the life
    // they shared.
    const double both = static_cast<double>(parent->cpu_ns + child.cpu_ns);
    Row share = numbers("the child's share of the two's processor time", theory,
                        both > 0 ? 100 * static_cast<double>(child.cpu_ns) / both : 0, tolerance,
                        percent, "points");
    share.key = key;
    if (share.verdict == Verdict::disagrees) {
        const auto used = processors_of(recording, {parent, &child});
        // More than one processor used means the two did not have to take turns on one, which
        // alone explains a disagreement.
        share.why = used.size() > 1 ? not_pinned_why + processors_text(used) +
                                          ": each had a processor of its own"
                                    : "a busy machine, or output that blocked one of them "
                                      "(a terminal that does not keep up)";
    }
    return {share};
}

std::vector<Row> childflood(const Timeline &recording)
{
    // childflood expects the child to take all (100 %, within 5 points) of the two's time, because
    // its parent only waits.
    auto rows = two_processes(recording, "childflood", 100, 5, "child-share");
    const Process *parent = root_of(recording, "childflood");
    // An unknown first row means the lesson or its child was not seen, so the wait row is skipped.
    if (parent == nullptr || rows.front().verdict == Verdict::unknown) {
        return rows;
    }
    // The parent, after its one line, waits for its child: it sleeps.
    std::size_t looks = 0, sleeping = 0;
    for (std::size_t index : parent->samples) {
        const auto &s = recording.samples()[index];
        // Looks in the parent's first 0.1 s are skipped, since it is still running there before it
        // waits. Example: 18 of 20 later looks in 'S' give 90 %, within 10 points of 100.
        if (s.t >= parent->first_seen + 0.1) {
            ++looks;
            sleeping += s.fact.state == 'S' ? 1 : 0;
        }
    }
    Row waits = numbers(
        "the parent's looks that show it sleeping in wait()", 100,
        looks > 0 ? 100.0 * static_cast<double>(sleeping) / static_cast<double>(looks) : 0, 10,
        [](double v) { return decimals(v, 0) + " %"; }, "points");
    if (looks == 0) {
        waits = unknown(waits.what, waits.theory, "no look after its start",
                        "the recording was shorter than 0.1 s");
    } else if (waits.verdict == Verdict::disagrees) {
        waits.why = "the parent did not wait: its fork may have failed";
    }
    rows.push_back(waits);
    return rows;
}

// The letter of a State line the lesson printed ("State:\tZ (zombie)"),
// "absent", or "" for another line.
std::string printed_state(const std::string &line)
{
    // Returns everything after "State:" and its blanks, e.g. "Z (zombie)"; the caller keeps only
    // the first letter.
    if (line.rfind("State:", 0) == 0) {
        const auto letter = line.find_first_not_of(" \t", 6);
        return letter != std::string::npos ? line.substr(letter) : "";
    }
    return line == "absent" ? line : "";
}

std::string recorded_word(char state)
{
    switch (state) {
    case 'X':
        return "absent";
    case '\0':
        return "not seen yet";
    default:
        return std::string(1, state);
    }
}

// Each "Expected state = X" line is followed by the reading of one
// process's state: own (running), the parent's (sleeping), the child's
// after 5 s (zombie) and after the wait (absent). Each reading beside the
// theory and beside what the recording showed of that process then.
std::vector<Row> lifeprobe(const Timeline &recording)
{
    const Process *parent = root_of(recording, "lifeprobe");
    const auto children = parent ? children_of(recording, *parent) : std::vector<const Process *>{};
    if (children.empty()) {
        return {missing("lifeprobe", parent)};
    }
    struct Reading {
        const char *expected, *theory, *what, *key, *why;
        const Process *of;
    };
    const char *busy = "a busy machine upset the lesson's timing";
    const Reading readings[] = {
        {"Running", "R", "its own state, read by the parent", "", busy, parent},
        {"Sleeping", "S", "the parent's state, read by the child", "",
         "the child read it before the parent began its sleep: on two processors parent and "
         "child run at once (pin the lesson to one processor)",
         parent},
        {"Zombie", "Z", "the child's state, read by the parent after 5 s", "zombie-read", busy,
         children.front()},
        {"absent", "absent", "the child's state, after the parent's wait", "", busy,
         children.front()}};
    std::vector<Row> rows;
    const auto &lines = recording.lines();
    for (const Reading &r : readings) {
        const std::string expected = std::string("Expected state = ") + r.expected;
        // The first line starting with the expected text anchors each reading; the scan then moves
        // on to the first State or "absent" line at or after it.
        auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const auto &l) { return l.bytes.rfind(expected, 0) == 0; });
        while (at != lines.end() && printed_state(at->bytes).empty()) {
            ++at;
        }
        // Without a printed reading the row is unknown, and the loop goes on to the next reading,
        // so each expected state gets its own row.
        if (at == lines.end()) {
            rows.push_back(unknown(r.what, r.theory, "not printed",
                                   "the recording has no reading after \"" + expected + "\""));
            continue;
        }
        const std::string printed = printed_state(at->bytes);
        // The recorded state is taken at the time the reading's line arrived, for the process the
        // reading is about.
        const std::string recorded = recorded_word(state_at(recording, *r.of, at->t));
        // Keeps the first letter of a State line ("Z" from "Z (zombie)"), or all six letters of
        // "absent", for comparing with the theory's word.
        Row row = words(r.what, r.theory, printed.substr(0, printed == "absent" ? 6 : 1));
        // The run text is replaced after the verdict is set, so the verdict still compares only
        // the letter.
        row.run =
            printed + "; the line arrived at " + seconds(at->t) + ", recorded then: " + recorded;
        row.key = r.key;
        row.why = row.verdict == Verdict::disagrees ? r.why : "";
        rows.push_back(row);
    }
    return rows;
}

std::string pid_and_name(const Timeline &recording, pid_t pid, const std::string &name = "")
{
    std::string text = std::to_string(pid);
    // The command recorded for the pid is used first; `name` is the fallback for a process the
    // recording never saw, and the bare pid when both are missing.
    for (const auto &p : recording.processes()) {
        if (p.pid == pid) {
            return text + " " + p.command;
        }
    }
    return name.empty() ? text : text + " " + name;
}

// The orphan's new parent: the adopter found on this machine before the
// run, beside the parent change recorded and the last parent it printed.
std::vector<Row> orphanwatch(const Timeline &recording, const machine::Facts &facts)
{
    const Process *parent = root_of(recording, "orphanwatch");
    const auto children = parent ? children_of(recording, *parent) : std::vector<const Process *>{};
    if (children.empty()) {
        return {missing("orphanwatch", parent)};
    }
    const Process &orphan = *children.front();
    const std::string what = "the orphan's new parent";
    // compare calls this only when facts.adopter is present.
    const machine::Adopter &a = *facts.adopter;
    std::vector<Row> rows;
    const std::string recorded =
        orphan.parent_changes.empty()
            ? "no change seen"
            : pid_and_name(recording, orphan.parent_changes.back().to,
                           orphan.parent_changes.back().to == a.pid ? a.name : "");
    if (a.pid == 0) {
        rows.push_back(unknown(what, "unknown here", recorded, a.why));
    } else {
        const std::string theory = pid_and_name(recording, a.pid, a.name);
        Row r = words(what, theory, recorded);
        // The verdict is set from the pids, not from the texts, because the theory text gains the
        // adopter's description below and would never equal the recorded text.
        const bool adopted =
            !orphan.parent_changes.empty() && orphan.parent_changes.back().to == a.pid;
        r.verdict = adopted ? Verdict::agrees : Verdict::disagrees;
        r.theory += ", " + a.how;
        if (r.verdict == Verdict::disagrees) {
            r.why = orphan.parent_changes.empty()
                        ? "the orphan's parent change was not seen: it ended before its parent"
                        : "a subreaper that appeared or went between the probe and the run";
        }
        rows.push_back(r);
    }
    // The key goes on the new-parent row in both cases, before the printed-parent row is appended.
    rows.back().key = "orphan-parent";
    // The last parent the orphan printed.
    for (auto l = recording.lines().rbegin(); l != recording.lines().rend(); ++l) {
        constexpr const char *said = "Child : my parent is ";
        if (l->bytes.rfind(said, 0) == 0 && a.pid != 0) {
            rows.push_back(words("the last parent the orphan printed", std::to_string(a.pid),
                                 l->bytes.substr(std::strlen(said))));
            if (rows.back().verdict == Verdict::disagrees) {
                rows.back().why = "the parent had not yet ended at its last line (a busy machine)";
            }
            break;
        }
    }
    return rows;
}

// After its adopter: who took the zombie in, and when it went.
Row reaped_row(const Timeline &recording, const Process &child, double parent_end,
               const machine::Adopter &a)
{
    const std::string what = "after its parent's end: adopted, then reaped, by";
    std::string run =
        child.parent_changes.empty()
            ? "its new parent not seen"
            : "adopted by " + pid_and_name(recording, child.parent_changes.back().to,
                                           child.parent_changes.back().to == a.pid ? a.name : "");
    // The reaping time is given relative to the parent's end; a child never gone is reported as
    // still a zombie.
    run += child.gone_at ? ", reaped " + seconds(*child.gone_at - parent_end) + " after"
                         : ", still a zombie when the recording ended";
    if (a.pid == 0) {
        return unknown(what, "unknown here", run, a.why);
    }
    Row r = words(what, pid_and_name(recording, a.pid, a.name) + ", " + a.how, run);
    const bool adopted = !child.parent_changes.empty() && child.parent_changes.back().to == a.pid;
    // No parent change seen makes the row unknown rather than a disagreement: the child was reaped
    // between two looks.
    if (child.parent_changes.empty()) {
        r.verdict = Verdict::unknown;
        r.why = "it went within one look of its parent's end";
    } else {
        r.verdict = adopted ? Verdict::agrees : Verdict::disagrees;
        r.why = adopted ? "" : "a subreaper that appeared or went between the probe and the run";
    }
    return r;
}

// The child is a zombie from its end (after its 2 s sleep) until its
// parent ends; then its adopter reaps it.
std::vector<Row> defunctwatch(const Timeline &recording, const machine::Facts &facts)
{
    const Process *parent = root_of(recording, "defunctwatch");
    const auto children = parent ? children_of(recording, *parent) : std::vector<const Process *>{};
    if (children.empty()) {
        return {missing("defunctwatch", parent)};
    }
    const Process &child = *children.front();
    std::vector<Row> rows;
    const std::string from = "a zombie from (its end, 2 s after its start)";
    // A child never seen as a zombie was reaped before any look caught it, so there is no time to
    // compare.
    if (!child.zombie_at) {
        rows.push_back(unknown(from, seconds(child.first_seen + 2), "never seen a zombie",
                               "it was reaped at once: its parent waited for it"));
    } else {
        // Example: a child first seen at 1.00 s should become a zombie at 3.00 s; a zombie seen at
        // 3.25 s agrees within 0.3 s.
        rows.push_back(numbers(from, child.first_seen + 2, *child.zombie_at, 0.3, seconds, "s"));
        rows.back().why = rows.back().verdict == Verdict::disagrees ? "a busy machine" : "";
    }
    // Without the parent's end, neither the zombie-until row nor the reaping row can be judged, so
    // the rows so far are returned.
    if (!parent->gone_at) {
        rows.push_back(unknown("still a zombie when its parent ended", "yes",
                               "its parent's end "
                               "not seen",
                               "the recording ended first"));
        return rows;
    }
    // The last look before the parent's end.
    const char state = state_at(recording, child, *parent->gone_at - 1e-9);
    Row until = words("still a zombie when its parent ended (nobody waits for it)", "yes",
                      state == 'Z' ? "yes" : "no: " + recorded_word(state));
    until.key = "zombie-until";
    until.why =
        until.verdict == Verdict::disagrees ? "its parent reaped it: the lesson waited" : "";
    rows.push_back(until);
    // The adopter row is added only when the machine's facts name an adopter.
    if (facts.adopter) {
        rows.push_back(reaped_row(recording, child, *parent->gone_at, *facts.adopter));
    }
    return rows;
}

// The last whole number in the first printed line that starts with
// `prefix`, or nothing.
std::optional<long> printed_number(const Timeline &recording, const std::string &prefix,
                                   std::size_t skip = 0)
{
    for (const auto &line : recording.lines()) {
        // `skip` is decremented only on matching lines (short-circuit), so skip 1 takes the second
        // line starting with `prefix`.
        if (line.bytes.rfind(prefix, 0) == 0 && skip-- == 0) {
            // Takes the last run of digits and minus signs. Example: "nice: -3 est 10" gives start
            // at '1' and 10.
            const auto digits = line.bytes.find_last_of("-0123456789");
            auto start = line.bytes.find_last_not_of("-0123456789", digits);
            start = start == std::string::npos ? 0 : start + 1;
            if (digits == std::string::npos) {
                return std::nullopt;
            }
            // strtol reads from the run's start, so a run that does not parse as a number gives 0.
            return std::strtol(line.bytes.c_str() + start, nullptr, 10);
        }
    }
    return std::nullopt;
}

Row exact(const std::string &what, long theory, std::optional<long> run)
{
    if (!run) {
        return unknown(what, std::to_string(theory), "not printed",
                       "the recording has no such line");
    }
    // Compared as decimal text; equal numbers always agree.
    Row r = words(what, std::to_string(theory), std::to_string(*run));
    r.why = r.verdict == Verdict::disagrees ? "the lesson asked the kernel something else" : "";
    return r;
}

std::vector<Row> memgrain(const Timeline &recording, const machine::Facts &facts)
{
    // The page size printed after that prefix is compared exactly with the one the machine's facts
    // report.
    Row r = exact("the page size, in bytes (sysconf)", facts.page_size,
                  printed_number(recording, "La taille des pages"));
    r.key = "page-size";
    return {r};
}

// Each policy's range as printed ("  1 <= prio <= 99" after its heading)
// beside sched_get_priority_min and _max.
std::vector<Row> policyrange(const Timeline &recording, const machine::Facts &facts)
{
    // Six rows come out, lowest then highest for FIFO, RR and OTHER in that order, so rows[1] is
    // always the highest FIFO priority.
    const std::pair<const char *, machine::Range> policies[] = {
        {"FIFO", facts.fifo}, {"RR", facts.rr}, {"OTHER", facts.other}};
    std::vector<Row> rows;
    const auto &lines = recording.lines();
    for (const auto &[name, range] : policies) {
        const std::string heading = std::string("Scheduling ") + name + " :";
        // The heading must match a printed line exactly; the range is parsed only from the line
        // just after it.
        auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const auto &l) { return l.bytes == heading; });
        int low = 0, high = 0;
        // Both numbers must parse; otherwise the pair of rows is unknown, as if nothing was
        // printed.
        const bool read =
            at != lines.end() && std::next(at) != lines.end() &&
            std::sscanf(std::next(at)->bytes.c_str(), " %d <= prio <= %d", &low, &high) == 2;
        rows.push_back(exact(std::string("lowest ") + name + " priority", range.min,
                             read ? std::optional<long>(low) : std::nullopt));
        rows.push_back(exact(std::string("highest ") + name + " priority", range.max,
                             read ? std::optional<long>(high) : std::nullopt));
    }
    rows[1].key = "fifo-max";
    return rows;
}

// The child raises its nice value by 10: the recording shows it, and so
// does the line it prints.
std::vector<Row> policyswitch(const Timeline &recording)
{
    const Process *parent = root_of(recording, "policyswitch");
    const auto children = parent ? children_of(recording, *parent) : std::vector<const Process *>{};
    if (children.empty()) {
        return {missing("policyswitch", parent)};
    }
    const Process &child = *children.front();
    // The child's starting nice value is taken from its parent's recorded one, which rests on the
    // child keeping its parent's nice until it changes it.
    const int start = parent->nice; // a child starts at its parent's nice value
    // Example: parent at nice 0 gives 10; parent at nice 15 gives 19, not 25.
    const int theory = std::clamp(start + 10, -20, 19);
    Row recorded = words("the child's nice value at its end (recorded)", std::to_string(theory),
                         std::to_string(child.nice));
    const std::string said = "je suis le fils, ma priorit\xc3\xa9 d\xe2\x80\x99ordonnancement est:";
    // The second line starting with that prefix carries the child's value after its change; the
    // first is skipped.
    const auto told = printed_number(recording, said, 1);
    Row printed = exact("the child's nice value at its end (printed)", theory, told);
    printed.key = "child-nice";
    // A recorded value still at the start while the printed value is right means the last look
    // came before the change, so the recorded row becomes unknown, not a disagreement.
    if (recorded.verdict == Verdict::disagrees && child.nice == start && told == theory) {
        recorded = unknown(recorded.what, recorded.theory, recorded.run,
                           "the last look at the child came before its nice call: it ended "
                           "within one interval of it (look more often: -i 1)");
    } else if (recorded.verdict == Verdict::disagrees) {
        recorded.why = "its nice() had no effect";
    }
    return {recorded, printed};
}

} // namespace

const std::vector<std::string> &lessons()
{
    // Built once on first call (a function-local static) and returned by reference; the order is
    // the one the names are listed in.
    static const std::vector<std::string> names = {"lifeprobe",
                                                   "parentchild",
                                                   "reapcode",
                                                   "spawnretry",
                                                   "defunctwatch",
                                                   "orphanwatch",
                                                   "childflood",
                                                   "twinflood",
                                                   "policyrange",
                                                   "policyof",
                                                   "levelof",
                                                   "policyswitch",
                                                   "cpushare",
                                                   "fifohog",
                                                   "gradebook",
                                                   "dirlist",
                                                   "memgrain",
                                                   "gradebook-abs-lower",
                                                   "gradebook-abs-upper",
                                                   "greetstatic",
                                                   "greet"};
    return names;
}

bool known(const std::string &lesson)
{
    const auto &names = lessons();
    // A linear search; a name must match a listed lesson exactly.
    return std::find(names.begin(), names.end(), lesson) != names.end();
}

int weight(int nice)
{
    // Clamping first keeps the index in 0..39: nice -20 reads index 0, nice 19 index 39, and nice
    // 25 is read as 19.
    return nice_weights[std::clamp(nice, -20, 19) + 20];
}

const char *verdict_word(Verdict v)
{
    switch (v) {
    case Verdict::agrees:
        return "agrees";
    case Verdict::disagrees:
        return "DISAGREES";
    case Verdict::unknown:
        break;
    }
    // Verdict::unknown, and any value outside the enum's cases, read "unknown here".
    return "unknown here";
}

} // namespace theory

namespace theory
{

Table compare(const std::string &lesson, const timeline::Timeline &recording,
              const machine::Facts &facts, const predict::Answers &answers)
{
    Table t;
    t.lesson = lesson;
    // The lessons with a builder of their own are matched first; any other name goes to checked,
    // and a name checked has nothing for gets only the note.
    if (lesson == "cpushare") {
        t.rows = cpushare(recording);
    } else if (lesson == "fifohog") {
        t.rows = fifohog(recording, facts);
    } else if (lesson == "twinflood") {
        t.rows = two_processes(recording, lesson, 50, 5, "twin-share");
    } else if (lesson == "childflood") {
        t.rows = childflood(recording);
    } else if (lesson == "lifeprobe") {
        t.rows = lifeprobe(recording);
    } else if (lesson == "orphanwatch" && facts.adopter) {
        t.rows = orphanwatch(recording, facts);
    } else if (lesson == "defunctwatch") {
        t.rows = defunctwatch(recording, facts);
    } else if (lesson == "memgrain") {
        t.rows = memgrain(recording, facts);
    } else if (lesson == "policyrange") {
        t.rows = policyrange(recording, facts);
    } else if (lesson == "policyswitch") {
        t.rows = policyswitch(recording);
        // policyswitch gets both its own nice rows and the rows checked gives it, appended after
        // them.
        const auto policy = checked(lesson, recording, facts);
        t.rows.insert(t.rows.end(), policy->begin(), policy->end());
    } else if (auto rows = checked(lesson, recording, facts)) {
        t.rows = std::move(*rows);
    } else {
        t.note = "no theory is compared for " + lesson + ": the timeline shows what it did";
    }
    // A prediction is copied onto every row with the same key; if several answers share a key, the
    // last one wins.
    for (const auto &a : answers) {
        for (auto &r : t.rows) {
            if (r.key == a.key) {
                r.predicted = a.text;
            }
        }
    }
    return t;
}

} // namespace theory
