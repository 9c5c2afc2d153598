/*
 * Reads facts about this machine for a lesson's theory before a run, and what a run left behind
 * after it. gather uses the lesson's name to choose which facts to read. These are the command's
 * program and its ELF linking, whether SCHED_FIFO is granted (tried in a forked child), the
 * real-time limits from /proc, the process that adopts orphans (found by orphaning a probe
 * grandchild), the priority ranges and the page size. ELF files are read whole into memory and
 * walked through their program headers and dynamic section with bounds-checked accessors.
 * read_left later fills Facts::left, and each failure is kept as text in the matching why field
 * instead of being thrown.
 */
#include "machine_facts.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace machine
{
namespace
{

// Gives "" when the file cannot be opened or is empty, since getline on a failed stream leaves the
// line empty.
std::string first_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The last number of the NSpid line of /proc/PID/status: the PID in the
// process's own (innermost) namespace; 0 when not told.
long innermost_pid(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 can only match at the start, so this is a prefix test;
        // "NSpid:\t4123\t7" reads 4123 then 7 and returns 7.
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream words(line.substr(6));
            long last = 0;
            for (long n; words >> n;) {
                last = n;
            }
            return last;
        }
    }
    return 0;
}

// Forks a child that forks a grandchild and ends at once; the grandchild,
// orphaned, writes its new parent's PID and its own. Returns the first,
// or 0 with `why`.
pid_t probe_adopter(std::string &why, pid_t &orphan)
{
    // answer carries the grandchild's two PIDs back. go holds the grandchild back until the middle
    // process is gone, so that getppid names the adopter and not the middle process.
    int answer[2], go[2];
    if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            close(go[1]); // so that the read below ends when the recorder closes its own
            char byte;
            (void)read(go[0], &byte, 1); // the middle process has ended and been reaped
            // The adopter first, the orphan second, sent as one block so that the reader can tell
            // a whole answer from a short one.
            const pid_t told[2] = {getppid(), getpid()};
            (void)write(answer[1], told, sizeof told);
            _exit(0);
        }
        // The middle process ends at once, which orphans the grandchild.
        _exit(0);
    }
    close(answer[1]);
    close(go[0]);
    pid_t adopter = 0;
    pid_t told[2] = {0, 0};
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
    } else {
        // Retried only on EINTR; once waitpid returns, the middle process has exited, so the
        // grandchild already has its new parent.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(go[1]); // the grandchild goes on: it has been orphaned already
        go[1] = -1;
        // Blocks until the grandchild writes or every write end is closed (the recorder's own was
        // closed above); a short read leaves adopter 0 and sets why.
        if (read(answer[0], told, sizeof told) == sizeof told) {
            adopter = told[0];
            orphan = told[1];
        } else {
            why = "the probe process did not answer";
        }
    }
    // go[1] is still open here only when fork failed.
    if (go[1] >= 0) {
        close(go[1]);
    }
    close(answer[0]);
    return adopter;
}

} // namespace

// "re" opens the file close-on-exec. Only the first whole number is read: a file holding
// "950000\n" gives 950000, and text with no leading number sets why.
Reading read_number(const char *path)
{
    Reading r;
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        r.why = std::string(path) + ": " + std::strerror(errno);
        return r;
    }
    long value = 0;
    if (std::fscanf(f, "%ld", &value) == 1) {
        r.value = value;
    } else {
        r.why = std::string(path) + ": no number in it";
    }
    std::fclose(f);
    return r;
}

Adopter orphan_adopter()
{
    Adopter a;
    pid_t orphan = 0;
    a.pid = probe_adopter(a.why, orphan);
    if (a.pid == 0) {
        return a;
    }
    a.name = first_line("/proc/" + std::to_string(a.pid) + "/comm");
    // When the recorder is the adopter, the orphan became its own child and would stay a zombie
    // unless it is reaped here.
    if (a.pid == getpid()) {
        // The probe's orphan is this process's to reap.
        while (waitpid(orphan, nullptr, 0) < 0 && errno == EINTR) {
        }
        a.how = "the recorder itself, a child subreaper";
    } else if (innermost_pid(a.pid) == 1) {
        a.how = "the init of the PID namespace: no subreaper above the recorder";
    } else {
        a.how = "the nearest child subreaper above the recorder";
    }
    return a;
}

// Each bound is -1 when the policy is refused, as Range keeps it.
Range priority_range(int policy)
{
    return {sched_get_priority_min(policy), sched_get_priority_max(policy)};
}

namespace
{

// The file a command word runs: the word itself when it holds a slash,
// else the first executable of that name in PATH.
std::string program_file(const std::string &word)
{
    // A word with a slash, relative or absolute, is used as it stands, with no PATH search.
    if (word.find('/') != std::string::npos) {
        return word;
    }
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty PATH entry stands for the current folder, so "/bin::/usr/bin" looks in "."
        // second.
        const std::string file = (folder.empty() ? "." : folder) + "/" + word;
        if (access(file.c_str(), X_OK) == 0) {
            return file;
        }
    }
    // Returned when no folder holds an executable of that name; with PATH unset, no folder is
    // searched at all.
    return "";
}

