// The report. A lab test's JUnit report (as GoogleTest writes it) says of
// each case whether it ran, was skipped (with the reason) or failed (with
// the message); a reason may carry the identifiers of the probes behind it,
// "[probe:ID]", on which the advice is keyed.
#include "report.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace labcheck
{
namespace
{

// Judges each lesson from its lab test's JUnit report and exit status, prints the result, and
// writes one JUnit report for the whole check. judge reads the report with libxml2 into Cases
// through read_report and read_cases, and picks one of four verdicts. Skip reasons lose their
// "[probe:ID]" markers on the way, and the ids are kept so that print_line can show advice for
// them through advice_for. JunitFile::open claims the output file before any test runs, and write
// fills it once every outcome is known. A file that open created is removed again unless write got
// as far as taking ownership of it.
std::string attribute(xmlNode *node, const char *name)
{
    // xmlGetProp returns a copy for the caller to free; a missing attribute comes back as null and
    // gives an empty string.
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string s = value != nullptr ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return s;
}

bool named(xmlNode *node, const char *name)
{
    // Only element nodes match, so the text and comment nodes between elements are passed over.
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// A test's message without the source location the test framework puts on
// its first line.
std::string message_of(xmlNode *node)
{
    std::string m = attribute(node, "message");
    const auto newline = m.find('\n');
    // The first line is dropped only when ".cpp:" comes before the first newline, so
    // "lesson.cpp:14\nneeds two CPUs\n" becomes "needs two CPUs" and a one-line message stays
    // whole.
    if (newline != std::string::npos && m.find(".cpp:") < newline) {
        m.erase(0, newline + 1);
    }
    // Trailing newlines are trimmed so that the same reason, ended differently, still compares
    // equal in add_once.
    while (!m.empty() && m.back() == '\n') {
        m.pop_back();
    }
    return m;
}

template <typename T> void add_once(std::vector<T> &to, const T &item)
{
    // A linear search keeps the items in the order they were first seen; the lists here are short.
    if (std::find(to.begin(), to.end(), item) == to.end()) {
        to.push_back(item);
    }
}

bool identifier(std::string_view id)
{
    // Only lowercase letters, digits and underscores are allowed, so "[probe:Second CPU]" is not
    // taken as a marker and stays in the text.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A skip message without the probe identifiers it carries, which are added
// to `probes`.
std::string without_probes(std::string message, std::vector<std::string> &probes)
{
    constexpr std::string_view opening = "[probe:";
    // After an erase the search restarts where the marker began, and after a rejected one it
    // restarts past "[probe:". For example, "needs a second processor [probe:second_cpu]" becomes
    // "needs a second processor" and adds "second_cpu" to the probes. A marker with no closing
    // bracket gives an empty id and is left as it is.
    for (auto at = message.find(opening); at != std::string::npos; at = message.find(opening, at)) {
        const auto id_at = at + opening.size();
        const auto close = message.find(']', id_at);
        const std::string id =
            close == std::string::npos ? "" : message.substr(id_at, close - id_at);
        if (!identifier(id)) {
            at = id_at;
            continue;
        }
        add_once(probes, id);
        // The single space before a marker goes with it, so no trailing blank is left behind.
        const auto from = at > 0 && message[at - 1] == ' ' ? at - 1 : at;
        message.erase(from, close + 1 - from);
        at = from;
    }
    return message;
}

// What the test cases of one report say, counted.
struct Cases {
    int run = 0;                      // ran and passed
    std::vector<std::string> skipped; // reasons, each once
    std::vector<std::string> probes;  // behind the reasons, each once
    std::vector<std::string> failed;  // "case: message"
};

// Walks siblings and descends into every element that is not a testcase, so cases are found under
// testsuites, testsuite or any other wrapper element.
void read_cases(xmlNode *node, Cases &cases)
{
    for (; node != nullptr; node = node->next) {
        if (!named(node, "testcase")) {
            read_cases(node->children, cases);
            continue;
        }
        bool skipped = false;
        bool failed = false;
        for (xmlNode *c = node->children; c != nullptr; c = c->next) {
            if (named(c, "skipped")) {
                skipped = true;
                add_once(cases.skipped, without_probes(message_of(c), cases.probes));
            } else if (named(c, "failure")) {
                failed = true;
                cases.failed.push_back(attribute(node, "classname") + "." +
                                       attribute(node, "name") + ": " + message_of(c));
            }
        }
        // A case counts as run only if it was neither skipped nor failed and its result is
        // "completed"; any other result value, or none, is not counted. A case that was both
        // skipped and failed appears in both lists.
        if (!skipped && !failed && attribute(node, "result") == "completed") {
            ++cases.run;
        }
    }
}

// The cases of a test's report, or nothing when there is no report (the
// test died before writing it) or it is not one.
std::optional<Cases> read_report(const fs::path &report)
{
    // NONET stops any network fetch, and NOERROR and NOWARNING keep libxml2's messages off the
    // output. A missing or malformed file gives null.
    xmlDoc *doc = xmlReadFile(report.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return std::nullopt;
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    std::optional<Cases> cases;
    // Well-formed XML whose root is neither testsuites nor testsuite is treated like no report at
    // all.
    if (root != nullptr && (named(root, "testsuites") || named(root, "testsuite"))) {
        cases.emplace();
        read_cases(root, *cases);
    }
    xmlFreeDoc(doc);
    return cases;
}

std::string tail_of(const fs::path &log, std::size_t lines)
{
    std::ifstream in(log);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    std::string out;
    // Keeps the last `lines` lines, or all of them when there are fewer; a log that cannot be read
    // gives an empty string.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        out += all[i] + "\n";
    }
    return out;
}

std::string status_text(int status)
{
    // Any status that is not a normal exit is described by its terminating signal.
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return std::string("ended by ") + strsignal(WTERMSIG(status));
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items) {
        // Items are separated by "; ", with nothing before the first.
        out += (out.empty() ? "" : "; ") + item;
    }
    return out;
}

const char *word(Verdict v)
{
    // not_shown and failed share the same word; print_line puts "FAILED: " before the reason of a
    // failed outcome.
    switch (v) {
    case Verdict::shown:
        return "shown";
    case Verdict::in_part:
        return "shown in part";
    case Verdict::not_shown:
    case Verdict::failed:
        break;
    }
    return "not shown";
}

std::string indented(const std::string &text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out += "    " + line + "\n";
    }
    return out;
}

} // namespace

Outcome judge(const Lesson &l, const Ended &e)
{
    Outcome o;
    o.seconds = e.seconds;
    const std::string ran = "ran: " + l.exec + "\n";
    // A start error decides the outcome before any report is read.
    if (!e.start_error.empty()) {
        o.verdict = Verdict::failed;
        o.reason = "its test could not be started (" + e.start_error + ")";
        o.details = ran;
        return o;
    }
    const auto cases = read_report(e.report);
    const bool clean = WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0;
    if (!cases || (!clean && cases->failed.empty())) {
        // No report, or a report and then a crash: a failure, whatever the
        // report says.
        o.verdict = Verdict::failed;
        o.reason = "its test did not run to the end (" + status_text(e.status) + ")";
        // The last 20 lines of the log show where the test stopped.
        o.details = ran + tail_of(e.log, 20);
    } else if (!cases->failed.empty()) {
        o.verdict = Verdict::failed;
        o.reason = "its test failed";
        o.details = ran;
        // One line per failed case, "classname.name: message", follows the command.
        for (const auto &f : cases->failed) {
            o.details += f + "\n";
        }
    } else if (cases->run == 0 && cases->skipped.empty()) {
        // A test that ended well and reported no case that ran (none at
        // all, or only disabled ones): nothing of the lesson was checked.
        o.verdict = Verdict::not_shown;
        o.reason = "the test ran nothing";
    } else if (cases->skipped.empty()) {
        // Every counted case ran and none was skipped, so no reason is given.
        o.verdict = Verdict::shown;
    } else {
        // For example, three cases run and one skipped for a missing processor gives in_part,
        // while no case run and only skips gives not_shown. Probes are kept only here, so advice
        // follows skips only.
        o.verdict = cases->run > 0 ? Verdict::in_part : Verdict::not_shown;
        o.reason = joined(cases->skipped);
        o.probes = cases->probes;
    }
    return o;
}

std::string advice_for(const std::vector<std::string> &probes)
{
    // Probe ids without an entry give no advice, and entries that share a text, such as uid_switch
    // and chroot, are printed once.
    static const std::pair<const char *, const char *> advice[] = {
        {"realtime", "run the check and this lesson as root, or give the users an RLIMIT_RTPRIO "
                     "(/etc/security/limits.conf)"},
        {"lower_nice", "run as root, or give the users a nice limit (RLIMIT_NICE)"},
        {"uid_switch", "run the check as root to see this part too"},
        {"chroot", "run the check as root to see this part too"},
        {"mount_namespace", "run as root, or allow unprivileged user namespaces"},
        {"seccomp", "a kernel with seccomp filters (CONFIG_SECCOMP_FILTER) is needed"},
        {"second_cpu", "a machine (or container) with two processors or more is needed"},
        {"ps", "install procps"},
        {"nice_zero", "run the check at nice 0, not under nice or from a session started at "
                      "another nice value"},
    };
    std::vector<std::string> what;
    for (const auto &probe : probes) {
        for (const auto &[id, text] : advice) {
            if (probe == id) {
                add_once(what, std::string(text));
            }
        }
    }
    return joined(what);
}

void print_line(const Lesson &l, const Outcome &o)
{
    std::string reason = o.reason;
    if (o.verdict == Verdict::failed) {
        reason = "FAILED: " + reason;
    }
    // The name is padded to 22 columns and the verdict to 14, and the seconds get one decimal; the
    // reason follows after two spaces only when there is one.
    std::printf("%-22s %-14s %6.1f s%s%s\n", l.name.c_str(), word(o.verdict), o.seconds,
                reason.empty() ? "" : "  ", reason.c_str());
    // Details take the place of advice; skipped outcomes carry none, so their advice is what gets
    // shown.
    if (!o.details.empty()) {
        std::fputs(indented(o.details).c_str(), stdout);
    } else if (const auto advice = advice_for(o.probes); !advice.empty()) {
        std::printf("    what to do: %s\n", advice.c_str());
    }
    std::fflush(stdout);
}

void print_summary(const std::vector<Outcome> &outcomes, double seconds)
{
    const auto count = [&](Verdict v) {
        return std::count_if(outcomes.begin(), outcomes.end(),
                             [v](const Outcome &o) { return o.verdict == v; });
    };
    // count_if gives a ptrdiff_t, hence %td, and size() gives a size_t, hence %zu.
    std::printf("%zu lesson%s: %td shown, %td shown in part, %td not shown, %td failed (%.1f s)\n",
                outcomes.size(), outcomes.size() == 1 ? "" : "s", count(Verdict::shown),
                count(Verdict::in_part), count(Verdict::not_shown), count(Verdict::failed),
                seconds);
    std::fflush(stdout);
}

std::optional<JunitFile> JunitFile::open(const std::string &path, std::string &error)
{
    // Created if missing; one that is there is emptied only when the new
    // report is written.
    bool created = true;
    // O_EXCL tells a file made here from one already there, so that the destructor removes only a
    // file it created. An earlier report is therefore never lost to a run that stops early.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd == -1 && errno == EEXIST) {
        created = false;
        // Opened without O_TRUNC, an existing file keeps its contents until write empties it.
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (fd == -1) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return JunitFile(path, fd, created);
}

JunitFile::JunitFile(JunitFile &&other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), created_(other.created_)
{
    // With -1, the moved-from object's destructor neither closes nor unlinks the file.
    other.fd_ = -1;
}

JunitFile::~JunitFile()
{
    // A descriptor still open here means write never took ownership of the report.
    if (fd_ != -1) {
        ::close(fd_);
        if (created_) {
            ::unlink(path_.c_str());
        }
    }
}

bool JunitFile::write(const std::vector<Lesson> &lessons, const std::vector<Outcome> &outcomes,
                      double seconds, std::string &error)
{
    struct stat st {
    };
    // Only regular files are truncated, so a pipe or terminal is simply written to; if fstat
    // fails, the file is written without truncation.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd_, 0) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // If the output buffer cannot be made, xmlNewTextWriter gets null and w is null too, which is
    // handled below.
    xmlTextWriterPtr w = xmlNewTextWriter(xmlOutputBufferCreateFd(fd_, nullptr));
    if (w == nullptr) {
        error = "no memory for the writer";
        return false;
    }
    // Every call is still made after a failure, and any negative result makes the whole write fail
    // at the end.
    int worst = 0; // the first error of the writer, kept
    const auto did = [&](int result) { worst = std::min(worst, result); };
    const auto text = [](const std::string &s) { return BAD_CAST s.c_str(); };
    const auto count = [&](Verdict v) {
        return std::to_string(std::count_if(outcomes.begin(), outcomes.end(),
                                            [v](const Outcome &o) { return o.verdict == v; }));
    };
    const auto time = [](double s) {
        char out[32];
        std::snprintf(out, sizeof out, "%.3f", s);
        return std::string(out);
    };
    // The buffer starts empty and one byte is held back, so host stays terminated even if
    // gethostname fails or truncates the name.
    char host[256] = "";
    (void)gethostname(host, sizeof host - 1);
    did(xmlTextWriterSetIndent(w, 1));
    did(xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr));
    did(xmlTextWriterStartElement(w, BAD_CAST "testsuites"));
    did(xmlTextWriterStartElement(w, BAD_CAST "testsuite"));
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST "proclab-labcheck"));
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "hostname", BAD_CAST host));
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "tests", text(std::to_string(lessons.size()))));
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "failures", text(count(Verdict::failed))));
    // Lessons that were not shown count as JUnit skips, and those shown or shown in part count as
    // passes.
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "skipped", text(count(Verdict::not_shown))));
    did(xmlTextWriterWriteAttribute(w, BAD_CAST "time", text(time(seconds))));
    // outcomes[i] belongs to lessons[i], so there must be at least as many outcomes as lessons.
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        const Outcome &o = outcomes[i];
        did(xmlTextWriterStartElement(w, BAD_CAST "testcase"));
        did(xmlTextWriterWriteAttribute(w, BAD_CAST "classname", BAD_CAST "proclab.lessons"));
        did(xmlTextWriterWriteAttribute(w, BAD_CAST "name", text(lessons[i].name)));
        did(xmlTextWriterWriteAttribute(w, BAD_CAST "time", text(time(o.seconds))));
        if (o.verdict == Verdict::failed || o.verdict == Verdict::not_shown) {
            const bool failed = o.verdict == Verdict::failed;
            did(xmlTextWriterStartElement(w, BAD_CAST(failed ? "failure" : "skipped")));
            did(xmlTextWriterWriteAttribute(w, BAD_CAST "message", text(o.reason)));
            did(xmlTextWriterWriteString(w, text(o.details)));
            did(xmlTextWriterEndElement(w));
        }
        // Holds the verdict word and any reason, for example "shown in part: needs a second
        // processor".
        did(xmlTextWriterWriteElement(
            w, BAD_CAST "system-out",
            text(std::string(word(o.verdict)) + (o.reason.empty() ? "" : ": " + o.reason) + "\n")));
        did(xmlTextWriterEndElement(w));
    }
    did(xmlTextWriterEndDocument(w));
    did(xmlTextWriterFlush(w));
    xmlFreeTextWriter(w);
    const int fd = fd_;
    // From here on the destructor no longer unlinks the file, even if close fails.
    fd_ = -1; // written: kept, whatever happens next
    if (::close(fd) != 0 || worst < 0) {
        error = worst < 0 ? "the writer failed" : std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace labcheck
