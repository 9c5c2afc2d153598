// proclab-labcheck's lessons: the descriptions installed beside the lab
// tests, one key file per lesson.
#pragma once

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace labcheck
{

// One lesson's check, as its description file gives it.
struct Lesson {
    std::string name;               // the program (or programs) the lesson is about
    std::string shows;              // what it shows, in a few words
    std::string exec;               // the test command, as written
    std::vector<std::string> argv;  // the same, split as a shell would
    std::vector<std::string> locks; // processors it must not share
    int cost = 1;                   // the longest start first
};

// A description that cannot be used, or (`usage`) a lesson asked for that
// has none.
struct LessonError : std::runtime_error {
    LessonError(const std::string &message, bool about_usage = false)
        : std::runtime_error(message), usage(about_usage)
    {
    }
    bool usage;
};

// The lessons described in `dir` (files *.test, in name order), only those
// named in `only` unless it is empty. Throws LessonError.
std::vector<Lesson> read_lessons(const std::filesystem::path &dir,
                                 const std::set<std::string> &only);

} // namespace labcheck
