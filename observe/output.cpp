// Writes go out in a loop (partial writes, EINTR, EAGAIN on a descriptor
// someone made non-blocking); a write to a reader that is stuck holds the
// recorder until it reads, as it would hold the command.
#include "output.h"

#include "timeline.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace output
{
namespace
{

volatile std::sig_atomic_t window_changed = 0;
// The actions the recorder had before the passage changed them.
struct sigaction old_pipe, old_window;

extern "C" void note_window(int)
{
    window_changed = 1;
}

// When the job is over, what its processes wrote is read until the writers
// are gone, or nothing came for a while (something outside the job still
// holds the output), or for at most this long in all.
constexpr int quiet_ms = 200;
constexpr double drain_at_most = 2.0;

bool same_terminal(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

// Writes all of [bytes, bytes + n) to fd; false when the reader is gone
// (or the write failed for good).
bool write_all(int fd, const char *bytes, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            (void)poll(&p, 1, -1);
        } else if (w < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

int open_pty(int &master, int &slave, const struct termios *modes, const winsize *size)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        return errno;
    }
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        return errno;
    }
    if (modes != nullptr) {
        (void)tcsetattr(slave, TCSANOW, modes);
    }
    if (size != nullptr) {
        (void)ioctl(slave, TIOCSWINSZ, size);
    }
    return 0;
}

} // namespace

const char *stream_name(int stream)
{
    static const char *const names[] = {"stdout", "stderr", "terminal"};
    return names[stream];
}

