/*
 * Holds the single lesson table and the checks that decide whether this machine can show a lesson.
 * lessons() and find() hand out the table itself, by reference or by pointer into it; the table is
 * a namespace-scope vector the code never modifies. showable() first requires the lesson's
 * executable in bin_dir, then tests each need by trying it, and merges the results through note()
 * so the worst verdict wins. allowed_cpus() and pin_to() wrap the affinity calls used to place a
 * lesson's processes.
 */
#include "staging.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace staging
{

namespace
{

// Real-time priorities the lessons ask for.
constexpr int fifohog_priority = 99;      // fifohog's SCHED_FIFO
constexpr int policyswitch_priority = 10; // policyswitch's child's SCHED_FIFO

// The one table. A flood never ends by itself: a few seconds show it.
const std::vector<Lesson> table = {
    {.folder = "process",
     .name = "lifeprobe",
     .shows = "running, sleeping, zombie, absent",
     // On one processor the child reads its parent's state only once the
     // parent sleeps: on two, it may catch it just before.
     .staged = "lifeprobe, parent and child on processor {cpu}: the parent sleeps while its "
               "child is a zombie",
     .pin = Pin::alone},
    {.folder = "process",
     .name = "parentchild",
     .shows = "who is who after fork",
     .staged = "parentchild: parent and child after fork"},
    {.folder = "process",
     .name = "reapcode",
     .shows = "reaping the child, reading its exit code",
     .staged = "reapcode: the parent waits for its child and reads its status"},
    {.folder = "process",
     .name = "spawnretry",
     .shows = "fork retried while it fails with EAGAIN",
     .staged = "spawnretry: a fork, retried while refused for lack of resources"},
    {.folder = "process",
     .name = "defunctwatch",
     .shows = "a zombie seen by ps",
     .staged = "defunctwatch: a zombie nobody waits for, looked at every 2 ms",
     .interval_ms = 2, // its sh and ps live a few milliseconds each
     .needs = {.ps = true}},
    {.folder = "process",
     .name = "orphanwatch",
     .shows = "the orphan is adopted",
     .staged = "orphanwatch: the parent ends and its child is adopted"},
    {.folder = "process",
     .name = "childflood",
     .shows = "a child printing forever, a parent waiting",
     .staged = "childflood, the printing child and its waiting parent on processor {cpu}",
     .pin = Pin::alone,
     .limit = 3,
     .endless = true},
    {.folder = "process",
     .name = "twinflood",
     .shows = "two processes share the terminal and the CPU",
     .staged = "twinflood, parent and child both printing on processor {cpu}",
     .pin = Pin::alone,
     .limit = 3,
     .endless = true},
    {.folder = "scheduling",
     .name = "policyrange",
     .shows = "the priority range of each policy",
     .staged = "policyrange: the priority ranges of FIFO, RR and OTHER"},
    {.folder = "scheduling",
     .name = "policyof",
     .shows = "the policy of each PID given",
     .staged = "policyof: the scheduling policy of each process named"},
    {.folder = "scheduling",
     .name = "levelof",
     .shows = "the nice value of a process, group or user",
     .staged = "levelof: the nice value asked for"},
    {.folder = "scheduling",
     .name = "policyswitch",
     .shows = "a child switches itself to FIFO",
     .staged = "policyswitch: a child at nice 10 asks for FIFO 10, looked at every 1 ms",
     // its child lives a few milliseconds after its nice call
     .interval_ms = 1,
     .needs = {.realtime = policyswitch_priority}},
    {.folder = "scheduling",
     .name = "cpushare",
     .shows = "nice values share a processor",
     .staged = "cpushare, its five children at nice 0 to 19 on processor {cpu}",
     .pin = Pin::alone,
     .limit = 10}, // a guard only: it ends by itself after about 6 s
    {.folder = "scheduling",
     .name = "fifohog",
     .shows = "a real-time process keeps its processor",
     .staged = "fifohog at FIFO 99 beside a time-sharing rival, both on processor {cpu}",
     .pin = Pin::with_rival,
     .needs = {.realtime = fifohog_priority, .realtime_all = true, .second_cpu = true}},
    {.folder = "files",
     .name = "gradebook",
     .shows = "raw file calls",
     .staged = "gradebook: four records written, then read back"},
    {.folder = "files",
     .name = "gradebook-abs-lower",
     .shows = "the same, on an absolute path",
     .staged = "gradebook-abs-lower: four records written, then read back",
     .needs = {.folder = "/home/quorvel/programmation/c"},
     .listed_with = "gradebook"},
    {.folder = "files",
     .name = "gradebook-abs-upper",
     .shows = "the same, on an absolute path",
     .staged = "gradebook-abs-upper: four records written, then read back",
     .needs = {.folder = "/home/quorvel/programmation/C"},
     .listed_with = "gradebook"},
    {.folder = "files",
     .name = "dirlist",
     .shows = "the entries of the current folder",
     .staged = "dirlist: the current folder read entry by entry"},
    {.folder = "files",
     .name = "memgrain",
     .shows = "the size of a memory page",
     .staged = "memgrain: the size of a memory page"},
    {.folder = "greetings",
     .name = "greet",
     .shows = "a dynamically linked program",
     .staged = "greet: a dynamically linked program"},
    {.folder = "greetings",
     .name = "greetstatic",
     .shows = "a statically linked program",
     .staged = "greetstatic: a statically linked program"},
};

// Asks for SCHED_FIFO at `priority` in a throwaway child; 0 when granted,
// else the errno of the refusal.
int try_realtime(int priority)
{
    // The policy change is tried in a child so that only the child ever changes; the caller keeps
    // its own scheduling whether the request is granted or refused.
    const pid_t child = fork();
    if (child == -1) {
        return errno;
    }
    if (child == 0) {
        const sched_param param{.sched_priority = priority};
        // An exit status holds only 8 bits, so errno is masked to fit; small values such as EPERM
        // (1) pass through unchanged. _exit skips the atexit handlers and stdio buffers the child
        // inherited from its parent.
        _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : errno & 0xff);
    }
    int status = 0;
    // Retrying on EINTR keeps a signal from cutting the wait short and leaving the child unreaped.
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code, so it is reported as EPERM, a refusal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

// Whether a program of that name is in one of $PATH's folders.
bool in_path(const char *name)
{
    const char *path = std::getenv("PATH");
    // When PATH is unset, only /usr/bin and /bin are searched.
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = folders.find(':', from);
        // On the last folder, colon is npos, so colon - from is huge and substr takes the rest of
        // the string. For "a::b" this yields "a", "", "b".
        std::string folder = folders.substr(from, colon - from);
        if (folder.empty()) {
            // An empty entry stands for the current folder, as shells treat it.
            folder = ".";
        }
        if (access((folder + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) {
            return false;
        }
        from = colon + 1;
    }
}

// The worst of two verdicts, with its reasons.
void note(Showable &s, Verdict verdict, const std::string &why, const std::string &what_to)
{
    // Verdicts compare in declaration order: yes < in_part < no. Example: s is in_part with "ps is
    // not installed"; note(no, ...) clears both texts and keeps only the new reason; a later
    // in_part is dropped; a second no is appended after "; ".
    if (verdict < s.verdict) {
        return;
    }
    if (verdict > s.verdict) {
        s.why.clear();
        s.what_to.clear();
    }
    s.verdict = verdict;
    s.why += (s.why.empty() ? "" : "; ") + why;
    s.what_to += (s.what_to.empty() ? "" : "; ") + what_to;
}

} // namespace

const std::vector<Lesson> &lessons()
{
    return table;
}

// A linear search that returns the first lesson whose name matches. The pointer points into the
// table.
const Lesson *find(const std::string &name)
{
    for (const Lesson &lesson : table) {
        if (name == lesson.name) {
            return &lesson;
        }
    }
    return nullptr;
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    // The set is cleared first so no processor bits are left over if the call writes fewer bytes.
    CPU_ZERO(&set);
    std::vector<int> cpus;
    // On failure the list is empty, so a second_cpu check then counts zero processors and answers
    // no.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    // Scanning from 0 upward is what makes the list ascending, as the header promises. The first
    // and last entries are the recorder's and the lesson's processors.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

bool pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // A pid of 0 applies the mask to the caller itself.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

Showable showable(const Lesson &lesson, const std::string &bin_dir)
{
    Showable s;
    // A missing or non-executable program ends the checks at once with no: nothing else can be
    // tried without it. The errno from access names the reason.
    if (access((bin_dir + "/" + lesson.name).c_str(), X_OK) != 0) {
        note(s, Verdict::no,
             std::string("not installed beside proclab (") + std::strerror(errno) + ")",
             "build it, or install the proclab package");
        return s;
    }
    const Needs &n = lesson.needs;
    if (n.realtime > 0) {
        // Each call forks a fresh child and asks for real-time scheduling at once. realtime_all
        // chooses the weight of a refusal: fifohog (realtime_all) becomes no, policyswitch becomes
        // in_part.
        if (const int error = try_realtime(n.realtime)) {
            note(s, n.realtime_all ? Verdict::no : Verdict::in_part,
                 "needs real-time privilege (SCHED_FIFO " + std::to_string(n.realtime) + ": " +
                     std::strerror(error) + ")",
                 "run as root, or give the program CAP_SYS_NICE, or the user an RLIMIT_RTPRIO "
                 "(a rtprio line in /etc/security/limits.conf)");
        }
    }
    // This counts the processors this process may use, not those the machine has. A process
    // restricted to one processor is answered no even on a larger machine.
    if (n.second_cpu && allowed_cpus().size() < 2) {
        note(s, Verdict::no, "needs a second processor, for the recorder",
             "run it on a machine (or a container) with two processors");
    }
    if (n.ps && !in_path("ps")) {
        note(s, Verdict::in_part, "ps is not installed", "install procps");
    }
    // W_OK fails both when the folder does not exist and when it is not writable. Either way the
    // lesson runs but its file part is lost, hence in_part.
    if (n.folder != nullptr && access(n.folder, W_OK) != 0) {
        note(s, Verdict::in_part, std::string("needs the folder ") + n.folder,
             std::string("make it: mkdir -p ") + n.folder);
    }
    return s;
}

} // namespace staging
