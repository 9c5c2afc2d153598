// The live view, drawn with ncurses: the library terminal monitors such as
// top are built on, kept in Debian, and the one that knows each terminal
// from its terminfo description. It draws on a screen in memory and sends
// the terminal only what changed since the last frame, with the terminal's
// own sequences: no flicker, no escape sequences written by hand. It
// follows a resize (KEY_RESIZE, on SIGWINCH), and endwin() gives the
// terminal back as it was.
//
// A frame, top to bottom: a title bar, ending with how the recording is
// made; once the job is over, the lesson's theory beside the run when
// asked; a time axis over a window of the last seconds, one column a fifth
// of a second; one row per process seen in that window, with the letters
// and colours of describe.h; one row per processor a watched process ran
// on in the window, with who held it; the legend; the latest events.
// Everything is cut to the terminal's size.
//
// With the command's terminal on the screen, that comes first, as many rows
// as pane_rows() gives it, and the frame below it, under its title bar. The
// terminal's cells are copied as the emulator holds them, with their looks
// and colours (the nearest the real terminal has, in pairs made as they are
// first needed), and the cursor is put where the command's is.
#include "live.h"

#include "describe.h"
#include "pane.h"
#include "render.h"

#include <curses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace live
{
namespace
{

// Colour pairs: one per state (in the order of describe::styles(), then
// the unknown one), one per process colour, one for other processes.
constexpr short pair_states = 1;
constexpr short pair_keys = 20;
constexpr auto process_colours = static_cast<short>(describe::palette_size);
constexpr short pair_other = pair_keys + process_colours;
// The pairs of the command's terminal, made as needed (COLOR_PAIR takes
// at most 255).
constexpr short pair_pane = pair_other + 1;
constexpr short pair_last = 255;

// One of the signals that end the recorder came since the view began.
volatile std::sig_atomic_t signalled = 0;
constexpr std::array ending_signals{SIGINT, SIGTERM, SIGHUP};
struct sigaction before[ending_signals.size()];

extern "C" void note_ending(int sig)
{
    signalled = 1;
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
        const auto handler = before[i].sa_handler;
        if (ending_signals[i] == sig && handler != SIG_DFL && handler != SIG_IGN) {
            handler(sig);
        }
    }
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb rgb_of(const char *hex)
{
    const unsigned long v = std::strtoul(hex + 1, nullptr, 16);
    return {static_cast<int>(v >> 16 & 255), static_cast<int>(v >> 8 & 255),
            static_cast<int>(v & 255)};
}

int distance(Rgb a, Rgb b)
{
    return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

// The terminal colour nearest to `c`: from the colour cube and the greys
// of a 256-colour terminal, or from the eight basic colours.
short nearest(Rgb c)
{
    if (COLORS >= 256) {
        static const int level[] = {0, 95, 135, 175, 215, 255};
        const auto step = [](int v) {
            int best = 0;
            for (int i = 1; i < 6; ++i) {
                best = std::abs(level[i] - v) < std::abs(level[best] - v) ? i : best;
            }
            return best;
        };
        const int r = step(c.r), g = step(c.g), b = step(c.b);
        const int grey = std::clamp(((c.r + c.g + c.b) / 3 - 3) / 10, 0, 23);
        const int v = 8 + 10 * grey;
        return distance(c, {v, v, v}) < distance(c, {level[r], level[g], level[b]})
                   ? static_cast<short>(232 + grey)
                   : static_cast<short>(16 + 36 * r + 6 * g + b);
    }
    static const Rgb basic[8] = {{0, 0, 0},   {205, 0, 0},   {0, 205, 0},   {205, 205, 0},
                                 {0, 0, 238}, {205, 0, 205}, {0, 205, 205}, {229, 229, 229}};
    short best = 0;
    for (short i = 1; i < 8; ++i) {
        best = distance(c, basic[i]) < distance(c, basic[best]) ? i : best;
    }
    return best;
}

// A pair: letters readable on the colour `hex` as background.
void make_pair(short pair, const char *hex)
{
    const Rgb c = rgb_of(hex);
    const bool dark = 299 * c.r + 587 * c.g + 114 * c.b < 140000;
    init_pair(pair, dark ? COLOR_WHITE : COLOR_BLACK, nearest(c));
}

// Colours, when the terminal has them and NO_COLOR is not set.
bool start_colours()
{
    const char *no_color = std::getenv("NO_COLOR");
    if ((no_color != nullptr && *no_color != '\0') || !has_colors()) {
        return false;
    }
    start_color();
    if (COLOR_PAIRS <= pair_other) {
        return false;
    }
    use_default_colors();
    const auto &styles = describe::styles();
    for (std::size_t i = 0; i < styles.size(); ++i) {
        make_pair(static_cast<short>(pair_states + static_cast<short>(i)), styles[i].colour);
    }
    make_pair(static_cast<short>(pair_states + static_cast<short>(styles.size())),
              describe::other_state.colour);
    for (short k = 0; k < process_colours; ++k) {
        make_pair(static_cast<short>(pair_keys + k),
                  describe::process_colour(static_cast<std::size_t>(k)));
    }
    make_pair(pair_other, describe::other_processes.colour);
    return true;
}

// Where everything goes in a frame.
struct Layout {
    describe::LabelWidths w;        // scheduling 0: left out
    int prefix = 0;                 // columns before the strips
    int width = 0;                  // columns of the strips on screen
    describe::Columns columns;      // the window: from its first column to now
    std::vector<std::size_t> shown; // processes in the window, by index
};

// The processes seen in the window that starts at `from`.
std::vector<std::size_t> in_window(const timeline::Timeline &recording, double from)
{
    std::vector<std::size_t> shown;
    const auto &processes = recording.processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        if (!processes[i].gone_at || *processes[i].gone_at >= from) {
            shown.push_back(i);
        }
    }
    return shown;
}

// The label columns sized to the processes shown, fewer when the terminal
// is narrow; the strips take the rest of the width and end at `now`.
Layout layout_for(const timeline::Timeline &recording, double now, int width)
{
    Layout l;
    const int last = static_cast<int>(std::floor(now / seconds_per_column));
    const auto widths = [&](double from) {
        l.shown = in_window(recording, from);
        for (std::size_t i : l.shown) {
            l.w.fit(recording.processes()[i]);
        }
        l.w.parent = std::min(l.w.parent, 16);
        if (width - l.w.prefix() < 25) {
            l.w.sched = 0;
        }
        l.prefix = l.w.prefix();
        l.width = std::max(1, width - l.prefix);
    };
    // Sized once for a window as wide as the terminal, then for the window
    // that fits beside those labels.
    widths(std::max(0, last - width + 1) * seconds_per_column);
    const int first = std::max(0, last - l.width + 1);
    widths(first * seconds_per_column);
    l.columns = {first * seconds_per_column, seconds_per_column, last - first + 1};
    return l;
}

// Writes `text` at (y, x), cut at the right edge, with `attributes`.
void put(int y, int x, const std::string &text, attr_t attributes = A_NORMAL)
{
    if (y >= LINES || x >= COLS) {
        return;
    }
    attrset(attributes);
    mvaddnstr(y, x, text.c_str(), COLS - x);
    attrset(A_NORMAL);
}

} // namespace

struct View::Terminal {
    std::FILE *tty = nullptr;
    SCREEN *screen = nullptr;
    bool colour = false;
    std::unique_ptr<Pane> pane;                 // the command's terminal, if drawn
    std::string ctype;                          // the character locale before it
    std::map<std::pair<int, int>, short> pairs; // its colours: foreground, background
    short next_pair = pair_pane;

    attr_t state(char letter) const;
    attr_t holder(char mark, const std::vector<std::size_t> &holders) const;
    attr_t looks(const Pane::Cell &cell);
};

namespace
{

// A colour of the command's terminal as the real one has it: -1 for its
// own, one of its palette, or the nearest one to a colour given as RGB.
short terminal_colour(int c)
{
    if (c < 0) {
        return -1;
    }
    if (c >= 1 << 24) {
        return nearest({c >> 16 & 255, c >> 8 & 255, c & 255});
    }
    return static_cast<short>(c < COLORS ? c : c % 8);
}

} // namespace

// A cell's attributes, with the pair of its colours (none when the pairs
// have run out, or without colour).
attr_t View::Terminal::looks(const Pane::Cell &cell)
{
    attr_t a = A_NORMAL;
    a |= cell.bold ? A_BOLD : A_NORMAL;
    a |= cell.underline ? A_UNDERLINE : A_NORMAL;
    a |= cell.reverse ? A_REVERSE : A_NORMAL;
    a |= cell.blink ? A_BLINK : A_NORMAL;
    if (!colour || (cell.fg < 0 && cell.bg < 0)) {
        return a;
    }
    const std::pair<int, int> key{cell.fg, cell.bg};
    auto found = pairs.find(key);
    if (found == pairs.end()) {
        if (next_pair > pair_last || next_pair >= COLOR_PAIRS) {
            return a;
        }
        init_pair(next_pair, terminal_colour(cell.fg), terminal_colour(cell.bg));
        found = pairs.emplace(key, next_pair++).first;
    }
    return a | COLOR_PAIR(found->second);
}

// The colours of a state letter: those of its style.
attr_t View::Terminal::state(char letter) const
{
    if (!colour || letter == ' ' || letter == describe::gone.letter) {
        return A_NORMAL;
    }
    const auto &styles = describe::styles();
    std::size_t i = 0;
    while (i < styles.size() && styles[i].letter != letter) {
        ++i;
    }
    return COLOR_PAIR(pair_states + static_cast<short>(i));
}

// The colours of a processor strip's mark: the holder's own colour.
attr_t View::Terminal::holder(char mark, const std::vector<std::size_t> &holders) const
{
    if (!colour || mark == ' ' || mark == describe::idle_time.letter) {
        return A_NORMAL;
    }
    if (mark == describe::other_processes.letter) {
        return COLOR_PAIR(pair_other);
    }
    for (std::size_t k = 0; k < holders.size(); ++k) {
        if (describe::key(k) == mark) {
            return COLOR_PAIR(pair_keys + static_cast<short>(holders[k] % process_colours));
        }
    }
    return A_NORMAL;
}

namespace
{

// One frame, drawn line by line from the top.
class Frame
{
  public:
    // Drawn from row `top` down.
    Frame(const View::Terminal &t, const timeline::Timeline &recording, double now, int top)
        : t_(t), recording_(recording), now_(now), l_(layout_for(recording, now, COLS)),
          uses_(describe::processors(recording, l_.columns.from)),
          holders_(describe::holders(recording, uses_)), y_(top)
    {
        for (const auto &e : describe::events(recording)) {
            if (!e.at_end) {
                events_.push_back(e);
            }
        }
    }

    // `right`: the end of the title bar, after the title; `how`: how the
    // recording is made, said before `right` where that leaves the title
    // room for its first words; `table`: the lesson's theory beside the
    // run, or null.
    void draw(const std::string &title, const std::string &how, const std::string &right,
              const theory::Table *table)
    {
        const std::string with_how = "  " + how + right;
        title_bar(title, COLS - static_cast<int>(with_how.size()) >= min_title ? with_how : right);
        if (table != nullptr) {
            theory_rows(*table);
        }
        axis();
        // Room for the processes: what the rest needs at least goes below;
        // the latest events get what the processes leave, up to 4 rows.
        const int processors = uses_.empty() ? 1 : static_cast<int>(uses_.size()) + 2;
        const int printed = recording_.line_total() > 0 ? 1 : 0;
        const int left = LINES - y_ - 1 - processors - printed;
        const int events = std::clamp(left - static_cast<int>(l_.shown.size()), 0,
                                      std::min<int>(4, static_cast<int>(events_.size()) + 1));
        process_rows(left - events);
        if (printed > 0) {
            printed_row();
        }
        legend();
        processor_rows();
        event_lines();
    }

  private:
    // The columns the title keeps at least, the tool's name and more.
    static constexpr int min_title = 20;

    void title_bar(const std::string &title, const std::string &right)
    {
        // The title is cut where it would hide the end.
        std::string bar = " " + title;
        const auto width = static_cast<std::size_t>(COLS);
        const std::size_t room = width > right.size() ? width - right.size() : 0;
        bar.resize(room, ' ');
        put(y_++, 0, (bar + right).substr(0, width), A_REVERSE);
    }

    // The theory's rows, one line each (what, then theory | run | verdict),
    // in at most half the rows left, and how many did not fit.
    void theory_rows(const theory::Table &table)
    {
        std::vector<std::string> lines;
        for (const auto &r : table.rows) {
            lines.push_back("  " + r.what + ": theory " + r.theory + " | run " + r.run + " | " +
                            theory::verdict_word(r.verdict));
        }
        if (lines.empty()) {
            lines.push_back("  " + table.note);
        }
        put(y_++, 0, "theory beside the run: " + table.lesson, A_BOLD);
        const int room = std::max(1, (LINES - y_) / 2);
        const std::size_t fit = lines.size() <= static_cast<std::size_t>(room)
                                    ? lines.size()
                                    : static_cast<std::size_t>(room - 1);
        for (std::size_t i = 0; i < fit; ++i) {
            put(y_++, 0, lines[i]);
        }
        if (fit < lines.size()) {
            put(y_++, 0, "  (" + std::to_string(lines.size() - fit) + " more rows not shown)");
        }
    }

    // The seconds over the strips, then the column heads beside a ruler.
    void axis()
    {
        const describe::Ruler r =
            describe::ruler({l_.columns.from, l_.columns.per_column, l_.width}, 8, "s");
        put(y_++, l_.prefix, r.labels);
        put(y_, 0, describe::heads(l_.w));
        put(y_++, l_.prefix, r.bars);
    }

    // A strip, in runs of the same mark and colour.
    template <typename Colour> void strip(const std::string &marks, Colour colour)
    {
        for (std::size_t c = 0; c < marks.size();) {
            std::size_t end = c + 1;
            while (end < marks.size() && marks[end] == marks[c]) {
                ++end;
            }
            put(y_, l_.prefix + static_cast<int>(c), marks.substr(c, end - c), colour(marks[c]));
            c = end;
        }
    }

    void process_rows(int room)
    {
        const auto &processes = recording_.processes();
        const std::size_t fit = room >= static_cast<int>(l_.shown.size())
                                    ? l_.shown.size()
                                    : static_cast<std::size_t>(std::max(room - 1, 0));
        for (std::size_t k = 0; k < fit; ++k) {
            const auto &p = processes[l_.shown[k]];
            const std::string marks = describe::state_strip(recording_, p, l_.columns);
            used_.insert(marks.begin(), marks.end());
            put(y_, 0, describe::row_label(p, l_.w));
            strip(marks, [&](char letter) { return t_.state(letter); });
            ++y_;
        }
        if (fit < l_.shown.size()) {
            put(y_++, 0, "(" + std::to_string(l_.shown.size() - fit) + " more not shown)");
        }
    }

    // The lines the command printed: how many in all, and in each column
    // how many arrived (1 to 9, + for more), every line counted.
    void printed_row()
    {
        std::vector<std::uint64_t> in(static_cast<std::size_t>(l_.width), 0);
        const auto &counts = recording_.line_counts();
        for (auto c = counts.rbegin(); c != counts.rend() && c->from >= l_.columns.from; ++c) {
            const auto column = static_cast<std::size_t>(
                std::floor((c->from - l_.columns.from) / l_.columns.per_column + 1e-9));
            if (column < in.size()) {
                in[column] += c->lines[0] + c->lines[1] + c->lines[2];
            }
        }
        std::string marks(in.size(), ' ');
        for (std::size_t k = 0; k < in.size(); ++k) {
            marks[k] = in[k] == 0 ? ' ' : in[k] < 10 ? static_cast<char>('0' + in[k]) : '+';
        }
        const std::string label = std::string(describe::printed_lane.word) + " " +
                                  describe::grouped(recording_.line_total());
        put(y_, 0, label.substr(0, static_cast<std::size_t>(std::max(l_.prefix - 1, 0))));
        put(y_++, l_.prefix, marks, A_BOLD);
    }

    // Entries of a legend, a mark in its colour and its words, in as many
    // lines under the strips as the width needs.
    template <typename Colour>
    void entries(const std::vector<describe::LegendEntry> &list, Colour colour)
    {
        int x = l_.prefix;
        for (const auto &e : list) {
            const int width = 1 + 1 + static_cast<int>(e.words.size()) + 2;
            if (x > l_.prefix && x + width > COLS) {
                ++y_;
                x = l_.prefix;
            }
            put(y_, x, std::string(1, e.mark), colour(e.mark));
            put(y_, x + 1, " " + e.words);
            x += width;
        }
        ++y_;
    }

    // The states seen in the strips, each in its colour.
    void legend()
    {
        entries(describe::state_legend(used_), [&](char letter) { return t_.state(letter); });
    }

    void processor_rows()
    {
        if (uses_.empty()) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "processors: no watched process ran in the last %.0f s",
                          l_.width * seconds_per_column);
            put(y_++, 0, text);
            return;
        }
        put(y_, 0, "processors");
        put(y_++, l_.prefix, std::string(static_cast<std::size_t>(l_.width), '-'));
        for (const auto &u : uses_) {
            put(y_, 0, "cpu " + std::to_string(u.id));
            strip(describe::processor_strip(u, holders_, l_.columns),
                  [&](char mark) { return t_.holder(mark, holders_); });
            ++y_;
        }
        entries(describe::processor_legend(recording_, holders_),
                [&](char mark) { return t_.holder(mark, holders_); });
    }

    // The latest events that fit.
    void event_lines()
    {
        const int room = LINES - y_ - 1;
        if (events_.empty() || room <= 0) {
            return;
        }
        put(y_++, 0, "events");
        const std::size_t first =
            events_.size() > static_cast<std::size_t>(room) ? events_.size() - room : 0;
        for (std::size_t i = first; i < events_.size(); ++i) {
            put(y_++, 0, describe::event_line(events_[i], l_.w.pid));
        }
    }

    const View::Terminal &t_;
    const timeline::Timeline &recording_;
    double now_;
    Layout l_;
    std::vector<describe::ProcessorUse> uses_;
    std::vector<std::size_t> holders_;
    std::vector<describe::Event> events_;
    std::set<char> used_;
    int y_;
};

} // namespace

