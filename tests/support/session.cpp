// A run of a program: starting it on pipes or a pseudo-terminal, collecting
// its output and its end as they come, and tearing down its process group.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace runner
{

namespace detail
{

void record_status(Result &r, int status)
{
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
}

} // namespace detail

namespace
{

using detail::since;
using detail::tell_guard;

// argv and envp as the child will use them, built before fork: the child
// only reads them.
struct ExecStrings {
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;

    explicit ExecStrings(const Options &o)
    {
        args = o.argv;
        if (o.argv0) {
            args[0] = *o.argv0;
        }
        std::vector<std::string> own = o.env;
        if (std::none_of(own.begin(), own.end(),
                         [](const std::string &e) { return e.rfind("LC_ALL=", 0) == 0; })) {
            own.push_back("LC_ALL=C");
        }
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(own.begin(), own.end(),
                             [&](const std::string &o2) { return o2.rfind(name, 0) == 0; })) {
                env.push_back(entry);
            }
        }
        env.insert(env.end(), own.begin(), own.end());
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (auto &e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
    }
};

int pipe_or_throw(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("runner: pipe2 failed: ") + std::strerror(errno));
    }
    return 0;
}

} // namespace

namespace
{

// The sessions started and not yet finished, in this test binary.
std::vector<Session *> &live_sessions()
{
    static std::vector<Session *> sessions;
    return sessions;
}

} // namespace

// What the parent and the child hold while the child gets ready.
struct Session::Channels {
    int status[2] = {-1, -1};   // closed at exec; a message means a failed step
    int listener[2] = {-1, -1}; // the fork listener, sent by the child
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
};

Session::Session(const Options &options) : options_(options)
{
    if (options_.argv.empty()) {
        throw std::invalid_argument("runner: empty argv");
    }
    detail::through_emulator(options_);
    // A program that has closed its input must not kill the test with
    // SIGPIPE when the test writes to it; the write fails with EPIPE.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    if (options_.uid && options_.cwd.empty()) {
        own_cwd_ = detail::make_temp_dir(*options_.uid);
        options_.cwd = own_cwd_;
    }
    for (const auto &a : options_.argv) {
        result_.command += (result_.command.empty() ? "" : " ") + detail::quote(a);
    }
    if (options_.terminal) {
        result_.command += " (on a terminal)";
    }

    ExecStrings strings(options_);
    Channels channels;
    pipe_or_throw(channels.status);
    if (options_.fork_answers &&
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels.listener) != 0) {
        throw std::runtime_error("runner: socketpair failed");
    }
    start(channels, strings.argv.data(), strings.envp.data());
    live_sessions().push_back(this);
    read_child_report(channels);
    if (finished_) {
        return; // a step before exec failed
    }
    if (options_.input && !options_.input->empty()) {
        send(*options_.input);
    }
    if (!options_.terminal && !options_.keep_input_open) {
        close_input();
    }
}

// Forks with the child on a new pseudo-terminal, which leads its session.
pid_t Session::fork_on_terminal()
{
    winsize size{};
    size.ws_col = options_.columns;
    size.ws_row = options_.rows;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, options_.columns > 0 ? &size : nullptr);
    if (pid > 0) {
        fcntl(master, F_SETFD, FD_CLOEXEC);
        out_fd_ = in_fd_ = master;
        out_open_ = true;
    }
    return pid;
}

