// Reading the time of every processor, busy and idle, from /proc/stat.
#pragma once

#include "facts.h"

#include <string>
#include <vector>

namespace processors
{

// Keeps /proc/stat open and reads it again on demand. The kernel counts
// these times in clock ticks (usually 10 ms): a reading is only as precise
// as that, so it is worth taking every tenth of a second or so, not more.
class Meter
{
  public:
    Meter();
    ~Meter();
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // Every processor's times now, in the order of /proc/stat. False (and
    // `out` empty) when the file cannot be read.
    bool read(std::vector<facts::Processor> &out);

  private:
    int fd_ = -1;
    std::string text_; // the last reading, kept to avoid an allocation per read
};

} // namespace processors
