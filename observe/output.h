// The command's standard output and error on their way to the recorder's
// own: passed on byte for byte, and each line recorded with the time it
// arrived.
//
// The command gets the kind of output it would have had without the
// recorder, so that its stdio buffers as it would: a pseudo-terminal where
// the recorder's output is a terminal (one for both streams when they are
// the same terminal), a pipe where it is a pipe or a file. Where standard
// input is a terminal the recorder holds, it becomes the pseudo-terminal's
// too: typed keys are passed on with the real terminal in raw mode, so that
// the pseudo-terminal's own line discipline turns Ctrl-C, Ctrl-Z and Ctrl-\ (quit)
// into signals for the job, and its echo is what is seen.
//
// Where the recorder draws a terminal of its own on the real one (the live
// view, with the command's terminal above the timeline), the
// pseudo-terminal's bytes go to that Screen instead, its size is the one the
// command is given, and the real terminal's output processing is left to
// the drawing.
//
// A reader that goes away: where a pipe's reader has gone, the pipe from the
// command is closed, so that the command's next write gets EPIPE (or
// SIGPIPE) as it would have (after what the pipe still held); where the
// terminal is gone, the pseudo-terminal is hung up, so that the command gets
// its SIGHUP as on a terminal.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace timeline
{
class Timeline;
}

namespace output
{

enum Stream : int { out = 0, err = 1, terminal = 2 };
// "stdout", "stderr", "terminal".
const char *stream_name(int stream);

// A terminal that stands in for the real one: a terminal emulator the
// recorder draws.
class Screen
{
  public:
    virtual ~Screen() = default;
    // Plays the command's bytes.
    virtual void write(const char *bytes, std::size_t n) = 0;
    // What the terminal answered since the last call (the reply to a
    // cursor position query, say), to be typed to the command.
    virtual std::string replies() = 0;
    // Takes the size that fits a real terminal of size `real`, and returns
    // it: the size of the command's terminal.
    virtual winsize fit(const winsize &real) = 0;
    // The modes the real terminal had before the recorder took it (null:
    // those it has).
    virtual const struct termios *modes() const = 0;
};

class Passage
{
  public:
    Passage() = default;
    ~Passage();
    Passage(const Passage &) = delete;
    Passage &operator=(const Passage &) = delete;

    // Where the pseudo-terminal's bytes go instead of the real terminal,
    // set before open().
    void show_on(Screen *screen)
    {
        screen_ = screen;
    }
    // Makes the pseudo-terminal and pipes, before the command starts;
    // `forward_input`: standard input is a terminal the recorder holds, to
    // be passed on. Returns 0 or an errno.
    int open(bool forward_input);
    // Whether the command runs on a pseudo-terminal (its controlling
    // terminal, in a session of its own).
    bool on_pty() const
    {
        return slave_ >= 0 || master_ >= 0;
    }
    // The descriptors the command gets as 0, 1 and 2 (-1: left as it is).
    int child_fd(int n) const
    {
        return child_[n];
    }
    // After the command started: the command's ends closed here, the
    // terminal put in raw mode where input is passed on; `origin` is the
    // timeline's zero.
    void started(const timespec &origin);

    // Passes on what arrives until `deadline` (CLOCK_MONOTONIC), recording
    // each line; returns early when a signal came. Waits on `also` too
    // (the recorder's other sources): returns true, their revents set,
    // as soon as one of them is ready.
    bool pass_until(const timespec &deadline, timeline::Timeline &recording,
                    std::vector<pollfd> *also = nullptr);
    // The job is over: passes on what is left, then closes everything and
    // restores the terminal.
    void finish(timeline::Timeline &recording);
    // Hangs up the pseudo-terminal: its session gets SIGHUP.
    void hang_up();
    // The real terminal's modes as they were (every way out calls this).
    void restore_terminal();

  private:
    struct Source {
        int fd = -1; // read end: a pipe, or the pseudo-terminal's master
        int to = -1; // where its bytes go
        int stream = out;
        std::string line; // the line being received (at most the bytes kept)
        std::size_t line_length = 0;
    };
    bool take(Source &s, timeline::Timeline &recording, double t);
    void record(Source &s, const char *bytes, std::size_t n, timeline::Timeline &recording,
                double t);
    void close_source(Source &s, timeline::Timeline &recording, double t);
    void forward_input();
    void copy_window_size();
    double now() const;

    Source sources_[2];
    int master_ = -1, slave_ = -1;
    std::vector<pollfd> polled_; // work space of pass_until
    int child_[3] = {-1, -1, -1};
    int input_ = -1;     // the real terminal passed on to the master (-1: none)
    int window_of_ = -1; // the real terminal whose size the master copies
    Screen *screen_ = nullptr;
    bool raw_ = false;
    bool restore_actions_ = false;
    struct termios saved_ {
    };
    timespec origin_{};
};

} // namespace output
