// A lesson's theory beside what the run did: for each lesson, rows of what
// the theory says (computed from this machine: the kernel's weights, its
// real-time reserve, the page size, who adopts orphans here), what the
// recording shows, the difference, whether they agree within a stated
// tolerance, and when they do not, what could explain it. A value that
// cannot be read is "unknown here", with the reason; a disagreement is
// never left out. Part of the description every view lays out.
#pragma once

#include "machine_facts.h"
#include "predict.h"
#include "timeline.h"

#include <string>
#include <vector>

namespace theory
{

enum class Verdict {
    agrees,
    disagrees,
    unknown, // the theory or the run could not be told: see why
};

struct Row {
    std::string key; // the question predicted for it, if any
    std::string what;
    std::string theory;     // as computed from this machine, or "unknown here"
    std::string run;        // what the recording shows
    std::string difference; // run minus theory, where both are numbers
    std::string tolerance;  // "within 1 point"
    Verdict verdict = Verdict::unknown;
    std::string why;       // what could explain a disagreement, or why unknown
    std::string predicted; // the answer given before the run
};

struct Table {
    std::string lesson;
    std::vector<Row> rows;
    std::string note; // when there are no rows: why
};

// The lessons of the suite, each a name --theory accepts.
const std::vector<std::string> &lessons();
bool known(const std::string &lesson);

// The kernel's weight of a nice value (-20 to 19), its sched_prio_to_weight.
int weight(int nice);

// The comparison for `lesson`: the recording beside the facts read from
// the machine before the run, with the predictions set beside their rows.
Table compare(const std::string &lesson, const timeline::Timeline &recording,
              const machine::Facts &facts, const predict::Answers &answers);

// "agrees", "DISAGREES", "unknown here".
const char *verdict_word(Verdict v);

} // namespace theory
