// Outputs proctimeline cannot write. A file that cannot be made (its folder
// missing, not a folder, or not writable) is refused before the command is
// started. A write that fails once the recording is over (a full disk,
// /dev/full) is reported naming the file, the command having run as usual,
// and the status is 1 in place of the command's 0; the other outputs are
// still written. The same holds for the text timeline on standard error and
// the usage text of --help on standard output.
#include "recording.h"
#include "runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string recorder = runner::program("proctimeline");

// One output file of the recorder: its option, the name a test gives it,
// and how it begins and ends when written in full.
struct Output {
    const char *option;
    const char *name;
    std::string begins, ends;
};

const Output outputs[] = {
    {"-o", "picture.svg", "<?xml", "</svg>\n"},
    {"-c", "samples.csv", recording::csv_header + "\n", "\n"},
    {"--trace", "trace.json", "{\"traceEvents\":[", "}}\n"},
};

// A command that leaves a mark when it starts, and prints a line.
std::vector<std::string> marking(const std::string &marker)
{
    return {"/bin/sh", "-c", "echo started > '" + marker + "'; echo printed"};
}

runner::Options recorder_run(std::vector<std::string> args, const std::vector<std::string> &command)
{
    runner::Options o;
    o.argv = {recorder};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (!command.empty()) {
        o.argv.push_back("--");
        o.argv.insert(o.argv.end(), command.begin(), command.end());
    }
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// Why /dev/full cannot stand for a full disk here, if it cannot.
std::optional<std::string> lacks_full_device()
{
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string("/dev/full cannot be opened: ") + std::strerror(errno);
    }
    const bool full = write(fd, "x", 1) < 0 && errno == ENOSPC;
    close(fd);
    if (!full) {
        return std::string("/dev/full does not refuse writes with ENOSPC");
    }
    return std::nullopt;
}

// A folder of mode 0500 in `box`: it can be entered, but no file made in it.
// A test process that makes one there all the same (root's
// CAP_DAC_OVERRIDE) runs the recorder under a uid of its own, the owner of
// `box` and of the folder, in `as`; without a uid switch, the reason.
std::optional<std::string> locked_folder(const runner::TempDir &dir, const std::string &box,
                                         const std::string &locked, std::optional<uid_t> &as)
{
    fs::create_directory(box);
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    const std::string probe = locked + "/probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    close(fd);
    unlink(probe.c_str());
    if (const auto why = runner::lacks_uid_switch()) {
        return "a folder of mode 0500 is writable here and " + *why;
    }
    as = runner::spare_uid();
    const auto gid = static_cast<gid_t>(*as);
    if (chown(box.c_str(), *as, gid) != 0 || chown(locked.c_str(), *as, gid) != 0 ||
        chmod(dir.path().c_str(), 0711) != 0) {
        return std::string("cannot give the folders to uid ") + std::to_string(*as) + ": " +
               std::strerror(errno);
    }
    return std::nullopt;
}

// Each output, in a folder that does not exist, under a file where a folder
// should be, and in a folder that cannot be written: refused with status 1
// and a message naming the file, before the command is started (it leaves
// no mark), and the file is not made.
TEST(ProctimelineOutput, FileThatCannotBeMadeIsRefusedBeforeTheCommandStarts)
{
    runner::TempDir dir;
    const std::string plain = dir / "plain";
    std::ofstream(plain) << "a file, not a folder\n";
    const std::string box = dir / "box", locked = box + "/locked";
    std::optional<uid_t> as;
    const auto no_locked_folder = locked_folder(dir, box, locked, as);
    struct Place {
        std::string folder;
        const char *reason;
        bool locked;
    };
    const Place places[] = {{dir / "missing", "No such file or directory", false},
                            {plain, "Not a directory", false},
                            {locked, "Permission denied", true}};
    const std::string marker = box + "/started";
    for (const Output &output : outputs) {
        for (const Place &place : places) {
            if (place.locked && no_locked_folder) {
                continue;
            }
            const std::string path = place.folder + "/" + output.name;
            auto o = recorder_run({"-q", output.option, path}, marking(marker));
            o.uid = place.locked ? as : std::nullopt;
            const auto r = runner::run(o);
            SCOPED_TRACE(r.command + (o.uid ? " as uid " + std::to_string(*o.uid) : ""));
            ASSERT_EQ(r.setup_error, "") << r.describe();
            EXPECT_TRUE(runner::exited_with(r, 1));
            EXPECT_EQ(r.err, "proctimeline: " + path + ": " + place.reason + "\n") << r.describe();
            EXPECT_EQ(r.out, "") << r.describe();
            EXPECT_FALSE(fs::exists(marker)) << "the command was started";
            EXPECT_FALSE(fs::exists(path)) << "the file was made";
            fs::remove(marker);
        }
    }
    if (no_locked_folder) {
        GTEST_SKIP() << *no_locked_folder
                     << ": an unwritable folder not tried (a missing one and a file in place of "
                        "a folder were)";
    }
}