std::string base_name(const std::string &word)
{
    const auto slash = word.rfind('/');
    // "./build/greet" gives "greet"; a word without a slash stays whole.
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

std::string real_path(const std::string &path)
{
    char real[PATH_MAX];
    // Resolves symbolic links, "." and ".."; when that fails, for example for a missing file, the
    // path is returned unchanged.
    return realpath(path.c_str(), real) != nullptr ? real : path;
}

// The bytes of a file, or why not: read whole, in large reads (a shared
// object of a few megabytes, for each one a process mapped).
std::optional<std::string> contents(const std::string &path, std::string &why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return std::nullopt;
    }
    // Sized from st_size, with negative sizes taken as 0; a file that reports size 0 gives an
    // empty string without being read.
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // n of 0 is end of file before the stated size, and n below 0 another error; either way
        // the bytes read so far are kept.
        if (n <= 0) {
            break; // shorter than it said: what was read
        }
        got += static_cast<std::size_t>(n);
    }
    // Saved because close may change errno.
    const int error = errno;
    close(fd);
    // Only a read that got nothing from a file that claimed bytes is a failure; a partial read
    // returns the shorter bytes.
    if (got == 0 && !bytes.empty()) {
        why = path + ": " + std::strerror(error);
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

// A piece of the ELF image, checked against its size; nullptr when out of it.
template <typename T> const T *at(const std::string &image, std::uint64_t offset)
{
    // Written as two comparisons so that offset plus the size cannot overflow; a 64-byte image,
    // offset 60 and an 8-byte T give 4 < 8, so nullptr.
    if (offset > image.size() || image.size() - offset < sizeof(T)) {
        return nullptr;
    }
    return reinterpret_cast<const T *>(image.data() + offset);
}

// A NUL-terminated string at `offset`, or nothing.
std::optional<std::string> text_at(const std::string &image, std::uint64_t offset)
{
    if (offset >= image.size()) {
        return std::nullopt;
    }
    // The string ends at the first NUL; one that runs to the image's end without a NUL gives
    // nothing.
    const auto end = image.find('\0', offset);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return image.substr(offset, end - offset);
}

// The file offset of a virtual address, through the loaded segments.
std::optional<std::uint64_t> file_offset(const std::vector<ElfW(Phdr)> &segments,
                                         std::uint64_t address)
{
    for (const auto &p : segments) {
        // Only the file part of a PT_LOAD segment counts, so an address beyond p_filesz has no
        // offset. With p_vaddr 0x1000, p_offset 0x800 and address 0x1234, the offset is 0xa34.
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
            return p.p_offset + (address - p.p_vaddr);
        }
    }
    return std::nullopt;
}

// The needed objects named in the dynamic section.
void read_dynamic(const std::string &image, const std::vector<ElfW(Phdr)> &segments,
                  const ElfW(Phdr) & dynamic, Linking &l)
{
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> strtab;
    // Steps entry by entry while a whole one fits in the segment's file size, and stops at DT_NULL
    // or the end of the image.
    for (std::uint64_t k = 0; k + sizeof(ElfW(Dyn)) <= dynamic.p_filesz; k += sizeof(ElfW(Dyn))) {
        const auto *d = at<ElfW(Dyn)>(image, dynamic.p_offset + k);
        if (d == nullptr || d->d_tag == DT_NULL) {
            break;
        }
        if (d->d_tag == DT_NEEDED) {
            // Kept as string-table offsets and resolved after the loop, since DT_STRTAB may come
            // after the DT_NEEDED entries.
            needed.push_back(d->d_un.d_val);
        } else if (d->d_tag == DT_STRTAB) {
            strtab = file_offset(segments, d->d_un.d_ptr);
        }
    }
    // Without a DT_STRTAB, the first name fails. A name that cannot be read stops the list there,
    // keeping the names before it and setting why.
    for (std::uint64_t name : needed) {
        const auto text = strtab ? text_at(image, *strtab + name) : std::nullopt;
        if (!text) {
            l.why = "a needed object's name lies outside the file";
            return;
        }
        l.needed.push_back(*text);
    }
}

} // namespace

// Only the first word whose base name equals the lesson counts. With {"env","./greet","Ann"} and
// "greet", program is "./greet" and arguments are {"Ann"}; program is "" when a bare name is on no
// PATH folder, though found is true.
Command lesson_command(const std::string &lesson, const std::vector<std::string> &words)
{
    Command c;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (base_name(words[k]) == lesson) {
            c.found = true;
            c.program = program_file(words[k]);
            c.arguments.assign(words.begin() + static_cast<long>(k) + 1, words.end());
            break;
        }
    }
    return c;
}

