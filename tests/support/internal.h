// What the runner's files share with one another; tests include runner.h.
#pragma once

#include "runner.h"

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runner::detail
{

inline Seconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<Seconds>(Clock::now() - start);
}

// --- guard.cpp ---
// Tells the guard (started on first use) a line: "+g PGID" / "-g PGID" for a
// process group started / ended, "+d PATH" / "-d PATH" for a temporary
// folder made / removed.
void tell_guard(const std::string &line);

// --- child.cpp ---
// Every signal but SIGKILL and SIGSTOP to this disposition (SIG_DFL or
// SIG_IGN).
void set_all_signals(sighandler_t disposition);
// A private mount namespace; without the privilege, inside a user namespace
// that maps the caller's uid and gid to themselves. Returns the failing step
// or nullptr.
const char *private_mount_namespace();
// What the child writes back to the test before exec: a failed step on the
// status pipe (closed at exec), and the fork listener on its socket.
struct ChildReport {
    int status_fd = -1;
    int listener_socket = -1;
};
// Everything the child does between fork and exec.
[[noreturn]] void child_setup(const Options &o, const ChildReport &report, pid_t parent,
                              char *const *argv, char *const *envp);

// --- machine.cpp ---
// Where $PROCLAB_EMULATOR is set (the programs were built for another
// architecture, say "qemu-aarch64-static -L /usr/aarch64-linux-gnu"), a
// program of the programs' folder is started through it.
void through_emulator(Options &o);

// --- seccomp.cpp ---
// System calls by name, each with the filter's action for it.
using SyscallRules = std::vector<std::pair<std::string, unsigned>>;
// The system calls that make a process, by name (those the architecture
// lacks are left out when the filter is built).
std::vector<std::string> fork_syscalls();
// Installs a filter (no new privileges first). A name unknown on every
// architecture fails; one this architecture lacks is left out. With `listener`, calls whose
// action is the user-notification one are handed to the descriptor stored
// there. Returns the failing step or nullptr.
// `by_argument` adds rules that act on one value of one argument only.
const char *install_filter(const SyscallRules &rules, int *listener = nullptr,
                           const std::vector<Options::ArgumentRule> &by_argument = {});
// The action that hands a call to the listener.
unsigned notify_listener();
// A descriptor passed over a Unix socket (the listener, from the child to
// the test): sent, true when it went; received without waiting, -1 when
// none came.
bool send_descriptor(int socket, int fd);
int receive_descriptor(int socket);

// --- session.cpp / probes ---
// Decodes a wait status into the result.
void record_status(Result &r, int status);

// --- tempdir.cpp ---
// A fresh temporary folder ("suite-XXXXXX"), known to the guard, owned by
// `owner` when given. Throws when it cannot be made.
std::string make_temp_dir(std::optional<uid_t> owner = std::nullopt);
// Removes it with everything in it, folders of mode 0300 included.
void remove_temp_dir(const std::string &path);

// --- format.cpp ---
// A string as a C literal, for failure messages.
std::string quote(const std::string &s);

} // namespace runner::detail

namespace runner
{

// Answers a program's fork calls in turn (see Options::fork_answers), from
// the listener the child handed over.
class ForkGate
{
  public:
    ForkGate(int listener, std::vector<int> answers);
    ~ForkGate();
    ForkGate(const ForkGate &) = delete;
    ForkGate &operator=(const ForkGate &) = delete;
    int fd() const
    {
        return listener_;
    }
    // Answers every call waiting now; returns how many calls were seen in
    // all.
    int answer_pending();

  private:
    int listener_;
    std::vector<int> answers_;
    int calls_ = 0;
};

} // namespace runner
