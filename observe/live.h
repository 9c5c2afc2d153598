// The live view: the timeline drawn in the terminal while it is recorded, a
// window of the last seconds that scrolls, redrawn a few times a second.
// It is drawn with ncurses on the controlling terminal (/dev/tty), so that
// the recorder's standard output and error may go elsewhere.
#pragma once

#include "timeline.h"

#include <memory>
#include <string>

namespace live
{

// Why the live view cannot be drawn, or "" when it can: no controlling
// terminal, or a terminal type without a description.
std::string unusable();

// Whether descriptor `fd` writes to the terminal the live view draws on.
bool shares_terminal(int fd);

// The seconds each column of the strips stands for.
constexpr double seconds_per_column = 0.2;

class View
{
  public:
    // Takes the terminal: the alternate screen, no cursor, keys read as
    // typed without echo (Ctrl-C still interrupts). Colour is used where
    // the terminal has it, unless NO_COLOR is set and not empty. Throws
    // std::runtime_error when the terminal cannot be drawn on.
    explicit View(std::string title);
    // Gives the terminal back, if close() has not.
    ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    // Draws the recording as it is at `now` (seconds), to the terminal's
    // present size. Returns false when the user typed q to stop.
    bool show(const timeline::Timeline &recording, double now);

    // Gives the terminal back as it was: the cursor shown, the alternate
    // screen left, the terminal's modes restored.
    void close();

    struct Terminal; // the terminal and its colours (live.cpp)

  private:
    std::unique_ptr<Terminal> terminal_;
    std::string title_;
};

} // namespace live
