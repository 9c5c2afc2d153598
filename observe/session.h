// One recording from start to end, as the front ends run it.
#pragma once

#include "options.h"

namespace session
{

// Records what `settings` asks for: checks the processes to attach to and
// the live view's terminal, opens the outputs (before anything runs), starts
// the command or attaches, watches it to its end, then writes the text and
// every output asked for. Returns the status to exit with: the command's,
// as a shell reports it; 0 for attached processes; 1 instead of 0 when an
// output could not be written; 126/127 when the command could not be run.
int run(const options::Settings &settings);

} // namespace session