View::View(std::string title, int interval_ms, bool with_pane)
    : terminal_(std::make_unique<Terminal>()), title_(std::move(title)), interval_ms_(interval_ms)
{
    Terminal &t = *terminal_;
    t.tty = std::fopen("/dev/tty", "r+e");
    if (t.tty == nullptr) {
        throw std::runtime_error(std::string("--live: /dev/tty: ") + std::strerror(errno));
    }
    struct termios modes {
    };
    (void)tcgetattr(fileno(t.tty), &modes); // as the command's terminal starts
    if (with_pane) {
        // The command's characters written as the user's locale has them
        // (UTF-8): ncurses takes the locale when it starts.
        t.ctype = std::setlocale(LC_CTYPE, nullptr);
        std::setlocale(LC_CTYPE, "");
    }
    t.screen = newterm(nullptr, t.tty, t.tty);
    if (t.screen == nullptr) {
        if (with_pane) {
            std::setlocale(LC_CTYPE, t.ctype.c_str());
        }
        std::fclose(t.tty);
        throw std::runtime_error("--live: this terminal cannot be drawn on (TERM)");
    }
    set_term(t.screen);
    cbreak();
    noecho();
    nodelay(stdscr, TRUE);
    curs_set(0);
    t.colour = start_colours();
    if (!with_pane) {
        keypad(stdscr, TRUE);
        leaveok(stdscr, TRUE);
        return;
    }
    // Keys go to the command as the terminal sends them, and they are not
    // waited for before a frame is sent.
    typeahead(-1);
    t.pane = std::make_unique<Pane>(LINES, COLS, modes);
    signalled = 0;
    struct sigaction sa {
    };
    for (std::size_t i = 0; i < ending_signals.size(); ++i) {
        sigaction(ending_signals[i], nullptr, &before[i]);
        sa = before[i];
        sa.sa_handler = note_ending;
        sigaction(ending_signals[i], &sa, nullptr);
    }
}

