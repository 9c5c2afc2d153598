// What the tests ask of the machine and of its processes: allowed
// processors, system tools, spare uids, and /proc.
#include "internal.h"

#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef BIN_DIR
#error "BIN_DIR must name the directory of the built programs"
#endif
#ifndef SHIM_NAME
#error "SHIM_NAME must name the test helper library's file"
#endif

namespace runner
{

std::string program(const std::string &name)
{
    // Made absolute: a program may be started from another working folder.
    const char *dir = std::getenv("PROCLAB_BIN_DIR");
    // A set, non-empty $PROCLAB_BIN_DIR overrides the built-in folder. A relative folder is
    // resolved against the working folder at call time. With an empty name the result ends in a
    // separator, which makes the prefix test in through_emulator match only paths inside the
    // folder.
    return (std::filesystem::absolute(dir != nullptr && *dir != '\0' ? dir : BIN_DIR) / name)
        .string();
}

namespace detail
{

void through_emulator(Options &o)
{
    const char *emulator = std::getenv("PROCLAB_EMULATOR");
    const std::string programs = program("");
    // rfind from position 0 is a prefix test, so only programs under the programs' folder are
    // rewritten. Other paths, such as system tools, run natively.
    if (emulator == nullptr || *emulator == '\0' || o.argv.at(0).rfind(programs, 0) != 0) {
        return;
    }
    // The variable is split on whitespace, so "qemu-aarch64-static -L /usr/aarch64-linux-gnu"
    // gives three words.
    std::vector<std::string> argv;
    std::istringstream words(emulator);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    // The runner executes a path: the emulator is looked up in $PATH.
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    // The search stops once argv[0] holds a slash, that is, right after the first executable
    // match. A name with no match stays as it was.
    for (std::string folder;
         argv.at(0).find('/') == std::string::npos && std::getline(folders, folder, ':');) {
        if (const auto candidate = std::filesystem::path(folder) / argv[0];
            access(candidate.c_str(), X_OK) == 0) {
            argv[0] = std::filesystem::absolute(candidate).string();
        }
    }
    // The program still sees its own argv[0] (qemu-user's -0).
    argv.insert(argv.end(), {"-0", o.argv0.value_or(o.argv[0])});
    // The result is emulator words, "-0", the shown name, the original path, then the original
    // arguments. argv0 is cleared so the emulator itself is started under its own name.
    argv.insert(argv.end(), o.argv.begin(), o.argv.end());
    o.argv = std::move(argv);
    o.argv0.reset();
}

} // namespace detail

// The helper library lies beside the test executables, in a build tree as
// where the tests are installed.
std::string shim()
{
    // Throws when /proc/self/exe cannot be read, because no folder can be derived.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("/proc/self/exe: " + error.message());
    }
    return (self.parent_path() / SHIM_NAME).string();
}

std::vector<std::string> with_shim(std::vector<std::string> settings)
{
    settings.insert(settings.begin(), "LD_PRELOAD=" + shim());
    return settings;
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // When the affinity cannot be read, processor 0 is assumed. Scanning upward leaves the list in
    // ascending order, so last_cpu gets the highest one.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return {0};
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

int last_cpu()
{
    return allowed_cpus().back();
}

std::string tool(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // The fallback folders are searched after $PATH, and the first executable match wins. An empty
    // $PATH entry means the working folder. An empty string means the tool was not found.
    std::istringstream in(std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin");
    for (std::string dir; std::getline(in, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

uid_t spare_uid()
{
    // Offsetting by the PID keeps concurrent test binaries apart: PID 4242 gives uid 3004242.
    return static_cast<uid_t>(3000000 + getpid());
}

char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("State:", 0) == 0) {
            // "State:\tS (sleeping)" gives 'S'. '\0' means the process is gone or the line is
            // absent.
            const size_t pos = line.find_first_not_of(" \t", 6);
            return pos == std::string::npos ? '\0' : line[pos];
        }
    }
    return '\0';
}

pid_t parent_of(pid_t pid)
{
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The last ')' is searched because the command name may itself contain spaces or parentheses.
    // State and parent PID follow it. Returns -1 when the file is unreadable.
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = -1;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
        return -1;
    }
    return ppid;
}

namespace
{

// Every PID under /proc.
std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    // This is a snapshot: a listed process may already be gone when it is examined.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

} // namespace

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (pid_t p : all_pids()) {
        if (parent_of(p) == parent) {
            children.push_back(p);
        }
    }
    return children;
}

std::vector<pid_t> group_members(pid_t group, bool alive_only)
{
    std::vector<pid_t> members;
    for (pid_t p : all_pids()) {
        // getpgid fails for a vanished process, so it drops out here. alive_only also drops
        // zombies and processes whose status is unreadable.
        if (getpgid(p) != group) {
            continue;
        }
        const char state = process_state(p);
        if (!alive_only || (state != 'Z' && state != '\0')) {
            members.push_back(p);
        }
    }
    return members;
}

int policy_of(pid_t pid)
{
    return sched_getscheduler(pid);
}

std::string pid_max()
{
    // at(0) throws when the file is missing or empty.
    return split_lines(read_file("/proc/sys/kernel/pid_max").value_or("")).at(0);
}

void become_subreaper()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        throw std::runtime_error("runner: PR_SET_CHILD_SUBREAPER failed");
    }
}

bool poll_until(const std::function<bool()> &condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            // The condition is checked once more at the deadline, so one that became true during
            // the last sleep still counts. The wait can overrun the limit by up to one step.
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
}

} // namespace runner
