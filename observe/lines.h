// The command's printed lines, as recorded, written as CSV.
#pragma once

#include "timeline.h"

#include <cstdio>

namespace printed
{

// One row per recorded line: time,stream,line. The line is always quoted
// (RFC 4180: a quote is doubled); bytes that are not UTF-8, control
// characters and the backslash are written as escapes (\x1b, \\), so that
// the file is UTF-8 text of one row per line. A last row gives the time
// the recording ended and the number of lines printed in all
// ("12.345678,total,2000000"): beyond the first lines, one line per stream
// and sampling interval is kept, and every line is counted.
void csv(const timeline::Timeline &recording, std::FILE *out);

} // namespace printed