View::~View()
{
    close();
}

output::Screen *View::pane()
{
    return terminal_->pane.get();
}

// Follows the real terminal's size: true when it changed (the screen is
// then drawn anew).
bool View::follow_size()
{
    Terminal &t = *terminal_;
    winsize size{};
    if (ioctl(fileno(t.tty), TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0 ||
        (size.ws_row == LINES && size.ws_col == COLS)) {
        return false;
    }
    resize_term(size.ws_row, size.ws_col);
    if (t.pane) {
        (void)t.pane->fit(size);
    }
    erase();
    // What a resized terminal kept of the last frame, and where, is its
    // own: the next frame clears it and is drawn whole, not as changes.
    clearok(curscr, TRUE);
    drawn_ = -1;
    return true;
}

// The command's terminal, cell by cell, in the rows above the timeline.
void View::draw_pane()
{
    Terminal &t = *terminal_;
    const Pane &p = *t.pane;
    const int rows = std::min(p.rows(), pane_rows(LINES));
    const int columns = std::min(p.columns(), COLS);
    const bool wide = MB_CUR_MAX > 1; // the locale can write any character
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const Pane::Cell cell = p.cell(r, c);
            if (cell.width == 0 || cell.character == UINT32_MAX) {
                continue; // the right half of a wide character
            }
            const attr_t a = t.looks(cell);
            const std::uint32_t ch = cell.character == 0 ? ' ' : cell.character;
            if (ch >= 0x20 && ch < 0x7f) {
                mvaddch(r, c, static_cast<chtype>(ch) | a);
            } else if (wide && ch > 0x9f && c + cell.width <= columns) {
                const wchar_t text[2] = {static_cast<wchar_t>(ch), L'\0'};
                cchar_t shown;
                setcchar(&shown, text, a & ~A_COLOR, static_cast<short>(PAIR_NUMBER(a)), nullptr);
                mvadd_wch(r, c, &shown);
            } else {
                mvaddch(r, c, static_cast<chtype>('?') | a);
            }
            c += std::max(cell.width, 1) - 1;
        }
    }
}