Linking linking(const std::string &path)
{
    Linking l;
    const auto image = contents(path, l.why);
    if (!image) {
        return l;
    }
    const auto *header = at<ElfW(Ehdr)>(*image, 0);
    // Checks the magic, the word size of this build (64 or 32 bits) and the program-header entry
    // size, so that each header copied below is a whole entry.
    if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != (sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header->e_phentsize != sizeof(ElfW(Phdr))) {
        l.why = path + ": not an ELF file of this machine's kind";
        return l;
    }
    std::vector<ElfW(Phdr)> segments;
    for (unsigned k = 0; k < header->e_phnum; ++k) {
        const auto *p = at<ElfW(Phdr)>(*image, header->e_phoff + k * sizeof(ElfW(Phdr)));
        if (p == nullptr) {
            l.why = path + ": its program headers lie outside the file";
            return l;
        }
        segments.push_back(*p);
    }
    for (const auto &p : segments) {
        if (p.p_type == PT_INTERP) {
            // An interpreter string without a NUL in the image gives "".
            l.interpreter = text_at(*image, p.p_offset).value_or("");
        } else if (p.p_type == PT_DYNAMIC) {
            read_dynamic(*image, segments, p, l);
        }
    }
    // Set only after the whole parse succeeded; the early returns leave both file names "".
    l.program_file = real_path(path);
    l.interpreter_file = l.interpreter.empty() ? "" : real_path(l.interpreter);
    return l;
}

bool reads_mappings(const std::string &lesson)
{
    return lesson == "greet" || lesson == "greetstatic";
}

// Tried in a child so that the recorder's own policy never changes. The child's exit code carries
// the errno's low byte, so EPERM exits 1; a fork failure returns its errno, and a child that did
// not exit normally gives ECHILD.
int realtime_refusal(int priority)
{
    const pid_t child = fork();
    if (child == -1) {
        return errno;
    }
    if (child == 0) {
        const sched_param param{.sched_priority = priority};
        _exit(sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : (errno & 0xff));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return ECHILD;
    }
    return WEXITSTATUS(status);
}

namespace
{

// The file each build of the record-file lesson writes.
std::string written_by(const std::string &lesson)
{
    // "" for lessons that write no file, which makes gather and read_left skip the file.
    if (lesson == "gradebook") {
        return "fichnotes.txt";
    }
    if (lesson == "gradebook-abs-lower") {
        return "/home/quorvel/programmation/c/fichnotes";
    }
    if (lesson == "gradebook-abs-upper") {
        return "/home/quorvel/programmation/C/fichnotes";
    }
    return "";
}

// "." and ".." are listed as readdir gives them, and the defaulted comparison of Entry sorts by
// inode number first, then by name.
std::optional<std::vector<Entry>> entries_of(const std::string &folder, std::string &why)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        why = folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    while (const dirent *e = readdir(dir)) {
        entries.push_back({e->d_ino, e->d_name});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

// needed_by gets one list per mapped file, a file already there keeping its list; a file that is
// not ELF gets an empty list.
void read_left(const std::string &lesson, Facts &f, const std::vector<std::string> &mapped)
{
    for (const auto &file : mapped) {
        if (f.left.needed_by.count(file) == 0) {
            f.left.needed_by[file] = linking(file).needed;
        }
    }
    // A working folder whose path does not fit the buffer makes getcwd fail, and the reason goes
    // to folder_why.
    if (lesson == "dirlist") {
        char folder[4096];
        if (getcwd(folder, sizeof folder) == nullptr) {
            f.left.folder_why = std::string("getcwd: ") + std::strerror(errno);
            return;
        }
        f.left.folder = folder;
        f.left.entries = entries_of(folder, f.left.folder_why);
    }
    // A relative file name is read against the recorder's current folder.
    if (!f.file.empty()) {
        f.left.file = contents(f.file, f.left.file_why);
    }
}

// The page size and the three priority ranges are read for every lesson; everything else only for
// the lessons named below.
Facts gather(const std::string &lesson, const std::vector<std::string> &command)
{
    Facts f;
    f.command = lesson_command(lesson, command);
    if (lesson == "greet" || lesson == "greetstatic") {
        // When the word was found but matched no file, linking of "" fails and its why is replaced
        // just below.
        f.linking = f.command.found ? linking(f.command.program) : Linking{};
        if (!f.command.found || f.command.program.empty()) {
            f.linking.why = "the recorded command does not run " + lesson + " by that name";
        }
    }
    if (lesson == "policyswitch") {
        f.realtime = realtime_refusal(10); // the priority its child asks for
    }
    f.file = written_by(lesson);
    // file_size_before stays empty when stat fails, such as when the file does not exist yet,
    // which keeps "absent" apart from a size of 0.
    if (struct stat st{}; !f.file.empty() && stat(f.file.c_str(), &st) == 0) {
        f.file_size_before = st.st_size;
    }
    if (lesson == "fifohog") {
        f.rt_runtime_us = read_number("/proc/sys/kernel/sched_rt_runtime_us");
        f.rt_period_us = read_number("/proc/sys/kernel/sched_rt_period_us");
    }
    if (lesson == "orphanwatch" || lesson == "defunctwatch") {
        f.adopter = orphan_adopter();
    }
    f.page_size = sysconf(_SC_PAGESIZE);
    f.fifo = priority_range(SCHED_FIFO);
    f.rr = priority_range(SCHED_RR);
    f.other = priority_range(SCHED_OTHER);
    return f;
}

} // namespace machine
