// The pieces the comparisons of theory.cpp and checks.cpp share: rows of
// words, rows that cannot be told, and finding a lesson's processes in the
// recording.
#pragma once

#include "theory.h"

#include <string>
#include <vector>

namespace theory::rows
{

// A row comparing two words: agrees when equal.
Row words(const std::string &what, const std::string &theory, const std::string &run);
// A row neither side of which could be told: `why` says what is missing.
Row unknown(const std::string &what, const std::string &theory, const std::string &run,
            const std::string &why);

// Whether the kernel's name for it is the lesson's (at most 15 bytes).
bool is(const timeline::Process &p, const std::string &lesson);
// The lesson's first process (whose parent is not one of the lesson's).
const timeline::Process *root_of(const timeline::Timeline &recording, const std::string &lesson);
// Its children that run the same program, in the order they were seen (a
// child seen only as a zombie has no name).
std::vector<const timeline::Process *> children_of(const timeline::Timeline &recording,
                                                   const timeline::Process &parent);

} // namespace theory::rows
