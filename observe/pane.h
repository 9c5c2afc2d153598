// The command's terminal in the live view, when its output would go to the
// terminal the view draws on: the two share the screen, the command's
// terminal above the timeline. The command runs on its pseudo-terminal as
// always; the bytes it writes there are played into a terminal emulator
// (libvterm, the one terminal editors embed), whose screen the view draws
// in its upper part. The command's terminal is as big as that part, so the
// command lays its output out for it.
#pragma once

#include "output.h"

#include <termios.h>

#include <cstdint>
#include <string>

struct VTerm;
struct VTermScreen;

namespace live
{

// The rows of the command's terminal on a screen of `rows`: the timeline
// takes half of them, and at least 8 where there are more than 8 (at least
// one row stays the command's).
int pane_rows(int rows);

class Pane final : public output::Screen
{
  public:
    // A terminal of the size that fits a screen of `rows` and `columns`;
    // `modes`: those the real terminal had before the view took it.
    Pane(int rows, int columns, const struct termios &modes);
    ~Pane() override;
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    void write(const char *bytes, std::size_t n) override;
    std::string replies() override;
    winsize fit(const winsize &real) override;
    const struct termios *modes() const override
    {
        return &modes_;
    }

    int rows() const
    {
        return rows_;
    }
    int columns() const
    {
        return columns_;
    }
    // One cell of the screen: its character (0: blank), how many columns it
    // takes (0: the right half of a wide one), its looks. A colour is -1 for
    // the terminal's own, 0 to 255 for one of its palette, or rgb | 1 << 24.
    struct Cell {
        std::uint32_t character = 0;
        int width = 1;
        bool bold = false, underline = false, reverse = false, blink = false;
        int fg = -1, bg = -1;
    };
    Cell cell(int row, int column) const;
    // Where the cursor is, and whether the command shows it.
    int cursor_row() const;
    int cursor_column() const;
    bool cursor_visible() const
    {
        return cursor_visible_;
    }
    // What the screen shows, as UTF-8 text: its rows with their trailing
    // blanks cut, down to the last that shows anything, each ended by a
    // line end ("" when it is blank).
    std::string text() const;
    // Whether the screen changed since the last call.
    bool changed()
    {
        const bool was = changed_;
        changed_ = false;
        return was;
    }

  private:
    VTerm *vt_;
    VTermScreen *screen_;
    struct termios modes_;
    int rows_, columns_;
    std::string replies_;
    bool cursor_visible_ = true;
    bool changed_ = true;
};

} // namespace live