// Forks with the child on pipes, in a group (and session) of its own, with
// no terminal. The parent does not touch the group: it waits for the status
// pipe, which closes only at exec, long after the child's setsid.
pid_t Session::fork_on_pipes(Channels &channels)
{
    if (options_.input) {
        pipe_or_throw(channels.in);
    }
    pipe_or_throw(channels.out);
    pipe_or_throw(channels.err);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (options_.input) {
            dup2(channels.in[0], STDIN_FILENO);
        } else {
            close(STDIN_FILENO);
        }
        dup2(channels.out[1], STDOUT_FILENO);
        dup2(channels.err[1], STDERR_FILENO);
    } else if (pid > 0) {
        for (int fd : {channels.in[0], channels.out[1], channels.err[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        in_fd_ = channels.in[1];
        out_fd_ = channels.out[0];
        err_fd_ = channels.err[0];
        out_open_ = err_open_ = true;
    }
    return pid;
}

// Forks the child, which takes its steps and execs.
void Session::start(Channels &channels, char *const *argv, char *const *envp)
{
    const pid_t parent = getpid();
    start_ = Clock::now();
    const pid_t pid = options_.terminal ? fork_on_terminal() : fork_on_pipes(channels);
    if (pid < 0) {
        throw std::runtime_error(std::string("runner: fork failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(channels.status[0]);
        const detail::ChildReport report{channels.status[1], channels.listener[1]};
        detail::child_setup(options_, report, parent, argv, envp);
    }
    close(channels.status[1]);
    if (channels.listener[1] >= 0) {
        close(channels.listener[1]);
    }
    result_.pid = pid;
    tell_guard("+g " + std::to_string(pid));
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The status pipe closes on exec; a message on it means a step failed. The
// fork listener, when asked for, is waiting on its socket by then.
void Session::read_child_report(Channels &channels)
{
    char message[256];
    ssize_t n;
    while ((n = read(channels.status[0], message, sizeof message)) < 0 && errno == EINTR) {
    }
    close(channels.status[0]);
    if (channels.listener[0] >= 0) {
        const int listener = detail::receive_descriptor(channels.listener[0]);
        close(channels.listener[0]);
        if (listener >= 0) {
            gate_ = std::make_unique<ForkGate>(listener, *options_.fork_answers);
        }
    }
    if (n <= 0) {
        return;
    }
    const std::string text(message + 1, static_cast<size_t>(n - 1));
    (message[0] == 'E' ? result_.exec_error : result_.setup_error) = text;
    finish();
    if (!result_.exec_error.empty() && !options_.exec_may_fail) {
        ADD_FAILURE() << "the program could not be executed\n" << result_.describe();
    }
}

Session::~Session()
{
    if (!finished_) {
        signal_group(SIGKILL);
        try {
            finish();
        } catch (...) {
        }
    }
}

void Session::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size() && in_fd_ >= 0) {
        const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // the program closed its input: like a user typing too late
        }
        done += static_cast<size_t>(n);
    }
}

void Session::close_input()
{
    if (!options_.terminal && in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

void Session::resize(unsigned short columns, unsigned short rows)
{
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (options_.terminal && out_fd_ >= 0) {
        (void)ioctl(out_fd_, TIOCSWINSZ, &size);
    }
}

// Reads what one descriptor has; false once it is closed.
bool Session::drain(int fd, bool &open, std::string &all, std::string &partial,
                    std::vector<Line> &lines)
{
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    const Seconds at = since(start_);
    if (n > 0) {
        all.append(buffer, static_cast<size_t>(n));
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t pos; (pos = partial.find('\n')) != std::string::npos;) {
            lines.push_back({partial.substr(0, pos), at});
            partial.erase(0, pos + 1);
        }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of file; on a terminal, EIO once every slave is closed.
        open = false;
        if (!partial.empty()) {
            lines.push_back({partial, at});
            partial.clear();
        }
    }
    return open;
}

void Session::note_end(int status)
{
    reaped_ = true;
    result_.ended_at = since(start_);
    detail::record_status(result_, status);
}

// The descriptors this session waits on, each with what it is.
void Session::watch(std::vector<pollfd> &fds, std::vector<std::pair<Session *, Source>> &whose)
{
    const auto add = [&](bool wanted, int fd, Source source) {
        if (wanted && fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
            whose.emplace_back(this, source);
        }
    };
    add(out_open_, out_fd_, Source::out);
    add(err_open_, err_fd_, Source::err);
    add(!reaped_, pidfd_, Source::end);
    add(gate_ != nullptr, gate_ ? gate_->fd() : -1, Source::fork_call);
}

void Session::take(Source source)
{
    int status;
    switch (source) {
    case Source::out:
        drain(out_fd_, out_open_, result_.out, out_partial_, result_.out_lines);
        break;
    case Source::err:
        drain(err_fd_, err_open_, result_.err, err_partial_, result_.err_lines);
        break;
    case Source::end:
        if (waitpid(result_.pid, &status, WNOHANG) == result_.pid) {
            note_end(status);
        }
        break;
    case Source::fork_call:
        result_.fork_calls = gate_->answer_pending();
        break;
    }
}

// Waits up to `wait_ms` for output, the end of a program or a fork call, and
// takes what came. Every live session is watched together, so that runs
// started side by side are all collected, their lines and ends timed, while
// the test waits on any one of them. Without a pidfd (an older kernel) a
// program's status is polled, at least every 10 ms.
void Session::pump(int wait_ms)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<Session *, Source>> whose;
    bool poll_status = false;
    for (Session *s : live_sessions()) {
        s->watch(fds, whose);
        poll_status = poll_status || (!s->reaped_ && s->pidfd_ < 0);
    }
    const int timeout = poll_status ? std::min(wait_ms, 10) : wait_ms;
    if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_status ? timeout : 0));
    } else if (poll(fds.data(), fds.size(), timeout) <= 0) {
        for (auto &fd : fds) {
            fd.revents = 0;
        }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
            whose[i].first->take(whose[i].second);
        }
    }
    for (Session *s : live_sessions()) {
        int status;
        if (!s->reaped_ && s->pidfd_ < 0 &&
            waitpid(s->result_.pid, &status, WNOHANG) == s->result_.pid) {
            s->note_end(status);
        }
    }
}

