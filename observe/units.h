// The one conversion of times: the kernel counts in nanoseconds (and
// /proc/stat in clock ticks); everything shown is in seconds, or in
// milliseconds and microseconds where a format asks for them.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>

namespace units
{

constexpr std::int64_t ns_per_second = 1000000000;

constexpr double seconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

constexpr double milliseconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

// Seconds as whole microseconds, rounded.
inline long long microseconds(double seconds)
{
    return std::llround(seconds * 1e6);
}

// The length of a clock tick, the unit of /proc/stat (usually 10 ms).
inline std::int64_t ns_per_clock_tick()
{
    static const std::int64_t ns = ns_per_second / sysconf(_SC_CLK_TCK);
    return ns;
}

} // namespace units
