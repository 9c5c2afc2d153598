/*
 * Looks up the questions for a lesson in a fixed table keyed by lesson name and asks them on a
 * terminal, one after another. ask writes each prompt, reads a line byte by byte, and lets
 * accepted check it against the question's range or choices. accepted also formats each answer as
 * the comparison shows it, stored under the question's key. A blank line skips a question, a
 * rejected one is asked again, and end of input stops early with the answers gathered so far.
 * open_terminal picks the descriptor to ask at, which questions and ask never close.
 */
#include "predict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace predict
{
namespace
{

// The table is built once, on the first call; choice questions leave low, high and unit at their
// defaults.
const std::map<std::string, std::vector<Question>> &all_questions()
{
    static const std::map<std::string, std::vector<Question>> table = {
        {"cpushare",
         {{"share-nice0",
           "What share of the children's processor time will the nice 0 child get",
           0,
           100,
           "%",
           {}},
          {"share-nice10",
           "What share of the children's processor time will the nice 10 child get",
           0,
           100,
           "%",
           {}},
          {"share-nice20",
           "What share of the children's processor time will the child given nice +20 get",
           0,
           100,
           "%",
           {}}}},
        {"fifohog",
         {{"hog-share",
           "What share of its processor will the FIFO hog get beside a busy rival",
           0,
           100,
           "%",
           {}}}},
        {"twinflood",
         {{"twin-share",
           "What share of the two's processor time will the child get",
           0,
           100,
           "%",
           {}}}},
        {"childflood",
         {{"child-share",
           "What share of the two's processor time will the child get",
           0,
           100,
           "%",
           {}}}},
        {"lifeprobe",
         {{"zombie-read",
           "Which state will the parent read for its child after its 5 s sleep",
           0,
           0,
           "",
           {"running", "sleeping", "zombie", "absent"}}}},
        {"orphanwatch",
         {{"orphan-parent",
           "Who will be the orphan's new parent",
           0,
           0,
           "",
           {"init (PID 1)", "the nearest subreaper", "its grandparent"}}}},
        {"defunctwatch",
         {{"zombie-until",
           "Until when will the child stay a zombie",
           0,
           0,
           "",
           {"until its parent's next ps", "until its parent ends", "until the machine stops"}}}},
        {"memgrain", {{"page-size", "How large is a memory page here", 1, 1 << 30, "bytes", {}}}},
        {"policyrange",
         {{"fifo-max", "What is the highest static priority of SCHED_FIFO", -1000, 1000, "", {}}}},
        {"policyswitch",
         {{"child-nice", "Which nice value will the child end with", -20, 19, "", {}}}},
    };
    return table;
}

// One line typed at the terminal, without its end; nothing at end of input.
std::optional<std::string> read_line(int fd)
{
    std::string line;
    for (;;) {
        char c;
        // One byte per read, so nothing past the newline is taken from the terminal; the next
        // answer stays unread for the next call.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error or end of input ends the line; only an empty line reports end of input, so text
        // typed before Ctrl-D is still returned.
        if (n <= 0) {
            if (line.empty()) {
                return std::nullopt;
            }
            return line;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

std::string number_text(double v)
{
    // Whole numbers in full (a range up to 1073741824, not 1.07374e+09).
    char text[32];
    // For example, 1073741824 is printed with "%.0f" as 1073741824, while 2.5 and values of 1e15
    // or more use "%g".
    std::snprintf(text, sizeof text, v == std::floor(v) && std::fabs(v) < 1e15 ? "%.0f" : "%g", v);
    return text;
}

// The prompt, and what is allowed when an answer was not.
std::string allowed(const Question &q)
{
    if (!q.choices.empty()) {
        return "1 to " + std::to_string(q.choices.size());
    }
    return number_text(q.low) + " to " + number_text(q.high);
}

// The answer as the comparison shows it, or "" when `typed` is not one.
std::string accepted(const Question &q, const std::string &typed)
{
    char *end = nullptr;
    // strtod skips leading blanks; NaN and infinity are refused, since neither can be compared
    // with the range.
    const double v = std::strtod(typed.c_str(), &end);
    if (end == typed.c_str() || !std::isfinite(v)) {
        return "";
    }
    // Trailing spaces, tabs and a carriage return are allowed; anything else after the number
    // refuses the answer.
    while (*end == ' ' || *end == '\t' || *end == '\r') {
        ++end;
    }
    if (*end != '\0') {
        return "";
    }
    if (q.choices.empty()) {
        if (v < q.low || v > q.high) {
            return "";
        }
        // For example, "30" to share-nice0 gives "30 %".
        return number_text(v) + (*q.unit != '\0' ? std::string(" ") + q.unit : "");
    }
    // A choice must be a whole number from 1 to n: "2" to orphan-parent gives "2) the nearest
    // subreaper", while "2.5" and "0" are refused.
    if (v != std::floor(v) || v < 1 || v > static_cast<double>(q.choices.size())) {
        return "";
    }
    return number_text(v) + ") " + q.choices[static_cast<std::size_t>(v) - 1];
}

void say(int fd, const std::string &text)
{
    (void)!write(fd, text.data(), text.size()); // a terminal that takes nothing shows nothing
}

} // namespace

const std::vector<Question> &questions(const std::string &lesson)
{
    // A static empty vector, so the reference returned for an unknown lesson stays valid after the
    // call.
    static const std::vector<Question> none;
    const auto &table = all_questions();
    const auto found = table.find(lesson);
    return found != table.end() ? found->second : none;
}

int open_terminal(std::string &why)
{
    // O_NOCTTY keeps the open from making /dev/tty a controlling terminal, and O_CLOEXEC keeps the
    // lesson from inheriting it.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && isatty(fd)) {
        return fd;
    }
    // errno is saved before close can overwrite it, so `why` names the failure of the open.
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (isatty(STDIN_FILENO)) {
        return STDIN_FILENO;
    }
    why = std::string("no terminal to ask at: standard input is not one, and /dev/tty: ") +
          std::strerror(error);
    return -1;
}

Answers ask(const std::string &lesson, int terminal)
{
    Answers answers;
    const auto &qs = questions(lesson);
    say(terminal, "Predict before you run (Enter skips a question, Ctrl-D starts the run):\n");
    for (std::size_t i = 0; i < qs.size(); ++i) {
        const Question &q = qs[i];
        std::string prompt = std::to_string(i + 1) + ". " + q.text;
        if (!q.choices.empty()) {
            prompt += "?\n  ";
            for (std::size_t c = 0; c < q.choices.size(); ++c) {
                prompt += " " + std::to_string(c + 1) + ") " + q.choices[c];
            }
            prompt += "\n   your choice (" + allowed(q) + "): ";
        } else {
            prompt +=
                std::string(*q.unit != '\0' ? ", in " : "") + q.unit + " (" + allowed(q) + ")? ";
        }
        say(terminal, prompt);
        for (;;) {
            // An unanswered question does not end the questions; only end of input does, leaving
            // the rest unasked.
            const auto typed = read_line(terminal);
            if (!typed) {
                say(terminal, "\n");
                return answers;
            }
            // A line of only blanks skips the question without adding an answer.
            if (typed->find_first_not_of(" \t\r") == std::string::npos) {
                break;
            }
            if (const std::string text = accepted(q, *typed); !text.empty()) {
                answers.push_back({q.key, text});
                break;
            }
            say(terminal, "   not an answer here: " + allowed(q) + "; again: ");
        }
    }
    return answers;
}

} // namespace predict
