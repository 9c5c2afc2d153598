// Seccomp filters for the child before exec: system calls refused with an
// errno or ending the process, and fork calls handed to the test, which
// answers them one at a time (a user-notification listener, passed from
// the child to the test over a socket). libseccomp builds the filters from
// the calls' names, for the architecture the suite runs on.
#include "internal.h"

#include <poll.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace runner
{

unsigned fail_with(int error)
{
    return SCMP_ACT_ERRNO(static_cast<unsigned>(error));
}

unsigned kill_process()
{
    return SCMP_ACT_KILL_PROCESS;
}

namespace detail
{
namespace
{

// A message of one byte carrying room for one descriptor.
struct DescriptorMessage {
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
};

} // namespace

bool send_descriptor(int socket, int fd)
{
    DescriptorMessage message;
    cmsghdr *c = CMSG_FIRSTHDR(&message.header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &message.header, 0) == 1;
}

int receive_descriptor(int socket)
{
    DescriptorMessage message;
    if (recvmsg(socket, &message.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr *c = CMSG_FIRSTHDR(&message.header);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

std::vector<std::string> fork_syscalls()
{
    // fork and vfork are kept only where the architecture has them (arm64
    // and the newer ones make every process with clone or clone3).
    return {"clone", "clone3", "fork", "vfork"};
}

unsigned notify_listener()
{
    return SCMP_ACT_NOTIFY;
}

// The number of a system call by name; -1 where this architecture lacks
// it; __NR_SCMP_ERROR where no architecture has it.
int syscall_number(const std::string &name)
{
    return seccomp_syscall_resolve_name_arch(SCMP_ARCH_NATIVE, name.c_str());
}

const char *install_filter(const SyscallRules &rules, int *listener,
                           const std::vector<Options::ArgumentRule> &by_argument)
{
    // Everything allowed but the rules; no new privileges on load (the
    // filter library's default), as an unprivileged process needs.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        errno = ENOMEM;
        return "seccomp_init";
    }
    const char *failed = nullptr;
    int rc = 0;
    for (const auto &[name, action] : rules) {
        const int nr = seccomp_syscall_resolve_name_arch(SCMP_ARCH_NATIVE, name.c_str());
        if (nr == __NR_SCMP_ERROR) {
            rc = -EINVAL;
            failed = "seccomp_syscall_resolve_name (a system call unknown here)";
            break;
        }
        if (nr < 0) {
            continue; // a call this architecture does not have
        }
        if ((rc = seccomp_rule_add(filter, action, nr, 0)) != 0) {
            failed = "seccomp_rule_add";
            break;
        }
    }
    for (const Options::ArgumentRule &r : by_argument) {
        const int nr = failed == nullptr ? syscall_number(r.name) : -1;
        if (nr == __NR_SCMP_ERROR) {
            rc = -EINVAL;
            failed = "seccomp_syscall_resolve_name (a system call unknown here)";
        } else if (nr >= 0 &&
                   (rc = seccomp_rule_add(filter, r.action, nr, 1,
                                          SCMP_CMP(r.argument, SCMP_CMP_EQ, r.value))) != 0) {
            failed = "seccomp_rule_add";
        }
    }
    if (failed == nullptr && (rc = seccomp_load(filter)) != 0) {
        failed = "seccomp_load";
    }
    if (failed == nullptr && listener != nullptr) {
        rc = seccomp_notify_fd(filter);
        if (rc < 0) {
            failed = "seccomp_notify_fd";
        } else {
            *listener = rc;
            rc = 0;
        }
    }
    seccomp_release(filter);
    if (failed != nullptr) {
        errno = -rc;
    }
    return failed;
}

} // namespace detail

ForkGate::ForkGate(int listener, std::vector<int> answers)
    : listener_(listener), answers_(std::move(answers))
{
}

ForkGate::~ForkGate()
{
    // Calls still waiting fail once the listener is closed.
    close(listener_);
}

int ForkGate::answer_pending()
{
    seccomp_notif *request = nullptr;
    seccomp_notif_resp *response = nullptr;
    if (seccomp_notify_alloc(&request, &response) != 0) {
        return calls_;
    }
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
            break;
        }
        if (seccomp_notify_receive(listener_, request) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue; // the caller went away meanwhile
            }
            break;
        }
        std::memset(response, 0, sizeof *response);
        response->id = request->id;
        const size_t turn = static_cast<size_t>(calls_++);
        if (turn < answers_.size() && answers_[turn] != 0) {
            response->error = -answers_[turn];
        } else {
            response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        (void)seccomp_notify_respond(listener_, response); // the caller may be gone
    }
    seccomp_notify_free(request, response);
    return calls_;
}

} // namespace runner