void View::draw_timeline(const timeline::Timeline &recording, double now, const std::string &right,
                         const theory::Table *table)
{
    const int top = terminal_->pane ? pane_rows(LINES) : 0;
    move(top, 0);
    clrtobot();
    // Exact or not is known once the kernel's records are opened: asked
    // of the recording at each frame. Said at the right of the title bar,
    // which a long title does not hide (left out where the screen is too
    // narrow for both).
    render::About about;
    about.interval_ms = interval_ms_;
    about.exact = recording.exact();
    Frame(*terminal_, recording, now, top)
        .draw(title_, render::how(about, recording), right, table);
    drawn_ = now;
}

bool View::show(const timeline::Timeline &recording, double now)
{
    Terminal &t = *terminal_;
    char right[64];
    if (!t.pane) {
        bool go_on = true;
        // KEY_RESIZE: ncurses has taken the new size; the frame is drawn for it.
        for (int key; (key = getch()) != ERR;) {
            go_on = go_on && key != 'q' && key != 'Q';
            if (key == KEY_RESIZE) {
                clearok(curscr, TRUE); // drawn whole, as above
            }
        }
        erase();
        std::snprintf(right, sizeof right, "  %.1f s  q: stop ", now);
        draw_timeline(recording, now, right);
        refresh();
        return go_on;
    }
    const bool resized = follow_size();
    if (t.pane->changed() || resized) {
        draw_pane();
    }
    if (drawn_ < 0 || now - drawn_ >= frame_every - 1e-3) {
        std::snprintf(right, sizeof right, "  %.1f s ", now);
        draw_timeline(recording, now, right);
    }
    const Pane &p = *t.pane;
    const bool cursor = p.cursor_visible() && p.cursor_row() < pane_rows(LINES);
    curs_set(cursor ? 1 : 0);
    leaveok(stdscr, cursor ? FALSE : TRUE);
    if (cursor) {
        move(p.cursor_row(), std::min(p.cursor_column(), COLS - 1));
    }
    refresh();
    return true;
}

