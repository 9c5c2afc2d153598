// A library the tests preload (LD_PRELOAD) into a program to stage what the
// program cannot be asked for: a child that ends with another code or
// later, an absolute path that lands in a temporary folder. Each effect is
// switched on by an environment variable; with none set the program runs as
// it would alone.
//
//   SHIM_CHILD_EXIT=CODE      a process forked by the program (not the
//                             program itself) that calls exit() ends with
//                             CODE instead.
//   SHIM_CHILD_EXIT_DELAY_MS=M
//                             such a process first waits M milliseconds in
//                             exit(), before its output is flushed; with
//   SHIM_CHILD_EXIT_ORDER=FILE
//                             the k-th of them to reach exit() (counted in
//                             FILE) waits k times M.
//   SHIM_OPEN_FROM=PREFIX, SHIM_OPEN_TO=OTHER
//                             open() of a path starting with PREFIX opens
//                             OTHER followed by the rest of the path.
//   SHIM_OPEN_LOG=FILE        every open() is logged to FILE, one line each:
//                             the flags in octal, a blank, the path asked.
//   SHIM_GETPRIORITY=VALUE[,ERRNO]
//                             getpriority() answers VALUE without asking the
//                             kernel; with ERRNO it also sets errno to that
//                             number (a failure), without it errno is left
//                             as it was (a success, as the kernel's nice
//                             value -1 is).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

pid_t program_pid = 0;

__attribute__((constructor)) void note_program()
{
    program_pid = getpid();
}

// open(2) itself, without passing through this library again.
int raw_open(const char *path, int flags, mode_t mode)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

void write_all(int fd, const char *text, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = write(fd, text, n);
        if (done <= 0) {
            return;
        }
        text += done;
        n -= static_cast<std::size_t>(done);
    }
}

// The k of the k-th forked process to reach exit(), or 1 without a file.
long exit_order()
{
    const char *file = std::getenv("SHIM_CHILD_EXIT_ORDER");
    if (file == nullptr) {
        return 1;
    }
    const int fd = raw_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 1;
    }
    write_all(fd, "x", 1);
    struct stat st {
    };
    const long k = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 1;
    close(fd);
    return k;
}

void sleep_ms(long ms)
{
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

void log_open(const char *path, int flags)
{
    const char *file = std::getenv("SHIM_OPEN_LOG");
    if (file == nullptr) {
        return;
    }
    const int fd = raw_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    char line[4200];
    const int n = std::snprintf(line, sizeof line, "%o %s\n", static_cast<unsigned>(flags), path);
    if (n > 0) {
        write_all(fd, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    }
    close(fd);
}

int shim_open(const char *path, int flags, mode_t mode)
{
    log_open(path, flags);
    const char *from = std::getenv("SHIM_OPEN_FROM");
    const char *to = std::getenv("SHIM_OPEN_TO");
    char moved[4096];
    if (from != nullptr && to != nullptr && std::strncmp(path, from, std::strlen(from)) == 0) {
        std::snprintf(moved, sizeof moved, "%s%s", to, path + std::strlen(from));
        path = moved;
    }
    return raw_open(path, flags, mode);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

} // namespace

extern "C" {

[[noreturn]] void exit(int status)
{
    using exit_function = void (*)(int);
    static const auto real_exit = reinterpret_cast<exit_function>(dlsym(RTLD_NEXT, "exit"));
    if (getpid() != program_pid) {
        if (const char *delay = std::getenv("SHIM_CHILD_EXIT_DELAY_MS")) {
            sleep_ms(std::atol(delay) * exit_order());
        }
        if (const char *code = std::getenv("SHIM_CHILD_EXIT")) {
            status = std::atoi(code);
        }
    }
    real_exit(status);
    _exit(status); // not reached
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return shim_open(path, flags, mode);
}

// The same function under its large-file name.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int getpriority(__priority_which_t which, id_t who) noexcept
{
    using getpriority_function = int (*)(__priority_which_t, id_t);
    static const auto real_getpriority =
        reinterpret_cast<getpriority_function>(dlsym(RTLD_NEXT, "getpriority"));
    const char *answer = std::getenv("SHIM_GETPRIORITY");
    if (answer == nullptr) {
        return real_getpriority(which, who);
    }
    char *end = nullptr;
    const int value = static_cast<int>(std::strtol(answer, &end, 10));
    if (*end == ',') {
        errno = std::atoi(end + 1);
    }
    return value;
}

} // extern "C"
