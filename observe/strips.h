// The strips of the text and live views: in each column of equal time, a
// process's state or a processor's holder.
#pragma once

#include "layout.h"
#include "timeline.h"
#include "usage.h"

#include <string>
#include <vector>

namespace describe
{

// A process's strip: in each column the letter of the state it spent most
// of that column in (running and waiting told apart); blank before it was
// first seen, '.' once it was gone.
std::string state_strip(const timeline::Timeline &recording, const timeline::Process &p,
                        const Columns &columns);
// A processor's strip: in each column the key of the holder (of
// `holders`) that held it most, '#' when other processes did, '_' when it
// was mostly idle.
std::string processor_strip(const ProcessorUse &u, const std::vector<std::size_t> &holders,
                            const Columns &columns);

} // namespace describe