Passage::~Passage()
{
    restore_terminal();
    for (Source &s : sources_) {
        if (s.fd >= 0) {
            close(s.fd);
        }
    }
    for (int fd : {slave_, child_[1], child_[2]}) {
        if (fd >= 0 && fd != slave_) {
            close(fd);
        }
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

int Passage::open(bool forward_input)
{
    const bool tty[3] = {false, isatty(STDOUT_FILENO) != 0, isatty(STDERR_FILENO) != 0};
    if (tty[1] || tty[2]) {
        // The pseudo-terminal starts as the real one is: modes and size.
        const int real = tty[1] ? STDOUT_FILENO : STDERR_FILENO;
        struct termios modes;
        bool have_modes = tcgetattr(real, &modes) == 0;
        if (screen_ != nullptr && screen_->modes() != nullptr) {
            modes = *screen_->modes();
            have_modes = true;
        }
        winsize size{};
        const bool have_size = ioctl(real, TIOCGWINSZ, &size) == 0;
        if (have_size && screen_ != nullptr) {
            size = screen_->fit(size);
        }
        // Output is processed once: by the pseudo-terminal where the real
        // one goes raw or a screen plays it, else by the real one.
        const bool raw_output =
            screen_ != nullptr || (forward_input && same_terminal(STDIN_FILENO, real));
        if (have_modes && !raw_output) {
            modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        }
        if (const int error = open_pty(master_, slave_, have_modes ? &modes : nullptr,
                                       have_size ? &size : nullptr)) {
            return error;
        }
        const bool both = tty[1] && tty[2] && same_terminal(STDOUT_FILENO, STDERR_FILENO);
        sources_[0] = Source{master_, real, both ? terminal : real == 1 ? out : err, {}, 0};
        child_[real] = slave_;
        if (both) {
            child_[STDERR_FILENO] = slave_;
        }
        if (forward_input) {
            child_[STDIN_FILENO] = slave_;
            input_ = STDIN_FILENO;
        }
        window_of_ = real;
    }
    // The rest on pipes (a second terminal, different from the first,
    // included: one pseudo-terminal is the command's controlling one).
    for (int n : {STDOUT_FILENO, STDERR_FILENO}) {
        if (child_[n] >= 0 || fcntl(n, F_GETFD) < 0) {
            continue; // a closed one stays closed for the command too
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return errno;
        }
        (void)fcntl(ends[0], F_SETFL, O_NONBLOCK);
        Source &s = sources_[0].fd < 0 ? sources_[0] : sources_[1];
        s = Source{ends[0], n, n == STDOUT_FILENO ? out : err, {}, 0};
        child_[n] = ends[1];
    }
    return 0;
}

void Passage::started(const timespec &origin)
{
    origin_ = origin;
    for (int n : {STDOUT_FILENO, STDERR_FILENO}) {
        if (child_[n] >= 0 && child_[n] != slave_) {
            close(child_[n]);
        }
        child_[n] = -1;
    }
    child_[STDIN_FILENO] = -1;
    if (slave_ >= 0) {
        close(slave_); // the master then reads EIO once the command's side is closed
        slave_ = -1;
    }
    if (master_ >= 0) {
        (void)fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    if (input_ >= 0 && tcgetattr(input_, &saved_) == 0) {
        struct termios raw = saved_;
        cfmakeraw(&raw);
        if (screen_ != nullptr) {
            raw.c_oflag = saved_.c_oflag; // what the drawing expects
        }
        raw_ = tcsetattr(input_, TCSANOW, &raw) == 0;
    }
    struct sigaction sa {
    };
    sigemptyset(&sa.sa_mask);
    // A reader gone is an error of the write (EPIPE), not the end of the
    // recorder.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &old_pipe);
    if (master_ >= 0) {
        sa.sa_handler = note_window;
        sa.sa_flags = 0; // the wait is cut, and the size copied at once
        sigaction(SIGWINCH, &sa, &old_window);
    }
    restore_actions_ = true;
}

double Passage::now() const
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - origin_.tv_sec) +
           static_cast<double>(t.tv_nsec - origin_.tv_nsec) / 1e9;
}

void Passage::copy_window_size()
{
    window_changed = 0;
    winsize size{};
    if (master_ >= 0 && ioctl(window_of_, TIOCGWINSZ, &size) == 0) {
        if (screen_ != nullptr) {
            size = screen_->fit(size);
        }
        (void)ioctl(master_, TIOCSWINSZ, &size); // the job's group gets SIGWINCH
    }
}

bool Passage::pass_until(const timespec &deadline, timeline::Timeline &recording,
                         std::vector<pollfd> *also)
{
    for (;;) {
        if (window_changed != 0) {
            copy_window_size();
        }
        std::array<pollfd, 3> own{};
        std::size_t n = 0;
        for (const Source &s : sources_) {
            if (s.fd >= 0) {
                own[n++] = pollfd{s.fd, POLLIN, 0};
            }
        }
        if (input_ >= 0 && master_ >= 0) {
            own[n++] = pollfd{input_, POLLIN, 0};
        }
        polled_.assign(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(n));
        if (also != nullptr) {
            polled_.insert(polled_.end(), also->begin(), also->end());
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0) {
            left = timespec{0, 0};
        }
        const int ready = ppoll(polled_.data(), polled_.size(), &left, nullptr);
        if (ready <= 0) {
            return false; // the deadline, or a signal to see to
        }
        const double t = this->now();
        for (std::size_t i = 0; i < n; ++i) {
            if (polled_[i].revents == 0) {
                continue;
            }
            if (polled_[i].fd == input_) {
                forward_input();
                continue;
            }
            for (Source &s : sources_) {
                if (s.fd == polled_[i].fd) {
                    take(s, recording, t);
                }
            }
        }
        if (also != nullptr &&
            std::any_of(polled_.begin() + static_cast<std::ptrdiff_t>(n), polled_.end(),
                        [](const pollfd &p) { return p.revents != 0; })) {
            std::copy(polled_.begin() + static_cast<std::ptrdiff_t>(n), polled_.end(),
                      also->begin());
            return true;
        }
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            return false;
        }
    }
}

