// The job the recorder watches: a command it starts as a shell starts a
// foreground job and looks after until it ends, or processes that were
// already running, attached to.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace output
{
class Passage;
}

namespace job
{

struct Job {
    pid_t pid = -1;           // the command; also its process group (-1 when attached)
    bool on_terminal = false; // the terminal was handed to the job
    struct termios saved_modes {
    };
    bool reaped = false;
    int status = 0; // as waitpid reports it, once reaped

    // The command's output on its way through the recorder (none: it goes
    // straight to the recorder's own). On a pseudo-terminal the command
    // runs in a session of its own, led by a holder process of the
    // recorder's that stays until the recording is over, as a shell would:
    // the end of the command then hangs up nothing that it left running.
    output::Passage *passage = nullptr;
    pid_t holder = -1;
    int status_fd = -1;  // the holder writes the command's status here
    int release_fd = -1; // closed when the holder may go

    // Called with the command's PID after it was forked and before it
    // execs (the child waits for its return): what must watch it from its
    // first instruction on (perf events) is opened here.
    std::function<void(pid_t)> before_exec;

    std::vector<pid_t> attached; // the running processes watched, instead of a command
    // Watching was ended before the job was: by this signal, or (-1) by the
    // time limit or the user's request; 0 while it goes on.
    int stopped_by = 0;
};

// Forks and execs argv (searched in PATH as a shell searches) in a process
// group of its own, which becomes the terminal's foreground group when
// standard input is the terminal, the recorder holds it and `hand_terminal`
// allows. When the terminal is kept, a command whose standard input is the
// terminal reads /dev/null instead (it would be stopped reading from the
// background). The child starts with every signal at its default action and
// an empty mask. With a passage on a pseudo-terminal, the command runs in
// the foreground of that one instead, under the session holder, and the
// recorder keeps the real terminal. Returns 0, or the errno of a failed exec (the child is then
// already reaped).
int start(Job &job, char *const argv[], bool hand_terminal = true);

// Takes running processes as the job: none is started, forwarded a signal
// or killed; signals sent to the recorder end the watching instead. Each
// PID must be a process (not one thread of it) whose /proc entry the user
// may read. Returns an empty string, or what is wrong with the first one
// that is not ("4242: no such process").
std::string attach(Job &job, const std::vector<pid_t> &pids);

// Whether the job is processes attached to rather than a command.
inline bool attached(const Job &job)
{
    return job.pid < 0 && !job.attached.empty();
}

// What Ctrl-C does: SIGINT to a command's group; for attached processes,
// the end of the watching.
void interrupt(Job &job);

// Reaps the command if it has ended (never blocks; no system call unless a
// SIGCHLD came since the last call). True once reaped; attached processes
// are not the recorder's to reap: always false.
bool reap(Job &job);

// Sends a signal to the job's process group.
void signal_group(const Job &job, int sig);

// Ends the job for good: SIGKILL to its group and to `members`, its
// processes that may have left the group.
void kill_all(const Job &job, const std::vector<pid_t> &members);

// Ends the job at once (the recorder cannot go on): kill_all, then waits
// for the command and gives the terminal back.
void abandon(Job &job, const std::vector<pid_t> &members);

// A time limit: once the job has run `seconds`, SIGINT to its group, as
// Ctrl-C would; 2 s later, whatever is left is killed (kill_all). Attached
// processes are left alone: the watching ends.
class Limit
{
  public:
    explicit Limit(double seconds) : seconds_(seconds)
    {
    }
    // Whether there is something to do at t seconds since the start.
    bool reached(double t) const
    {
        return seconds_ > 0 && !killed_ && t >= seconds_;
    }
    // Interrupts or kills the job, as the time says; `members` are the
    // job's processes still there.
    void enforce(Job &job, double t, const std::vector<pid_t> &members);

  private:
    double seconds_; // 0: no limit
    double kill_at_ = -1;
    bool killed_ = false;
};

// Gives the terminal back to the recorder's own group and restores the
// terminal modes it had before the job started; lets the session holder go.
void give_back_terminal(Job &job);

// The status a shell reports for the command: its exit code, or 128 plus
// the signal that ended it.
int shell_status(const Job &job);

// SIGINT, SIGTERM and SIGHUP sent to the recorder are caught and kept for
// the job: forward_signals() passes the ones received since its last call on
// to the job's group, or, for attached processes, ends the watching. Any of
// them also cuts the recorder's current sleep. On a pseudo-terminal, SIGHUP
// hangs it up instead: the job gets its hang-up from its terminal. SIGCHLD is caught too, so
// that reap() knows when to look.
void catch_signals();
void forward_signals(Job &job);

} // namespace job
