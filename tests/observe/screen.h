// What a user sees on a terminal: the bytes a program wrote to a
// pseudo-terminal, played into a terminal emulator (libvterm), read back as
// rows of characters with their colours, and the terminal's state that
// programs change (the alternate screen, the cursor shown or hidden).
#pragma once

#ifdef SUITE_HAVE_VTERM

#include <vterm.h>

#include <string>
#include <vector>

namespace screen
{

class Screen
{
  public:
    Screen(int rows, int columns) : vt_(vterm_new(rows, columns)), rows_(rows), columns_(columns)
    {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_enable_altscreen(screen_, 1);
        callbacks_.settermprop = &Screen::property;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    ~Screen()
    {
        vterm_free(vt_);
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    // Plays what was written since the last call: `all` is everything the
    // program wrote so far.
    void feed(const std::string &all)
    {
        if (all.size() > fed_) {
            vterm_input_write(vt_, all.data() + fed_, all.size() - fed_);
            fed_ = all.size();
        }
    }
    void resize(int rows, int columns)
    {
        rows_ = rows;
        columns_ = columns;
        vterm_set_size(vt_, rows, columns);
    }
    int rows() const
    {
        return rows_;
    }
    int columns() const
    {
        return columns_;
    }

    // The text of a row, one character per cell (blank cells as spaces).
    std::string row(int r) const
    {
        std::string text;
        for (int c = 0; c < columns_; ++c) {
            const VTermScreenCell cell = at(r, c);
            append_utf8(text, cell.chars[0] != 0 ? cell.chars[0] : ' ');
        }
        return text;
    }
    // The first row that starts with `words` (after blanks), or -1.
    int find_row(const std::string &words) const
    {
        for (int r = 0; r < rows_; ++r) {
            const std::string text = row(r);
            const auto first = text.find_first_not_of(' ');
            if (first != std::string::npos && text.compare(first, words.size(), words) == 0) {
                return r;
            }
        }
        return -1;
    }
    // Whether a cell has a colour of its own, in front or behind.
    bool coloured(int r, int c) const
    {
        const VTermScreenCell cell = at(r, c);
        return !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
    }
    bool reversed(int r, int c) const
    {
        return at(r, c).attrs.reverse != 0;
    }
    // How many cells of the screen are coloured.
    int coloured_cells() const
    {
        int n = 0;
        for (int r = 0; r < rows_; ++r) {
            for (int c = 0; c < columns_; ++c) {
                n += coloured(r, c) ? 1 : 0;
            }
        }
        return n;
    }

    bool alternate() const
    {
        return alternate_;
    }
    bool ever_alternate() const
    {
        return ever_alternate_;
    }
    bool cursor_visible() const
    {
        return cursor_visible_;
    }
    bool cursor_ever_hidden() const
    {
        return cursor_ever_hidden_;
    }

    // The screen as text, for failure messages.
    std::string describe() const
    {
        std::string s = "screen " + std::to_string(columns_) + "x" + std::to_string(rows_) +
                        (alternate_ ? " (alternate)" : "") + ":\n";
        for (int r = 0; r < rows_; ++r) {
            const std::string text = row(r);
            s += "|" + text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
        }
        return s;
    }

  private:
    VTermScreenCell at(int r, int c) const
    {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        return cell;
    }
    static void append_utf8(std::string &s, uint32_t c)
    {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xc0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            s += static_cast<char>(0xe0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            s += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    static int property(VTermProp prop, VTermValue *value, void *user)
    {
        auto *self = static_cast<Screen *>(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            self->alternate_ = value->boolean != 0;
            self->ever_alternate_ = self->ever_alternate_ || self->alternate_;
        } else if (prop == VTERM_PROP_CURSORVISIBLE) {
            self->cursor_visible_ = value->boolean != 0;
            self->cursor_ever_hidden_ = self->cursor_ever_hidden_ || !self->cursor_visible_;
        }
        return 1;
    }

    VTerm *vt_;
    VTermScreen *screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    int rows_, columns_;
    std::size_t fed_ = 0;
    bool alternate_ = false, ever_alternate_ = false;
    bool cursor_visible_ = true, cursor_ever_hidden_ = false;
};

} // namespace screen

#endif
