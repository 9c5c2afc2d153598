// proclab-labcheck's report: the verdict on each lesson from its test's
// JUnit report, what a teacher can do about it, the lines printed and the
// JUnit report of the whole check.
#pragma once

#include "lessons.h"
#include "scheduler.h"

#include <optional>
#include <string>
#include <vector>

namespace labcheck
{

enum class Verdict { shown, in_part, not_shown, failed };

struct Outcome {
    Verdict verdict = Verdict::failed;
    std::string reason;              // why not (fully) shown, in the tests' words
    std::vector<std::string> probes; // the identifiers of the probes behind the reason
    std::string details;             // for a failure: what was run and what came out
    double seconds = 0;
};

// The verdict on a lesson from how its test ended and what its report says.
Outcome judge(const Lesson &l, const Ended &e);

// What a teacher can do about the probes that kept a lesson from showing,
// or nothing for identifiers this check does not know.
std::string advice_for(const std::vector<std::string> &probes);

// The line of one lesson, with its failure or the advice beneath it.
void print_line(const Lesson &l, const Outcome &o);
// The summary that ends the check.
void print_summary(const std::vector<Outcome> &outcomes, double seconds);

// The JUnit report of the check, opened before any test runs (so that a
// file that cannot be written stops the check at once) and written at the
// end. Left unwritten, a file it created is removed and one that was
// there is left as it was.
class JunitFile
{
  public:
    // Opens `path`, or gives the reason it cannot be written.
    static std::optional<JunitFile> open(const std::string &path, std::string &error);
    JunitFile(JunitFile &&other) noexcept;
    JunitFile(const JunitFile &) = delete;
    JunitFile &operator=(const JunitFile &) = delete;
    JunitFile &operator=(JunitFile &&) = delete;
    ~JunitFile();

    // One test case per lesson. Returns false (with the reason) when the
    // report could not be written.
    bool write(const std::vector<Lesson> &lessons, const std::vector<Outcome> &outcomes,
               double seconds, std::string &error);

  private:
    JunitFile(std::string path, int fd, bool created)
        : path_(std::move(path)), fd_(fd), created_(created)
    {
    }
    std::string path_;
    int fd_ = -1;
    bool created_ = false; // removed unless written
};

} // namespace labcheck
