/*
 * Compares what a lesson printed with what the recording and the machine's facts show, giving one
 * Row per claim. checked picks a checker by the lesson's name. Each checker finds the lesson's
 * lines in the recording by their opening text (number_after, arrival), finds its processes by
 * name or PID (root_of, process, first_child), and reads how the looks saw them (last_look) or
 * what the kernel's records show (loaded). Each claim becomes a Row from words, whose verdict gets
 * a reason when it disagrees, or from unknown when the recording cannot decide. The functions only
 * read the Timeline and the Facts passed in, and share no state.
 */
#include "checks.h"

#include "output.h"
#include "theory_rows.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace theory
{
namespace
{

using namespace rows;
using timeline::OutputLine;
using timeline::Process;
using timeline::Timeline;

// Which of the lesson's streams a line may have come by: a terminal
// carries both.
enum class From { out, err };

// A line recorded from a terminal counts as coming by either stream, so a lesson run on a terminal
// is still checked.
bool came_by(const OutputLine &line, From from)
{
    return line.stream == output::terminal ||
           line.stream == (from == From::out ? output::out : output::err);
}

// Why a line is missing from the recording.
std::string no_line(const Timeline &recording, const std::string &line)
{
    // With no lines at all, the reason points at capture rather than at the lesson, so an empty
    // recording is not read as a lesson that printed the wrong thing.
    if (recording.line_total() == 0) {
        return "the recording holds none of the lesson's output (not captured: processes "
               "attached to, or nothing printed)";
    }
    return "the recording has no line \"" + line + "...\"";
}

// The whole number after `marker` (right after `prefix` when empty) in
// the first line starting with `prefix`; nothing when there is none.
std::optional<long> number_after(const Timeline &recording, const std::string &prefix,
                                 const std::string &marker = "", From from = From::out)
{
    for (const auto &line : recording.lines()) {
        // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at offset 0.
        if (!came_by(line, from) || line.bytes.rfind(prefix, 0) != 0) {
            continue;
        }
        // Only the first line with the prefix decides. If the marker is missing from it, the
        // result is nothing, even if a later line has it. Example: prefix "Parent: " and marker
        // "PPID=" on "Parent: PID=10 PPID=1" give at = 15, and strtol reads 1.
        const auto at = marker.empty() ? prefix.size() : line.bytes.find(marker, prefix.size());
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const char *start = line.bytes.c_str() + at + marker.size();
        char *end = nullptr;
        const long n = std::strtol(start, &end, 10);
        // strtol skips leading spaces and takes a sign. If no digit follows, end stays at start
        // and the result is nothing, not 0.
        return end != start ? std::optional<long>(n) : std::nullopt;
    }
    return std::nullopt;
}

// The last look at or before `until` that saw it alive running the program
// named as it was named last (not the one it ran before an exec): its nice
// value and policy as they were then. With `after`, the first such look
// after `until` instead. Nothing when no look saw it so.
const facts::Process *last_look(const Timeline &recording, const Process &p,
                                double until = HUGE_VAL, bool after = false)
{
    const facts::Process *found = nullptr;
    // Keeps the last match in p.samples order, or with `after` returns the first one past `until`.
    for (std::size_t index : p.samples) {
        const auto &s = recording.samples()[index];
        // Skips looks taken from the kernel's records, looks at a zombie, and looks while it ran
        // another command, such as before its exec. fact.command is a character buffer, compared
        // here as a C string.
        if (s.from_records || s.fact.state == 'Z' || p.command != s.fact.command.data()) {
            continue;
        }
        if (after && s.t > until) {
            return &s.fact;
        }
        if (!after && s.t <= until) {
            found = &s.fact;
        }
    }
    return found;
}

// When the first line starting with `prefix` arrived, by `from`.
std::optional<double> arrival(const Timeline &recording, const std::string &prefix, From from)
{
    // Uses the same rule as number_after, the first line by `from` starting with `prefix`. So
    // wherever number_after found a number, this finds that same line's time.
    for (const auto &line : recording.lines()) {
        if (came_by(line, from) && line.bytes.rfind(prefix, 0) == 0) {
            return line.t;
        }
    }
    return std::nullopt;
}

const Process *process(const Timeline &recording, long pid)
{
    for (const auto &p : recording.processes()) {
        if (p.pid == pid) {
            return &p;
        }
    }
    return nullptr;
}

Row not_seen(const std::string &lesson)
{
    // The expected value is the lesson's name, and the run value is "not seen".
    return unknown("the lesson's processes", lesson, "not seen",
                   "the recording shows no process named " + lesson);
}

// The reason given when a lesson printed a child's PID but the recording holds no child to compare
// it with.
const std::string child_unseen =
    "the child was not recorded: it lived less than one interval between two looks (--exact "
    "records every fork where perf events are allowed)";

// A PID the lesson printed beside the one recorded (`recorded` 0: not
// seen, for the reason `unseen`).
struct Said {
    const char *what, *prefix, *marker;
    // The PID the recording holds for this claim; 0 or less means none.
    pid_t recorded;
};

Row pid_row(const Timeline &recording, const Said &s, const std::string &unseen)
{
    const auto printed = number_after(recording, s.prefix, s.marker);
    // Without a recorded PID, the expected value reads "unknown here" instead of a number.
    const std::string theory = s.recorded > 0 ? std::to_string(s.recorded) : "unknown here";
    // A missing line is reported first, so a lesson that printed nothing gets the capture reason,
    // not child_unseen.
    if (!printed) {
        return unknown(s.what, theory, "not printed", no_line(recording, s.prefix));
    }
    if (s.recorded <= 0) {
        return unknown(s.what, theory, std::to_string(*printed), unseen);
    }
    Row r = words(s.what, theory, std::to_string(*printed));
    // The reason is set only on disagreement, and left empty when the values agree.
    r.why = r.verdict == Verdict::disagrees ? "the lesson printed another process's PID" : "";
    return r;
}

// The first child of the lesson's first process, or nullptr.
const Process *first_child(const Timeline &recording, const Process &parent)
{
    const auto children = children_of(recording, parent);
    // Takes whichever child children_of lists first.
    return children.empty() ? nullptr : children.front();
}

pid_t pid_of(const Process *p)
{
    // 0 stands for "no child seen". pid_row turns that into an unknown row with child_unseen as
    // its reason.
    return p != nullptr ? p->pid : 0;
}

// Parent and child each print their PID and the other's (parentchild,
// reapcode); reapcode's parent, after its wait, also the PID wait returned
// and the child's exit code.
std::vector<Row> identities(const Timeline &recording, const std::string &lesson)
{
    const Process *parent = root_of(recording, lesson);
    if (parent == nullptr) {
        return {not_seen(lesson)};
    }
    // Each Said entry has an empty marker, so the number is read right after the French prefix.
    const pid_t child = pid_of(first_child(recording, *parent));
    const Said said[] = {
        {"the child's PID, printed by the child", "je suis le fils; mon pid est ", "", child},
        {"the child's parent, printed by the child", "pid de mon p\xc3\xa8re, ", "", parent->pid},
        {"the parent's PID, printed by the parent", "je suis le p\xc3\xa8re; mon pid est ", "",
         parent->pid},
        {"the child's PID, printed by the parent (fork's result)", "pid de mon fils, ", "", child},
        {"the dead child's PID (wait's result)",
         "je suis le p\xc3\xa8re; le pid de mon fils mort est ", "", child},
    };
    std::vector<Row> rows;
    for (const Said &s : said) {
        rows.push_back(pid_row(recording, s, child_unseen));
    }
    // Both lessons get the first four rows. The fifth, wait's result, is kept only for reapcode.
    if (lesson != "reapcode") {
        rows.pop_back(); // parentchild waits without printing what wait returned
        return rows;
    }
    const std::string code = "je suis le p\xc3\xa8re; le code retour de mon fils est ";
    const auto printed = number_after(recording, code);
    const std::string what = "the child's exit code (it calls exit(0))";
    if (!printed) {
        // With no exit-code line, the row is unknown and its reason adds that the parent prints
        // the code only for a child that exited.
        rows.push_back(unknown(what, "0", "not printed",
                               no_line(recording, code) +
                                   ": the parent prints it only for a child that exited, not for "
                                   "one a signal ended"));
    } else {
        rows.push_back(words(what, "0", std::to_string(*printed)));
        // As in pid_row, the reason is only set when words found the values differ.
        rows.back().why =
            rows.back().verdict == Verdict::disagrees ? "the parent read another status" : "";
    }
    return rows;
}

// Each process prints its own PID and its parent's; the parent, its child's.
std::vector<Row> spawnretry(const Timeline &recording)
{
    const Process *parent = root_of(recording, "spawnretry");
    if (parent == nullptr) {
        return {not_seen("spawnretry")};
    }
    const pid_t child = pid_of(first_child(recording, *parent));
    // The Parent line holds three values, so one prefix is paired with three markers. number_after
    // finds each marker after the prefix. Example: "Parent: PID=10 PPID=1 child=11" gives 10, 1
    // and 11. The Child line's prefix has two spaces after the colon.
    const Said said[] = {
        {"the parent's PID (Parent line)", "Parent: ", "PID=", parent->pid},
        {"the parent's parent (Parent line)", "Parent: ", "PPID=", parent->first_parent},
        {"the child's PID (Parent line, fork's result)", "Parent: ", "child=", child},
        {"the child's PID (Child line)", "Child:  ", "PID=", child},
        {"the child's parent (Child line)", "Child:  ", "PPID=", parent->pid},
    };
    std::vector<Row> rows;
    for (const Said &s : said) {
        rows.push_back(pid_row(recording, s, child_unseen));
    }
    return rows;
}

// The id levelof asked about: its second argument, or where it was given
// none the command line could show (a shell's $!), the one it printed.
std::optional<int> asked_id(const Timeline &recording, const std::vector<std::string> &args)
{
    // end receives the count of bytes sscanf consumed, through %n.
    int id = 0, nice = 0, end = 0;
    if (args.size() >= 2) {
        // With a second argument, only it is used: a non-number there gives nothing, and the
        // printed lines are not searched.
        return std::sscanf(args[1].c_str(), "%d", &id) == 1 ? std::optional<int>(id) : std::nullopt;
    }
    for (const auto &line : recording.lines()) {
        // %n is not counted in sscanf's result, so a match is exactly 2. end equal to the line's
        // size means the whole line was "ID : NICE" with nothing after it. Example: "1234 : 5"
        // gives end 8, which equals the size.
        if (came_by(line, From::err) &&
            std::sscanf(line.bytes.c_str(), "%d : %d%n", &id, &nice, &end) == 2 &&
            static_cast<std::size_t>(end) == line.bytes.size()) {
            return id;
        }
    }
    return std::nullopt;
}

// "ID : NICE" on standard error, beside the nice value recorded of the
// process asked about (`levelof p ID`; 0 is levelof itself).
std::vector<Row> levelof(const Timeline &recording, const machine::Facts &facts)
{
    const auto &args = facts.command.arguments;
    // An unrecorded command, or an empty first argument (the class), gives nothing without reading
    // any line, because args[0][0] is read below.
    const auto id = facts.command.found && !args.empty() && !args[0].empty()
                        ? asked_id(recording, args)
                        : std::nullopt;
    if (!id) {
        return {unknown("the nice value printed", "unknown here", "not compared",
                        "the recorded command does not show levelof's class and id")};
    }
    const std::string what = "the nice value of process " + std::to_string(*id) +
                             (*id == 0 ? " (levelof itself)" : "") + ", printed on standard error";
    const std::string said = std::to_string(*id) + " : ";
    const auto printed = number_after(recording, said, "", From::err);
    const std::string run = printed ? std::to_string(*printed) : "not printed";
    // Only a class starting with p or P, in either case, names a single process. Any other class
    // still reports what was printed, but with an unknown verdict.
    if (std::toupper(static_cast<unsigned char>(args[0][0])) != 'P') {
        return {unknown("the nice value printed", "unknown here", run,
                        "a process group's or a user's: the recording shows processes one by "
                        "one")};
    }
    // Id 0 is levelof itself, found by its name; any other id is looked up by PID among the
    // recorded processes.
    const Process *asked = *id == 0 ? root_of(recording, "levelof") : process(recording, *id);
    const facts::Process *seen = asked != nullptr ? last_look(recording, *asked) : nullptr;
    if (seen == nullptr) {
        return {unknown(what, "unknown here", run,
                        asked == nullptr ? "the recording does not hold that process: the "
                                           "recorder watches the lesson's own"
                                         : "no look saw it alive: it lived less than one "
                                           "interval (-i 1 looks more often)")};
    }
    // The recorded nice value is the expected value, but with no printed line the verdict stays
    // unknown.
    if (!printed) {
        return {unknown(what, std::to_string(seen->nice), run, no_line(recording, said))};
    }
    // Its nice value when levelof asked: as the last look before the line
    // arrived saw it, or the first look after (a change in between).
    const double t = *arrival(recording, said, From::err);
    const facts::Process *before = last_look(recording, *asked, t);
    const facts::Process *next = last_look(recording, *asked, t, true);
    // Never null: seen shows a matching look exists. It lies at or before t, so before is set, or
    // after t, so next is set.
    const facts::Process *then = before != nullptr ? before : next;
    Row r = words(what, std::to_string(then->nice), run);
    // If the first look after the line agrees with the printed value, the value changed between
    // the looks, and the later look is taken as the expected value.
    if (next != nullptr && next->nice == *printed) {
        r = words(what, std::to_string(next->nice), run);
    }
    r.why = r.verdict == Verdict::disagrees ? "the lesson printed another nice value" : "";
    return {r};
}

// policyof's word for a policy.
std::string policy_word(int policy)
{
    switch (policy) {
    case SCHED_RR:
        return "RR";
    case SCHED_FIFO:
        return "FIFO";
    case SCHED_OTHER:
        return "OTHER";
    default:
        return "???";
    }
}

// One line of policyof, "WORD : POLICY", beside the policy recorded of
// that PID.
Row policy_row(const Timeline &recording, const std::string &word, const std::string &printed)
{
    int pid = 0;
    // %d takes a leading number, so "12abc" reads as PID 12. Only a word with no leading number
    // gets the expected "Invalide".
    if (std::sscanf(word.c_str(), "%d", &pid) != 1) {
        Row r =
            words("the policy of the word \"" + word + "\" (not a number)", "Invalide", printed);
        r.why = r.verdict == Verdict::disagrees ? "the lesson read a PID from a word" : "";
        return r;
    }
    const std::string what =
        "the policy of PID " + std::to_string(pid) + (pid == 0 ? " (policyof itself)" : "");
    // Word 0 means policyof asked about itself, found by its name.
    const Process *p = pid == 0 ? root_of(recording, "policyof") : process(recording, pid);
    const facts::Process *seen = p != nullptr ? last_look(recording, *p) : nullptr;
    if (seen == nullptr) {
        return unknown(what, "unknown here", printed,
                       p == nullptr ? "the recording does not hold that process: the recorder "
                                      "watches the lesson's own"
                                    : "no look saw it alive: it lived less than one interval (-i "
                                      "1 looks more often)");
    }
    Row r = words(what, policy_word(seen->policy), printed);
    r.why = r.verdict == Verdict::disagrees ? "the lesson asked about another process, or misnamed "
                                              "its policy"
                                            : "";
    return r;
}

std::vector<Row> policyof(const Timeline &recording)
{
    std::vector<Row> rows;
    for (const auto &line : recording.lines()) {
        // The last " : " in the line splits it, so a word that itself holds " : " stays whole on
        // the left. The three bytes of " : " are skipped to reach the policy word.
        const auto colon = line.bytes.rfind(" : ");
        if (came_by(line, From::out) && colon != std::string::npos) {
            rows.push_back(
                policy_row(recording, line.bytes.substr(0, colon), line.bytes.substr(colon + 3)));
        }
    }
    // When no line matched, one unknown row stands for the whole lesson.
    if (rows.empty()) {
        rows.push_back(unknown("the policies printed", "unknown here", "not printed",
                               no_line(recording, "PID : ")));
    }
    return rows;
}

// The policy the child of policyswitch reports after asking for FIFO 10:
// SCHED_FIFO where this machine grants it (tried before the run), else
// SCHED_OTHER with its refusal on standard error.
std::vector<Row> policyswitch_policy(const Timeline &recording, const machine::Facts &facts)
{
    const Process *parent = root_of(recording, "policyswitch");
    const Process *child = parent != nullptr ? first_child(recording, *parent) : nullptr;
    // A negative value means no request for FIFO was tried, so no rows are given. 0 means it was
    // granted. A positive value is the error, which strerror names.
    if (facts.realtime < 0) {
        return {};
    }
    const bool granted = facts.realtime == 0;
    const std::string theory = granted ? "SCHED_FIFO" : "SCHED_OTHER";
    const std::string granted_why =
        granted ? "FIFO 10 was granted to the recorder before the run"
                : std::string("FIFO 10 was refused to the recorder before the run: ") +
                      std::strerror(facts.realtime);
    const std::string said =
        "je suis le fils, ma nouvelle politique d\xe2\x80\x99ordonnancement est ";
    std::string printed = "not printed";
    // No break: the last matching line wins if the child printed more than one.
    for (const auto &line : recording.lines()) {
        if (came_by(line, From::out) && line.bytes.rfind(said, 0) == 0) {
            printed = line.bytes.substr(said.size());
        }
    }
    Row told = words("the child's policy after its request (printed)", theory, printed);
    const facts::Process *seen = child != nullptr ? last_look(recording, *child) : nullptr;
    // policy_word gives the bare word, so "SCHED_" is added to compare with the child's printed
    // text, such as SCHED_FIFO.
    const std::string recorded_word = seen ? "SCHED_" + policy_word(seen->policy) : "not seen";
    Row recorded = words("the child's policy at its end (recorded)", theory, recorded_word);
    if (seen == nullptr) {
        recorded = unknown(recorded.what, theory, "not seen", "no look saw the child alive");
    } else if (recorded.verdict == Verdict::disagrees && printed == theory) {
        recorded = unknown(recorded.what, theory, recorded_word,
                           "the last look at the child came before its policy change: it ended "
                           "within one interval of it (look more often: -i 1)");
    }
    bool refused = false;
    for (const auto &line : recording.lines()) {
        // The whole output is scanned. Any line on standard error starting with the lesson's error
        // prefix counts as a refusal.
        refused =
            refused || (came_by(line, From::err) && line.bytes.rfind("pb setsceduler", 0) == 0);
    }
    Row refusal = words("its refusal (\"pb setsceduler: ...\" on standard error)",
                        granted ? "none" : "printed", refused ? "printed" : "none");
    // Only the printed-policy and refusal rows get this reason. The recorded row keeps its own.
    for (Row *r : {&told, &refusal}) {
        if (r->verdict == Verdict::disagrees) {
            r->why = granted_why + ", and the lesson's own request went otherwise";
        }
    }
    // Done after the loop above, so a missing line's reason replaces the grant reason that loop
    // may have set.
    if (printed == "not printed") {
        told = unknown(told.what, theory, printed, no_line(recording, said));
    }
    return {told, recorded, refusal};
}

// gradebook's record: a name of 12 bytes ended by a zero byte, and a
// 32-bit grade in the machine's order.
constexpr std::size_t record_size = 16, name_size = 12, records = 4;

std::string record_text(const std::string &file, std::size_t k)
{
    // Needs the file to hold at least (k + 1) * 16 bytes; gradebook checks this before calling.
    const char *record = file.data() + k * record_size;
    std::int32_t grade = 0;
    // memcpy reads the grade without any alignment need, in the machine's own byte order.
    std::memcpy(&grade, record + name_size, sizeof grade);
    // strnlen stops at 12 bytes, so a name with no zero byte stays within its record.
    return std::string(record, strnlen(record, name_size)) + ", " + std::to_string(grade);
}

// Its four records written at the start of the file, the seek back to
// offset 0, and the records read back, beside the file it left.
std::vector<Row> gradebook(const Timeline &recording, const machine::Facts &facts)
{
    std::vector<Row> rows;
    const auto position = number_after(recording, "La nouvelle position est ");
    rows.push_back(
        position ? words("the position after its seek to the start", "0", std::to_string(*position))
                 : unknown("the position after its seek to the start", "0", "not printed",
                           no_line(recording, "La nouvelle position est ")));
    const auto &file = facts.left.file;
    // With no size known from before the run, the file is taken as having been empty.
    const long long before = facts.file_size_before.value_or(0);
    // The records overwrite the start of the file without cutting it, so the expected size is the
    // larger of the old size and 64. Example: 100 bytes before stays 100; 20 before becomes 64.
    const long long size = std::max<long long>(before, records * record_size);
    const std::string size_what = "the size of " + facts.file + " after the run";
    // Without the file's contents, the size and records cannot be compared, so only the position
    // row and this unknown row are given.
    if (!file) {
        rows.push_back(unknown(size_what, std::to_string(size) + " bytes", "not read",
                               "it could not be read after the run: " + facts.left.file_why));
        return rows;
    }
    rows.push_back(
        words(size_what, std::to_string(size) + " bytes", std::to_string(file->size()) + " bytes"));
    rows.back().why = rows.back().verdict == Verdict::disagrees
                          ? "the lesson did not write its four records of 16 bytes"
                          : "";
    std::vector<std::string> read_back;
    const std::string said = "Le nom et la note de l'\xc3\xa9l\xc3\xa8ve sont ";
    for (const auto &line : recording.lines()) {
        if (came_by(line, From::out) && line.bytes.rfind(said, 0) == 0) {
            read_back.push_back(line.bytes.substr(said.size()));
        }
    }
    for (std::size_t k = 0; k < records; ++k) {
        const std::string what = "record " + std::to_string(k + 1) + " read back (name, grade)";
        const std::string theory =
            file->size() >= (k + 1) * record_size ? record_text(*file, k) : "not in the file";
        if (k >= read_back.size()) {
            rows.push_back(unknown(what, theory, "not printed", no_line(recording, said)));
            continue;
        }
        rows.push_back(words(what, theory, read_back[k]));
        rows.back().why = rows.back().verdict == Verdict::disagrees
                              ? "what it printed is not what its file holds"
                              : "";
    }
    return rows;
}

// dirlist prints its folder's path, then each entry's inode number (as a
// 32-bit signed number) and name.
// Those of `from` not in `in` (both sorted), by name.
std::vector<std::string> not_in(const std::vector<machine::Entry> &from,
                                const std::vector<machine::Entry> &in)
{
    // Needs `in` sorted for binary_search; names come out in the order of `from`.
    std::vector<std::string> names;
    for (const auto &e : from) {
        if (!std::binary_search(in.begin(), in.end(), e)) {
            names.push_back(e.name);
        }
    }
    return names;
}

std::string first_names(const std::vector<std::string> &list)
{
    std::string text;
    // At most three names are listed, then ", ..." if there are more.
    for (std::size_t k = 0; k < list.size() && k < 3; ++k) {
        text += (k > 0 ? ", " : "") + list[k];
    }
    return text + (list.size() > 3 ? ", ..." : "");
}

// The entries printed beside those of the folder read after the run, each
// inode number cut to 32 bits as the lesson prints it.
Row entries_row(const std::vector<machine::Entry> &folder, std::vector<machine::Entry> printed)
{
    std::vector<machine::Entry> listed;
    for (const auto &e : folder) {
        // The folder's inode numbers are cut to their low 32 bits, so they match the printed ones.
        // Example: 4294967297 becomes 1.
        listed.push_back({static_cast<std::uint32_t>(e.inode), e.name});
    }
    std::sort(listed.begin(), listed.end()); // in the order of the numbers as printed
    std::sort(printed.begin(), printed.end());
    const auto missing = not_in(listed, printed), extra = not_in(printed, listed);
    Row r = words("its entries, name and inode number (the folder read after the run)",
                  std::to_string(listed.size()) + " entries",
                  std::to_string(printed.size()) + " printed");
    // Replaces words' verdict. Only the two differences decide agreement, not the counts shown.
    r.verdict = missing.empty() && extra.empty() ? Verdict::agrees : Verdict::disagrees;
    if (r.verdict == Verdict::disagrees) {
        // extra holds the printed entries not in the folder, so printed minus extra is the number
        // that matched.
        r.run += ", " + std::to_string(printed.size() - extra.size()) + " of them agree";
        r.why =
            (missing.empty() ? "" : "in the folder, not printed alike: " + first_names(missing)) +
            (missing.empty() || extra.empty() ? "" : "; ") +
            (extra.empty() ? "" : "printed, not in the folder: " + first_names(extra)) +
            " (or the folder changed after the lesson read it)";
    }
    return r;
}

std::vector<Row> dirlist(const Timeline &recording, const machine::Facts &facts)
{
    const std::string path_said = "Mon r\xc3\xa9pertoire courant est ";
    const std::string entry_said = "Le num\xc3\xa9ro d'inode de l'entree est ";
    const std::string name_said = "  et le nom de fichier correspondant est ";
    std::string path = "not printed";
    std::vector<machine::Entry> printed;
    for (const auto &line : recording.lines()) {
        if (!came_by(line, From::out)) {
            continue;
        }
        if (line.bytes.rfind(path_said, 0) == 0) {
            path = line.bytes.substr(path_said.size());
        }
        // An entry line must start with the inode text and also contain the name text. The name is
        // everything after that text.
        const auto name = line.bytes.find(name_said);
        if (line.bytes.rfind(entry_said, 0) == 0 && name != std::string::npos) {
            // strtol reads the printed number, which may be negative because it was printed as
            // 32-bit signed. Cutting it to 32 bits gives the folder's bits back. Example: -1
            // becomes 4294967295.
            const long inode = std::strtol(line.bytes.c_str() + entry_said.size(), nullptr, 10);
            printed.push_back(
                {static_cast<std::uint32_t>(inode), line.bytes.substr(name + name_said.size())});
        }
    }
    const auto &left = facts.left;
    // An unreadable folder comes before a missing path line, so its reason is shown first.
    if (!left.entries) {
        return {unknown("its working folder", "unknown here", path, left.folder_why)};
    }
    if (path == "not printed") {
        return {unknown("its working folder", left.folder, path, no_line(recording, path_said))};
    }
    return {words("its working folder", left.folder, path), entries_row(*left.entries, printed)};
}

std::string base_name(const std::string &path)
{
    // With no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
    return path.substr(path.rfind('/') + 1);
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const auto &n : names) {
        text += (text.empty() ? "" : ", ") + n;
    }
    // An empty list reads "none", which is also the expected value for a program that needs
    // nothing.
    return text.empty() ? "none" : text;
}

// The files a process mapped executable once it ran the lesson: from the
// kernel's records since its exec (all of them once its exit is recorded
// and nothing was lost), or from the last look at its maps.
struct Loaded {
    std::vector<std::string> files;
    bool complete = false;
};

std::optional<Loaded> loaded(const Timeline &recording, const Process &p)
{
    double exec_at = -1;
    bool exited = false;
    for (std::size_t index : recording.records_of(p.pid)) {
        const auto &r = recording.records()[index];
        // Keeps the time of the last exec record whose command is the process's current one. It
        // stays -1 if there is none.
        exec_at = r.kind == switches::Kind::exec && r.command == p.command ? r.t : exec_at;
        exited = exited || r.kind == switches::Kind::exit;
    }
    // Records count as complete only once the exit is recorded and no record was lost.
    Loaded from_records{{}, exited && recording.lost_records() == 0};
    const timeline::Mapped *look = nullptr;
    for (const auto &m : recording.mapped()) {
        // A mapping from records is used only after the exec found above. A look is kept only for
        // the same command, and the last one in the recording's order wins.
        if (m.pid == p.pid && m.from_records && exec_at >= 0 && m.t >= exec_at) {
            from_records.files.insert(from_records.files.end(), m.files.begin(), m.files.end());
        } else if (m.pid == p.pid && !m.from_records && m.command == p.command) {
            look = &m;
        }
    }
    // Any file found from records is preferred to the look, even if the records are not complete.
    if (!from_records.files.empty()) {
        return from_records;
    }
    return look != nullptr ? std::optional<Loaded>(Loaded{look->files, false}) : std::nullopt;
}

// "static: needs nothing", "dynamic: needs libc.so.6 only".
std::string linked(const std::string &interpreter, const std::vector<std::string> &needed)
{
    return (interpreter.empty() ? "static: " : "dynamic: ") +
           (needed.empty() ? std::string("needs nothing") : "needs " + joined(needed) + " only");
}

// Whether a mapped file is the object a program needs by that name (its
// file, or a file of a longer version number the name links to).
bool is_object(const std::string &file, const std::string &needed)
{
    const std::string name = base_name(file);
    return name == needed || name.rfind(needed + ".", 0) == 0;
}

// The shared objects mapped, but for the program itself and its
// interpreter, beside those its file names.
Row objects_row(const std::string &what, const machine::Linking &l, const Loaded &mapped,
                const std::map<std::string, std::vector<std::string>> &needed_by)
{
    std::vector<std::string> objects;
    // needed grows with what each mapped object in turn needs, found by its full path in
    // needed_by, so an object pulled in that way does not count as extra.
    std::vector<std::string> needed = l.needed; // and what those need in turn
    for (const auto &file : mapped.files) {
        // The program and its interpreter are left out, and so is a second file with an
        // already-listed base name.
        if (file != l.program_file && file != l.interpreter_file &&
            std::find(objects.begin(), objects.end(), base_name(file)) == objects.end()) {
            objects.push_back(base_name(file));
            const auto more = needed_by.find(file);
            if (more != needed_by.end()) {
                needed.insert(needed.end(), more->second.begin(), more->second.end());
            }
        }
    }
    // all: each name the file needs matches some mapped object. Example: needed "libfoo.so"
    // matches a mapped "libfoo.so.1.2".
    const bool all = std::all_of(l.needed.begin(), l.needed.end(), [&](const std::string &n) {
        return std::any_of(objects.begin(), objects.end(),
                           [&](const std::string &o) { return is_object(o, n); });
    });
    // more: some mapped object that no needed name, direct or indirect, matches.
    const bool more = std::any_of(objects.begin(), objects.end(), [&](const std::string &o) {
        return std::none_of(needed.begin(), needed.end(),
                            [&](const std::string &n) { return is_object(o, n); });
    });
    Row r = words(what, joined(l.needed), joined(objects));
    r.verdict = all && !more ? Verdict::agrees : Verdict::disagrees;
    // Extra objects are checked first. A shortfall with incomplete data is unknown; only one seen
    // with complete records is a disagreement.
    if (more) {
        r.why = "it mapped objects neither it nor they need (LD_PRELOAD, dlopen)";
    } else if (!all && !mapped.complete) {
        r = unknown(what, r.theory, r.run,
                    "the last look came before the dynamic linker had loaded them all (--exact "
                    "records every mapping)");
    } else if (!all) {
        r.why = "the dynamic linker did not load what the file names";
    }
    return r;
}

// The shared objects a greeting needs and its interpreter, read from its
// file, beside those it mapped.
std::vector<Row> greeting(const std::string &lesson, const Timeline &recording,
                          const machine::Facts &facts)
{
    const auto &l = facts.linking;
    // greet is expected to be dynamic and need only libc.so.6; every other lesson reaching here is
    // expected to be static. linked only tests whether the interpreter text is empty.
    const std::string promised =
        lesson == "greet" ? linked("an interpreter", {"libc.so.6"}) : linked("", {});
    // A non-empty why means the ELF file could not be read, so only this one row is given.
    if (!l.why.empty()) {
        return {unknown("how it is linked (its ELF file)", promised, "not read", l.why)};
    }
    std::vector<Row> rows{
        words("how it is linked (its ELF file)", promised, linked(l.interpreter, l.needed))};
    rows.back().why = rows.back().verdict == Verdict::disagrees ? "it was built otherwise" : "";
    const std::string what = "the shared objects it needs (DT_NEEDED), as it mapped them";
    const Process *p = root_of(recording, lesson);
    const auto mapped = p != nullptr ? loaded(recording, *p) : std::nullopt;
    if (!mapped) {
        rows.push_back(unknown(what, joined(l.needed), "not seen",
                               "the process ended before a look (--exact records every "
                               "mapping where perf events are allowed)"));
        return rows;
    }
    rows.push_back(objects_row(what, l, *mapped, facts.left.needed_by));
    const bool interpreter_mapped = std::find(mapped->files.begin(), mapped->files.end(),
                                              l.interpreter_file) != mapped->files.end();
    // The interpreter row is given only when the file names an interpreter. A static program gets
    // none.
    if (!l.interpreter.empty()) {
        Row interp = words("its program interpreter (PT_INTERP), as mapped", l.interpreter,
                           interpreter_mapped ? l.interpreter : "not mapped");
        // An interpreter not yet mapped at the last look is unknown. It is a disagreement only
        // when the records are complete.
        if (!interpreter_mapped && !mapped->complete) {
            interp = unknown(interp.what, interp.theory, interp.run,
                             "the last look came before it was mapped");
        } else if (!interpreter_mapped) {
            interp.why = "another interpreter ran it (started by hand: ld.so PROGRAM)";
        }
        rows.push_back(interp);
    }
    return rows;
}

} // namespace

std::optional<std::vector<Row>> checked(const std::string &lesson, const Timeline &recording,
                                        const machine::Facts &facts)
{
    // Each lesson name leads to its own checker. Any name not listed gives nothing, meaning there
    // are no checks for that lesson.
    if (lesson == "reapcode" || lesson == "parentchild") {
        return identities(recording, lesson);
    }
    if (lesson == "spawnretry") {
        return spawnretry(recording);
    }
    if (lesson == "levelof") {
        return levelof(recording, facts);
    }
    if (lesson == "policyof") {
        return policyof(recording);
    }
    if (lesson == "policyswitch") {
        return policyswitch_policy(recording, facts);
    }
    // A prefix match, so every lesson whose name starts with gradebook is checked the same way.
    if (lesson.rfind("gradebook", 0) == 0) {
        return gradebook(recording, facts);
    }
    if (lesson == "dirlist") {
        return dirlist(recording, facts);
    }
    if (lesson == "greet" || lesson == "greetstatic") {
        return greeting(lesson, recording, facts);
    }
    return std::nullopt;
}

} // namespace theory
