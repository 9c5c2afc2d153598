// The live view: the timeline drawn in the terminal while it is recorded, a
// window of the last seconds that scrolls, redrawn a few times a second.
// It is drawn with ncurses on the controlling terminal (/dev/tty), so that
// the recorder's standard output and error may go elsewhere. Where the
// command's output goes to that terminal too, the two share it: the
// command's terminal above (pane.h), the timeline below.
#pragma once

#include "output.h"
#include "theory.h"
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
// The seconds between two frames of the timeline, and, with the command's
// terminal on the screen, between two looks at that terminal (what the
// command wrote, typed input echoed, shown without a lag one notices).
constexpr double frame_every = 0.2;
constexpr double pane_every = 0.03;

class View
{
  public:
    // Takes the terminal: the alternate screen, no cursor, keys read as
    // typed without echo (Ctrl-C still interrupts). Colour is used where
    // the terminal has it, unless NO_COLOR is set and not empty. Throws
    // std::runtime_error when the terminal cannot be drawn on.
    // `with_pane`: the command's terminal is drawn above the timeline
    // (pane()), and keys are left to the command; SIGINT, SIGTERM and
    // SIGHUP are then noted here on their way to the handlers the recorder
    // set before (the view is over for good once one came). The title bar
    // says how the recording is made, as every view's header does: "every
    // switch" once the recording is exact, else a look every `interval_ms`.
    View(std::string title, int interval_ms, bool with_pane = false);
    // Gives the terminal back, if close() has not.
    ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    // The command's terminal, where the view has one (else null): where
    // the command's output is to go.
    output::Screen *pane();

    // Draws the recording as it is at `now` (seconds), to the terminal's
    // present size. Returns false when the user typed q to stop. With the
    // command's terminal, keys are not read; that terminal is drawn when it
    // changed, the timeline every frame_every seconds.
    bool show(const timeline::Timeline &recording, double now);

    // With the command's terminal, once the job is over: the last frame
    // stays, its title saying how the job ended (`ending`) at `end`, until
    // a key is typed, the terminal is gone or the recorder was sent one of
    // the signals above (at once if one came before). Follows a resize.
    // With a lesson's theory beside the run (`table`, else null), its rows
    // are shown under the title bar, as many as fit.
    void hold(const timeline::Timeline &recording, double end, const std::string &ending,
              const theory::Table *table = nullptr);

    // Gives the terminal back as it was: the cursor shown, the alternate
    // screen left, the terminal's modes restored.
    void close();

    struct Terminal; // the terminal and its colours (live.cpp)

  private:
    bool follow_size();
    void draw_pane();
    void draw_timeline(const timeline::Timeline &recording, double now, const std::string &right,
                       const theory::Table *table = nullptr);

    std::unique_ptr<Terminal> terminal_;
    std::string title_;
    int interval_ms_;
    double drawn_ = -1; // when the timeline was last drawn
};

} // namespace live
