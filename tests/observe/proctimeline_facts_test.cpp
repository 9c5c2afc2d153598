// proctimeline --theory for the lessons that print facts rather than
// figures: the PIDs reapcode and spawnretry print beside the processes
// recorded, levelof's nice value and policyof's policy beside those the
// looks read, policyswitch's new policy beside what this machine grants,
// gradebook's records beside the file it left, dirlist's entries beside
// its folder, and the greetings' shared objects beside those they mapped.
// Each real lesson agrees; each one made to print (or load) something else,
// through a filter on its output or a changed environment, disagrees.
#include "recording.h"
#include "runner.h"
#include "theory_table.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{

using theory_table::row_named;
using theory_table::table_of;
using theory_table::TableRow;

enum class Expect { agrees, disagrees, unknown };

struct Case {
    const char *name;
    const char *lesson;
    // The command: `script` run by sh with the lesson's path as $0 and
    // `args` after it; empty: the lesson itself with `args`.
    std::string script;
    std::vector<std::string> args;
    const char *row; // the start of the row's name
    Expect expect;
    bool needs_exact = false; // a child or a mapping only the kernel's records show for sure
    std::string input{};
    std::vector<std::string> env{};
    bool drop_rt_privilege = false;
    // Under the lesson's name: a copy of this program (a lesson's name, or
    // a path), run in its place.
    std::string copy_of{};
    std::vector<std::string> recorder_args{};
};

// The typed answers of gradebook and the file its folder holds for dirlist.
const std::string grades = "ann 1\nbob 2\ncy -5\ndee 4\n";

// A filter that puts a 1 before the number after `text` in the lesson's
// standard output, or standard error.
std::string one_before(const std::string &text, bool on_error = false)
{
    const std::string sed = "sed 's/" + text + "/&1/'";
    return on_error ? "\"$0\" \"$@\" 2>&1 >/dev/null | " + sed + " >&2" : "\"$0\" \"$@\" | " + sed;
}