// Reads once from `s`, passes it on and records it; false once the source
// has ended.
bool Passage::take(Source &s, timeline::Timeline &recording, double t)
{
    static char buffer[65536];
    const ssize_t n = read(s.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) { // end of file; EIO: the pseudo-terminal's other side is closed
        close_source(s, recording, t);
        return false;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    bool passed = true;
    if (screen_ != nullptr && s.fd == master_) {
        screen_->write(buffer, got);
        const std::string replies = screen_->replies();
        (void)write_all(master_, replies.data(), replies.size());
    } else {
        passed = write_all(s.to, buffer, got);
    }
    record(s, buffer, got, recording, t);
    if (!passed) {
        if (s.fd == master_) {
            hang_up();
        } else {
            close_source(s, recording, t);
        }
        return false;
    }
    return true;
}

void Passage::record(Source &s, const char *bytes, std::size_t n, timeline::Timeline &recording,
                     double t)
{
    const char *end = bytes + n;
    while (bytes < end) {
        const char *nl = static_cast<const char *>(std::memchr(bytes, '\n', end - bytes));
        const char *stop = nl != nullptr ? nl : end;
        const std::size_t part = static_cast<std::size_t>(stop - bytes);
        if (nl != nullptr && s.line_length == 0) {
            // A whole line in the buffer: recorded from there.
            std::size_t length = part;
            if (s.stream == terminal && length > 0 && bytes[length - 1] == '\r') {
                --length; // the terminal's line end is "\r\n"
            }
            recording.add_line(t, s.stream, bytes, length);
        } else {
            const std::size_t room = timeline::Timeline::line_kept + 1 - s.line.size();
            s.line.append(bytes, std::min(part, room));
            s.line_length += part;
            if (nl != nullptr) {
                std::size_t length = s.line_length;
                if (s.stream == terminal && !s.line.empty() && s.line.back() == '\r' &&
                    s.line.size() == length) {
                    s.line.pop_back();
                    --length;
                }
                recording.add_line(t, s.stream, s.line.data(), std::min(length, s.line.size()));
                s.line.clear();
                s.line_length = 0;
            }
        }
        bytes = nl != nullptr ? nl + 1 : end;
    }
}

void Passage::close_source(Source &s, timeline::Timeline &recording, double t)
{
    if (s.line_length > 0) { // a last line without its line end
        recording.add_line(t, s.stream, s.line.data(), s.line.size());
        s.line.clear();
        s.line_length = 0;
    }
    if (s.fd >= 0) {
        close(s.fd);
    }
    if (s.fd == master_) {
        master_ = -1;
    }
    s.fd = -1;
}

void Passage::forward_input()
{
    char buffer[4096];
    const ssize_t n = read(input_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        // The terminal is gone: so is the command's.
        input_ = -1;
        hang_up();
        return;
    }
    if (!write_all(master_, buffer, static_cast<std::size_t>(n))) {
        input_ = -1;
    }
}

void Passage::hang_up()
{
    restore_terminal();
    input_ = -1;
    for (Source &s : sources_) {
        if (s.fd >= 0 && s.fd == master_) {
            s.line.clear(); // an unfinished line goes with the terminal
            s.line_length = 0;
            close(s.fd);
            s.fd = -1;
        }
    }
    master_ = -1;
}

void Passage::finish(timeline::Timeline &recording)
{
    const double until = now() + drain_at_most;
    for (;;) {
        std::array<pollfd, 2> fds{};
        std::size_t n = 0;
        for (const Source &s : sources_) {
            if (s.fd >= 0) {
                fds[n++] = pollfd{s.fd, POLLIN, 0};
            }
        }
        if (n == 0 || now() >= until) {
            break;
        }
        const int ready = poll(fds.data(), n, quiet_ms);
        if (ready == 0) {
            break;
        }
        for (std::size_t i = 0; i < n && ready > 0; ++i) {
            for (Source &s : sources_) {
                if (s.fd >= 0 && s.fd == fds[i].fd && fds[i].revents != 0) {
                    take(s, recording, now());
                }
            }
        }
    }
    const double t = now();
    for (Source &s : sources_) {
        if (s.fd >= 0) {
            close_source(s, recording, t);
        }
    }
    restore_terminal();
    if (restore_actions_) {
        restore_actions_ = false;
        sigaction(SIGPIPE, &old_pipe, nullptr);
        sigaction(SIGWINCH, &old_window, nullptr);
    }
}

void Passage::restore_terminal()
{
    if (!raw_) {
        return;
    }
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    (void)tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    raw_ = false;
}

} // namespace output