// One output that cannot be made, beside the others, each either already
// there with something in it or not there yet: the run is refused before
// the command starts, and leaves every file as it was (none emptied, none
// made).
TEST(ProctimelineOutput, RefusedRunLeavesTheOtherFilesAsTheyWere)
{
    runner::TempDir dir;
    const std::string marker = dir / "started";
    for (const Output &bad : outputs) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(bad.option) + " refused, the others " +
                         (existing ? "there before" : "new"));
            std::vector<std::string> args = {"-q"};
            std::vector<std::string> others;
            for (const Output &output : outputs) {
                const std::string path =
                    &output == &bad ? (dir / "missing") + "/" + output.name : dir / output.name;
                args.insert(args.end(), {output.option, path});
                if (&output != &bad) {
                    others.push_back(path);
                    if (existing) {
                        std::ofstream(path) << "kept\n";
                    }
                }
            }
            const auto r = runner::run(recorder_run(args, marking(marker)));
            EXPECT_TRUE(runner::exited_with(r, 1));
            EXPECT_FALSE(fs::exists(marker)) << "the command was started";
            for (const std::string &path : others) {
                EXPECT_EQ(runner::read_file(path),
                          existing ? std::optional<std::string>("kept\n") : std::nullopt)
                    << path << "\n"
                    << r.describe();
                fs::remove(path);
            }
            fs::remove(marker);
        }
    }
}

// Each output on a full disk: the command runs and prints as usual; after
// the recording, status 1 and a message naming the file and the error; the
// other outputs are written in full. A command that failed keeps its own
// status, with the message all the same.
TEST(ProctimelineOutput, FullDiskIsReportedAfterTheCommandRan)
{
    if (const auto why = lacks_full_device()) {
        GTEST_SKIP() << *why;
    }
    runner::TempDir dir;
    const std::string marker = dir / "started";
    const std::string full = "/dev/full";
    for (const Output &failing : outputs) {
        std::vector<std::string> args = {"-q"};
        for (const Output &output : outputs) {
            args.insert(args.end(),
                        {output.option, &output == &failing ? full : dir / output.name});
        }
        const auto r = runner::run(recorder_run(args, marking(marker)));
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(runner::exited_with(r, 1));
        EXPECT_EQ(r.err, "proctimeline: /dev/full: No space left on device\n") << r.describe();
        EXPECT_EQ(r.out, "printed\n") << r.describe();
        EXPECT_TRUE(fs::exists(marker)) << "the command was not started";
        for (const Output &output : outputs) {
            if (&output != &failing) {
                const std::string text = runner::read_file(dir / output.name).value_or("");
                EXPECT_TRUE(text.starts_with(output.begins) && text.ends_with(output.ends))
                    << output.name << " is not whole: " << text.substr(0, 200);
            }
        }
        fs::remove(marker);
    }
    const auto r = runner::run(recorder_run({"-q", "-o", full}, {"/bin/sh", "-c", "exit 3"}));
    EXPECT_TRUE(runner::exited_with(r, 3));
    EXPECT_EQ(r.err, "proctimeline: /dev/full: No space left on device\n") << r.describe();
}

// The recorder's own text on a full standard stream: the text timeline on
// standard error gives status 1 in place of the command's 0 (its message is
// lost with it; the command's output is not), unless -q leaves it out; the
// usage text of --help on standard output gives status 1 and a message.
TEST(ProctimelineOutput, FullStandardStreamGivesStatusOne)
{
    if (const auto why = lacks_full_device()) {
        GTEST_SKIP() << *why;
    }
    runner::TempDir dir;
    const std::string marker = dir / "started";
    struct Case {
        std::vector<std::string> args;
        bool command; // the marking command follows
        int stream;   // the descriptor that is /dev/full
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{}, true, STDERR_FILENO, 1, "printed\n", ""},
        {{"-q"}, true, STDERR_FILENO, 0, "printed\n", ""},
        {{"--help"},
         false,
         STDOUT_FILENO,
         1,
         "",
         "proctimeline: standard output: No space left on device\n"},
    };
    for (const Case &c : cases) {
        auto o = recorder_run(c.args, c.command ? marking(marker) : std::vector<std::string>{});
        const auto confined = o.pre_exec;
        o.pre_exec = [confined, stream = c.stream] {
            const int fd = open("/dev/full", O_WRONLY);
            (void)dup2(fd, stream); // a failure shows in the status
            (void)close(fd);
            confined();
        };
        const auto r = runner::run(o);
        SCOPED_TRACE(r.command + (c.stream == STDERR_FILENO ? " 2>/dev/full" : " >/dev/full"));
        EXPECT_TRUE(runner::exited_with(r, c.status));
        EXPECT_EQ(r.out, c.out) << r.describe();
        EXPECT_EQ(r.err, c.err) << r.describe();
        EXPECT_EQ(fs::exists(marker), c.command) << "whether the command was started";
        fs::remove(marker);
    }
}

} // namespace