void View::hold(const timeline::Timeline &recording, double end, const std::string &ending,
                const theory::Table *table)
{
    Terminal &t = *terminal_;
    if (!t.pane || t.screen == nullptr) {
        return;
    }
    char right[96];
    std::snprintf(right, sizeof right, "  %s, %.1f s  press a key ", ending.c_str(), end);
    curs_set(0);
    leaveok(stdscr, TRUE);
    for (bool redraw = true; signalled == 0;) {
        if (follow_size() || redraw) {
            draw_pane();
            draw_timeline(recording, end, right, table);
            refresh();
            redraw = false;
        }
        pollfd p{fileno(t.tty), POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return; // the terminal is gone
        }
        for (int key; ready > 0 && (key = getch()) != ERR;) {
            if (key != KEY_RESIZE) {
                return;
            }
            redraw = true;
        }
    }
}

void View::close()
{
    if (!terminal_ || terminal_->screen == nullptr) {
        return;
    }
    endwin();
    delscreen(terminal_->screen);
    terminal_->screen = nullptr;
    if (terminal_->pane) {
        // The frames were on the alternate screen, and went with it: what
        // the command's terminal showed last stays, as text.
        std::fputs(terminal_->pane->text().c_str(), terminal_->tty);
        std::fflush(terminal_->tty);
    }
    std::fclose(terminal_->tty);
    terminal_->tty = nullptr;
    if (terminal_->pane) {
        for (std::size_t i = 0; i < ending_signals.size(); ++i) {
            sigaction(ending_signals[i], &before[i], nullptr);
        }
        std::setlocale(LC_CTYPE, terminal_->ctype.c_str());
    }
}

} // namespace live