// levelof and policyof ask about a process of the job that lives long
// enough for the looks: the shell that runs them (started at nice 3 for
// levelof: the words of the command then begin with "nice -n 3").
const std::string about_the_shell = "\"$0\" \"$@\" $$";
const std::string then_sleep = "; sleep 0.2";

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"reapcode",
         "reapcode",
         "",
         {},
         "the child's PID, printed by the child",
         Expect::agrees,
         true},
        {"reapcode", "reapcode", "", {}, "the dead child's PID", Expect::agrees, true},
        {"reapcode, the child's PID misprinted",
         "reapcode",
         one_before("^je suis le fils; mon pid est "),
         {},
         "the child's PID, printed by the child",
         Expect::disagrees,
         true},
        {"reapcode, wait's PID misprinted",
         "reapcode",
         one_before("mon fils mort est "),
         {},
         "the dead child's PID",
         Expect::disagrees,
         true},
        {"parentchild",
         "parentchild",
         "",
         {},
         "the child's PID, printed by the parent",
         Expect::agrees,
         true},
        {"parentchild, fork's result misprinted",
         "parentchild",
         one_before("^pid de mon fils, "),
         {},
         "the child's PID, printed by the parent",
         Expect::disagrees,
         true},
        {"reapcode", "reapcode", "", {}, "the child's exit code", Expect::agrees},
        {"reapcode, the exit code misprinted",
         "reapcode",
         one_before("code retour de mon fils est "),
         {},
         "the child's exit code",
         Expect::disagrees},
        {"spawnretry", "spawnretry", "", {}, "the child's PID (Parent line", Expect::agrees, true},
        {"spawnretry",
         "spawnretry",
         "",
         {},
         "the child's parent (Child line)",
         Expect::agrees,
         true},
        {"spawnretry, child= misprinted",
         "spawnretry",
         one_before("child="),
         {},
         "the child's PID (Parent line",
         Expect::disagrees,
         true},
        {"spawnretry, the child's PPID misprinted",
         "spawnretry",
         one_before("^Child:.*PPID="),
         {},
         "the child's parent (Child line)",
         Expect::disagrees,
         true},
        {"levelof",
         "levelof",
         about_the_shell + then_sleep,
         {"p"},
         "the nice value of process",
         Expect::agrees},
        {"levelof, its nice value misprinted",
         "levelof",
         "{ " + about_the_shell + " 2>&1 >/dev/null | sed 's/ : /&1/' >&2; }" + then_sleep,
         {"p"},
         "the nice value of process",
         Expect::disagrees},
        {"levelof of a user", "levelof", "", {"u", "0"}, "the nice value printed", Expect::unknown},
        {"policyof",
         "policyof",
         about_the_shell + then_sleep,
         {},
         "the policy of PID",
         Expect::agrees},
        {"policyof",
         "policyof",
         about_the_shell + then_sleep,
         {},
         "the policy of the word",
         Expect::agrees},
        {"policyof, the policy misnamed",
         "policyof",
         about_the_shell + " | sed 's/[0-9] : OTHER/& (or FIFO)/'" + then_sleep,
         {},
         "the policy of PID",
         Expect::disagrees},
        {"policyswitch",
         "policyswitch",
         "",
         {},
         "the child's policy after its request",
         Expect::agrees},
        {"policyswitch", "policyswitch", "", {}, "its refusal", Expect::agrees},
        {"policyswitch, refused",
         "policyswitch",
         "",
         {},
         "the child's policy after its request",
         Expect::agrees,
         false,
         "",
         {},
         true},
        {"policyswitch, refused",
         "policyswitch",
         "",
         {},
         "its refusal",
         Expect::agrees,
         false,
         "",
         {},
         true},
        {"policyswitch, the new policy misprinted",
         "policyswitch",
         "\"$0\" | sed 's/\\(nouvelle.* \\)SCHED_.*/\\1SCHED_RR/'",
         {},
         "the child's policy after its request",
         Expect::disagrees},
        {"gradebook", "gradebook", "", {}, "record 3 read back", Expect::agrees, false, grades},
        {"gradebook",
         "gradebook",
         "",
         {},
         "the size of fichnotes.txt",
         Expect::agrees,
         false,
         grades},
        {"gradebook",
         "gradebook",
         "",
         {},
         "the position after its seek",
         Expect::agrees,
         false,
         grades},
        {"gradebook, a record misprinted",
         "gradebook",
         one_before("sont cy, "),
         {},
         "record 3 read back",
         Expect::disagrees,
         false,
         grades},
        {"gradebook, the position misprinted",
         "gradebook",
         one_before("position est "),
         {},
         "the position after its seek",
         Expect::disagrees,
         false,
         grades},
        {"dirlist", "dirlist", "", {}, "its entries", Expect::agrees},
        {"dirlist", "dirlist", "", {}, "its working folder", Expect::agrees},
        {"dirlist, an inode misprinted",
         "dirlist",
         "\"$0\" | sed 's/est \\(-*[0-9]*\\)  et le nom de fichier correspondant est afile$/est "
         "1\\1  et le nom de fichier correspondant est afile/'",
         {},
         "its entries",
         Expect::disagrees},
        {"dirlist, the folder misprinted",
         "dirlist",
         one_before("courant est "),
         {},
         "its working folder",
         Expect::disagrees},
        {"greet", "greet", "", {}, "how it is linked", Expect::agrees},
        {"greet", "greet", "", {}, "the shared objects it needs", Expect::agrees, true},
        {"greet", "greet", "", {}, "its program interpreter", Expect::agrees, true},
        {"greet, another library preloaded",
         "greet",
         "",
         {},
         "the shared objects it needs",
         Expect::disagrees,
         true,
         "",
         {"LD_PRELOAD=libm.so.6"}},
        {"greetstatic", "greetstatic", "", {}, "how it is linked", Expect::agrees},
        {"greetstatic", "greetstatic", "", {}, "the shared objects it needs", Expect::agrees, true},
        {"greetstatic, built dynamic",
         "greetstatic",
         "",
         {},
         "how it is linked",
         Expect::disagrees,
         false,
         "",
         {},
         false,
         "greet"},
        // A dynamic program that lives long enough for a look at its maps.
        {"a sleep as greet, looked at",
         "greet",
         "",
         {"0.3"},
         "the shared objects it needs",
         Expect::agrees,
         false,
         "",
         {},
         false,
         "/bin/sleep",
         {"--sampled"}},
        {"a sleep as greet, another library preloaded, looked at",
         "greet",
         "",
         {"0.3"},
         "the shared objects it needs",
         Expect::disagrees,
         false,
         "",
         {"LD_PRELOAD=libm.so.6"},
         false,
         "/bin/sleep",
         {"--sampled"}},
    };
    return all;
}

