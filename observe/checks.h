// The lessons whose run shows facts rather than figures: what they printed
// (the PIDs of parent and child, a nice value, a policy, the records read
// back, a folder's entries) beside what the recording and the machine show
// of the same thing: the processes recorded, the file left behind, the
// shared objects a program asked for and those it mapped.
#pragma once

#include "machine_facts.h"
#include "theory.h"
#include "timeline.h"

#include <optional>
#include <string>
#include <vector>

namespace theory
{

// The rows of `lesson`, or nothing for a lesson with no such facts.
std::optional<std::vector<Row>> checked(const std::string &lesson,
                                        const timeline::Timeline &recording,
                                        const machine::Facts &facts);

} // namespace theory
