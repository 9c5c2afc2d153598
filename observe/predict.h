// Predictions asked before a lesson runs: each lesson's questions, asked at
// the terminal, and the answers, set afterwards beside the theory and the
// run in the comparison (theory.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace predict
{

// One question: a number in [low, high], or one of `choices` (1 to n).
struct Question {
    const char *key; // the comparison row it is set beside
    const char *text;
    double low = 0, high = 0;
    const char *unit = "";
    std::vector<const char *> choices;
};
// The lesson's questions (none for a lesson without a theory to predict).
const std::vector<Question> &questions(const std::string &lesson);

struct Answer {
    std::string key;
    std::string text; // as the comparison shows it: "30 %", "2) the nearest subreaper"
};
using Answers = std::vector<Answer>;

// The terminal to ask at: /dev/tty, or standard input when it is a
// terminal; -1 when there is none (`why` says so). The descriptor is the
// caller's to close (unless it is standard input).
int open_terminal(std::string &why);

// Asks the lesson's questions at `terminal`, one after another. An empty
// answer skips a question; an answer that is not one asked for is asked
// again, with what is allowed; end of input (Ctrl-D) ends the questions.
Answers ask(const std::string &lesson, int terminal);

} // namespace predict
