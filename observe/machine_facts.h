// What a lesson's theory needs to know about this machine, read from it
// before the run: the kernel's real-time reserve, the page size, the
// priority ranges of the policies, and who adopts an orphan here. Nothing
// is assumed: a fact that cannot be read carries the reason instead.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace machine
{

// A whole number read from a file of /proc, or why it could not be.
struct Reading {
    std::optional<long> value;
    std::string why; // when there is no value: "/proc/...: No such file or directory"
};
Reading read_number(const char *path);

// The process that adopts an orphan of the recorder's descendants: the
// nearest ancestor that is a child subreaper (the recorder itself, maybe),
// else the init of the PID namespace. Found by orphaning a probe process
// and asking it for its new parent; pid 0 when that failed (see why).
struct Adopter {
    pid_t pid = 0;
    std::string name; // its command name, "" when /proc does not tell
    std::string how;  // "the recorder itself, a child subreaper", ...
    std::string why;  // when pid is 0
};
Adopter orphan_adopter();

// The lowest and highest static priority of a policy (-1 where refused).
struct Range {
    int min = -1, max = -1;
};
Range priority_range(int policy);

// The lesson in the recorded command: the first word that names it (its
// path, or its name as PATH finds it), the file that word runs, and the
// words after it. Not found (another program runs it): `found` false.
struct Command {
    bool found = false;
    std::string program; // the file, where found
    std::vector<std::string> arguments;
};
Command lesson_command(const std::string &lesson, const std::vector<std::string> &words);

// What a program's ELF file asks of the dynamic linker: the shared objects
// it needs (DT_NEEDED, in order) and its interpreter (PT_INTERP, "" for
// none). `why` is not empty when the file could not be read as ELF.
struct Linking {
    std::vector<std::string> needed;
    std::string interpreter;
    // The files themselves, links resolved, as the kernel names a mapping.
    std::string program_file, interpreter_file;
    std::string why;
};
Linking linking(const std::string &path);

// Whether the lesson's theory needs the files its processes map: the
// recording then reads them.
bool reads_mappings(const std::string &lesson);

// Whether SCHED_FIFO at `priority` is granted to this process (tried in a
// throwaway child): 0, or the errno of the refusal.
int realtime_refusal(int priority);

// One entry of a folder: its inode number and name.
struct Entry {
    unsigned long long inode = 0;
    std::string name;
    auto operator<=>(const Entry &) const = default;
};

// What a run left behind, read after it: the working folder's path and
// entries, and the bytes of a file the lesson writes there.
struct Left {
    std::string folder, folder_why;
    std::optional<std::vector<Entry>> entries; // sorted
    std::optional<std::string> file;
    std::string file_why;
    // The shared objects each file the processes mapped needs in turn.
    std::map<std::string, std::vector<std::string>> needed_by;
};

// The facts one lesson's theory needs; those it does not need stay unread.
struct Facts {
    Reading rt_runtime_us, rt_period_us;
    std::optional<Adopter> adopter;
    long page_size = 0;
    Range fifo, rr, other;
    Command command;
    Linking linking;                           // of command.program, for the greetings
    int realtime = -1;                         // realtime_refusal, for policyswitch (-1: not tried)
    std::string file;                          // the file the lesson writes, "" for none
    std::optional<long long> file_size_before; // its size before the run (none: absent)
    Left left;                                 // after the run: read_left
};
// Before the run: `command` is the recorded command's words.
Facts gather(const std::string &lesson, const std::vector<std::string> &command = {});
// After the run, into f.left; `mapped`: the files the processes mapped.
void read_left(const std::string &lesson, Facts &f, const std::vector<std::string> &mapped = {});

} // namespace machine