// The recorder over one case, in a folder of its own (gradebook writes
// there, dirlist lists it: one file, "afile").
runner::Options options_of(const Case &c, const std::string &folder)
{
    std::ofstream(folder + "/afile") << "a\n";
    std::string lesson = runner::program(c.lesson);
    if (!c.copy_of.empty()) {
        lesson = folder + "/" + c.lesson;
        std::filesystem::copy_file(
            c.copy_of.front() == '/' ? c.copy_of : runner::program(c.copy_of), lesson);
    }
    runner::Options o;
    o.argv = {runner::program("proctimeline")};
    o.argv.insert(o.argv.end(), c.recorder_args.begin(), c.recorder_args.end());
    o.argv.insert(o.argv.end(), {"--theory", c.lesson, "--"});
    if (c.lesson == std::string("levelof") && !c.script.empty()) {
        o.argv.insert(o.argv.end(), {"nice", "-n", "3"});
    }
    if (!c.script.empty()) {
        o.argv.insert(o.argv.end(), {"/bin/sh", "-c", c.script});
    }
    o.argv.push_back(lesson);
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.input = c.input;
    o.cwd = folder;
    o.env = c.env;
#ifdef SUITE_SANITIZE
    // No leak checker forked at the lessons' exit (a process they do not have).
    o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    o.drop_rt_privilege = c.drop_rt_privilege;
    o.timeout = 20s;
    recording::confine_recorder(o, recording::recorder_cpus());
    return o;
}

// Built with the sanitizers, greet needs their runtimes too, and they must
// come first among the objects of every sanitized program (the recorder's
// too): greet's linking is not what the lesson shows, and nothing may be
// preloaded.
bool changed_by_sanitizers(const Case &c)
{
#ifdef SUITE_SANITIZE
    return !c.env.empty() || (c.lesson == std::string("greet") && c.copy_of.empty() &&
                              std::string(c.row).rfind("how it is linked", 0) == 0);
#else
    (void)c;
    return false;
#endif
}

const char *word(Expect e)
{
    return e == Expect::agrees ? "agrees" : e == Expect::disagrees ? "DISAGREES" : "unknown here";
}

TEST(ProctimelineFacts, EachPrintedFactBesideTheRunAndBrokenOnesDisagree)
{
    const auto &all = cases();
    std::vector<runner::TempDir> folders(all.size());
    std::vector<runner::Options> runs;
    for (std::size_t k = 0; k < all.size(); ++k) {
        runs.push_back(options_of(all[k], folders[k].path()));
    }
    const auto results = runner::run_all(runs);
    std::vector<std::string> skipped;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Case &c = all[k];
        const auto &result = results[k];
        SCOPED_TRACE(std::string(c.name) + ": " + c.row);
        if (changed_by_sanitizers(c)) {
            skipped.push_back(std::string(c.name) + " (built with the sanitizers)");
            continue;
        }
        if (!result.setup_error.empty()) {
            skipped.push_back(std::string(c.name) + " (" + result.setup_error + ")");
            continue;
        }
        ASSERT_TRUE(runner::exited_with(result, 0)) << result.describe();
        if (c.needs_exact &&
            result.err.find("exact switches need perf events") != std::string::npos) {
            skipped.push_back(std::string(c.name) + " (perf events refused)");
            continue;
        }
        const auto rows = table_of(result.err, c.lesson);
        const TableRow *row = row_named(rows, c.row);
        ASSERT_NE(row, nullptr) << result.err;
        const bool as_expected = c.expect == Expect::agrees ? row->agrees()
                                 : c.expect == Expect::disagrees
                                     ? row->disagrees()
                                     : row->field("theory ") == "unknown here";
        EXPECT_TRUE(as_expected) << "expected " << word(c.expect) << ": " << row->what << "\n"
                                 << row->values << "\nwhy: " << row->why << "\n"
                                 << result.err;
        EXPECT_EQ(row->values.find("not printed"), std::string::npos) << row->values;
    }
    // The cases this machine cannot show are said; the others stand.
    std::string list;
    for (const auto &s : skipped) {
        list += "\n  " + s;
    }
    if (skipped.size() == all.size()) {
        GTEST_SKIP() << "not checked here:" << list;
    }
    if (!skipped.empty()) {
        std::cout << "[   NOTE   ] not checked here:" << list << "\n";
    }
}

} // namespace
