// Seccomp filters for the child before exec: system calls refused with an
// errno or ending the process, and fork calls handed to the test, which
// answers them one at a time (a user-notification listener, passed from
// the child to the test over a socket).
#include "internal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace runner
{

unsigned fail_with(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
}

unsigned kill_process()
{
    return SECCOMP_RET_KILL_PROCESS;
}

namespace detail
{
namespace
{

// Load the architecture; anything but x86-64 is left alone. Then one
// comparison per rule: equal jumps to that rule's return statement.
std::vector<sock_filter> build_filter(const SyscallRules &rules)
{
    std::vector<sock_filter> prog;
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    const size_t n = rules.size();
    for (size_t i = 0; i < n; ++i) {
        // After this jump come the remaining n-1-i jumps, then the allow,
        // then the returns in rule order: rule i's is n-1-i+1+i ahead.
        const auto offset = static_cast<unsigned char>(n);
        prog.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(rules[i].first), offset, 0));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const auto &rule : rules) {
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, rule.second));
    }
    return prog;
}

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

std::vector<long> fork_syscalls()
{
    return {long{SYS_clone}, long{SYS_clone3}, long{SYS_fork}, long{SYS_vfork}};
}

unsigned notify_listener()
{
    return SECCOMP_RET_USER_NOTIF;
}

const char *install_filter(const SyscallRules &rules, int *listener)
{
    std::vector<sock_filter> prog = build_filter(rules);
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(prog.size());
    fprog.filter = prog.data();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return "prctl(PR_SET_NO_NEW_PRIVS)";
    }
    const unsigned flags = listener != nullptr ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
    if (result < 0) {
        return "seccomp";
    }
    if (listener != nullptr) {
        *listener = static_cast<int>(result);
    }
    return nullptr;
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
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
            return calls_;
        }
        seccomp_notif request{};
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue; // the caller went away meanwhile
            }
            return calls_;
        }
        seccomp_notif_resp response{};
        response.id = request.id;
        const size_t turn = static_cast<size_t>(calls_++);
        if (turn < answers_.size() && answers_[turn] != 0) {
            response.error = -answers_[turn];
        } else {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        (void)ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

} // namespace runner
