// The emulator keeps the screen and the cursor, the alternate screen of
// programs that draw full screen, and answers what programs ask a terminal
// (where the cursor is, what terminal it is): the answers are typed to the
// command, as a terminal's are.
#include "pane.h"

#include <vterm.h>

#include <algorithm>

namespace live
{

int pane_rows(int rows)
{
    const int timeline = std::max(std::min(rows - 1, 8), rows / 2);
    return std::max(1, rows - timeline);
}

namespace
{

extern "C" void keep_reply(const char *bytes, std::size_t n, void *user)
{
    static_cast<std::string *>(user)->append(bytes, n);
}

// The one property drawn: whether the cursor is shown (`user`: the flag).
extern "C" int note_property(VTermProp prop, VTermValue *value, void *user)
{
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        *static_cast<bool *>(user) = value->boolean != 0;
    }
    return 1;
}

int colour(const VTermColor &c, bool is_default)
{
    if (is_default) {
        return -1;
    }
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        return c.indexed.idx;
    }
    return 1 << 24 | c.rgb.red << 16 | c.rgb.green << 8 | c.rgb.blue;
}

const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = note_property;
    return c;
}();

} // namespace

Pane::Pane(int rows, int columns, const struct termios &modes)
    : vt_(vterm_new(pane_rows(rows), std::max(1, columns))), screen_(vterm_obtain_screen(vt_)),
      modes_(modes), rows_(pane_rows(rows)), columns_(std::max(1, columns))
{
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, keep_reply, &replies_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_callbacks(screen_, &callbacks, &cursor_visible_);
    vterm_screen_reset(screen_, 1);
}

Pane::~Pane()
{
    vterm_free(vt_);
}

void Pane::write(const char *bytes, std::size_t n)
{
    vterm_input_write(vt_, bytes, n);
    changed_ = true;
}

std::string Pane::replies()
{
    std::string r;
    r.swap(replies_);
    return r;
}

winsize Pane::fit(const winsize &real)
{
    // A terminal that tells no size (0) keeps the one it has.
    const int rows = real.ws_row > 0 ? pane_rows(real.ws_row) : rows_;
    const int columns = real.ws_col > 0 ? static_cast<int>(real.ws_col) : columns_;
    if (rows != rows_ || columns != columns_) {
        rows_ = rows;
        columns_ = columns;
        vterm_set_size(vt_, rows, columns);
        changed_ = true;
    }
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    return size;
}

Pane::Cell Pane::cell(int row, int column) const
{
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
    Cell cell;
    cell.character = c.chars[0];
    cell.width = c.width;
    cell.bold = c.attrs.bold != 0;
    cell.underline = c.attrs.underline != 0;
    cell.reverse = c.attrs.reverse != 0;
    cell.blink = c.attrs.blink != 0;
    cell.fg = colour(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    cell.bg = colour(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    return cell;
}

std::string Pane::text() const
{
    std::string all, row;
    std::size_t shown = 0; // the length of `all` up to its last row that shows anything
    for (int r = 0; r < rows_; ++r) {
        const VTermRect rect{r, r + 1, 0, columns_};
        row.resize(vterm_screen_get_text(screen_, nullptr, 0, rect));
        row.resize(vterm_screen_get_text(screen_, row.data(), row.size(), rect));
        row.erase(row.find_last_not_of(' ') + 1);
        all += row + "\n";
        shown = row.empty() ? shown : all.size();
    }
    all.resize(shown);
    return all;
}

int Pane::cursor_row() const
{
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

int Pane::cursor_column() const
{
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

} // namespace live