bool Session::wait_until(const std::function<bool(const Result &)> &done,
                         std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done(result_)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (!out_open_ && !err_open_ && reaped_) {
            return done(result_); // nothing more can happen
        }
        pump(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

bool Session::wait_for_output(const std::string &text, std::chrono::milliseconds limit)
{
    return wait_until([&](const Result &r) { return r.out.find(text) != std::string::npos; },
                      limit);
}

void Session::signal_group(int sig)
{
    if (result_.pid > 0) {
        kill(-result_.pid, sig);
    }
}

bool Session::collect(std::chrono::milliseconds wait)
{
    if (finished_ || !(out_open_ || err_open_ || !reaped_)) {
        return true;
    }
    const auto deadline = start_ + options_.timeout;
    if (Clock::now() >= deadline) {
        if (!result_.timed_out) {
            result_.timed_out = true;
            signal_group(SIGKILL);
        }
        if (Clock::now() >= deadline + std::chrono::seconds(5)) {
            return true; // output held open by something outside the group
        }
    }
    pump(static_cast<int>(wait.count()));
    return !(out_open_ || err_open_ || !reaped_);
}

// Whatever is left of the group (children still running, orphans adopted by
// a subreaper test) is killed and, where it is ours, reaped. Zombies that
// are not ours (their parent is outside the test) stay in the group until
// their own parent reaps them: once only those are left, stop waiting.
void Session::reap_group()
{
    const pid_t group = result_.pid;
    const auto reap_ours = [&] {
        for (pid_t p; (p = waitpid(-group, nullptr, WNOHANG)) > 0;) {
            result_.adopted.push_back(p);
        }
    };
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (kill(-group, SIGKILL) == 0 && Clock::now() < deadline) {
        reap_ours();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto left = group_members(group);
        const bool waiting = std::any_of(left.begin(), left.end(), [&](pid_t p) {
            if (process_state(p) != 'Z') {
                return true; // still dying
            }
            // A zombie is ours only if we can reap it.
            const pid_t reaped = waitpid(p, nullptr, WNOHANG);
            if (reaped == p) {
                result_.adopted.push_back(p);
            }
            return reaped == 0;
        });
        if (!waiting) {
            break;
        }
    }
    reap_ours();
}

void Session::close_descriptors()
{
    for (int *fd : {&out_fd_, &err_fd_, &pidfd_}) {
        if (*fd >= 0) {
            close(*fd);
        }
    }
    if (in_fd_ >= 0 && !options_.terminal) {
        close(in_fd_);
    }
    out_fd_ = err_fd_ = in_fd_ = pidfd_ = -1;
    gate_.reset();
}

const Result &Session::finish()
{
    if (finished_) {
        return result_;
    }
    while (!collect(std::chrono::milliseconds(50))) {
    }
    result_.finished_at = since(start_);
    int status;
    if (!reaped_ && waitpid(result_.pid, &status, 0) == result_.pid) {
        note_end(status);
    }
    reap_group();
    tell_guard("-g " + std::to_string(result_.pid));
    if (!own_cwd_.empty()) {
        detail::remove_temp_dir(own_cwd_);
    }
    close_descriptors();
    std::erase(live_sessions(), this);
    finished_ = true;
    return result_;
}

Result run(const Options &options)
{
    Session session(options);
    return session.finish();
}

Result run(const std::vector<std::string> &argv, std::optional<std::string> input)
{
    Options o;
    o.argv = argv;
    o.input = std::move(input);
    return run(o);
}

std::vector<Result> run_all(const std::vector<Options> &options)
{
    std::vector<std::unique_ptr<Session>> sessions;
    for (const Options &o : options) {
        sessions.push_back(std::make_unique<Session>(o));
    }
    for (bool all_done = false; !all_done;) {
        all_done = true;
        for (auto &s : sessions) {
            all_done = s->collect(std::chrono::milliseconds(5)) && all_done;
        }
    }
    std::vector<Result> results;
    for (auto &s : sessions) {
        results.push_back(s->finish());
    }
    return results;
}

} // namespace runner
