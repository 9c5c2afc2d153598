// The lesson descriptions: key files whose [Test] group names the test
// command (Exec) and, in keys of our own, the lesson, what it shows, the
// processors its test must not share and its cost.
#include "lessons.h"

#include <wordexp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace labcheck
{
namespace
{

// The [Test] group's keys.
std::map<std::string, std::string> test_keys(const fs::path &file)
{
    std::ifstream in(file);
    std::map<std::string, std::string> keys;
    std::string group;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
        } else if (const auto eq = line.find('='); group == "Test" && eq != std::string::npos) {
            keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return keys;
}

std::optional<Lesson> read_lesson(const fs::path &file)
{
    auto keys = test_keys(file);
    if (keys["Exec"].empty()) {
        return std::nullopt;
    }
    Lesson l;
    l.name = keys.contains("X-Proclab-Lesson") ? keys["X-Proclab-Lesson"] : file.stem().string();
    l.shows = keys["X-Proclab-Shows"];
    l.exec = keys["Exec"];
    std::istringstream locks(keys["X-Proclab-Locks"]);
    for (std::string lock; std::getline(locks, lock, ';');) {
        if (!lock.empty()) {
            l.locks.push_back(lock);
        }
    }
    l.cost = std::max(1, std::atoi(keys["X-Proclab-Cost"].c_str()));
    return l;
}

// The test command split as a shell would, without running anything.
std::vector<std::string> split(const Lesson &l)
{
    wordexp_t words;
    if (wordexp(l.exec.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF) != 0) {
        throw LessonError(l.name + ": cannot read the command: " + l.exec);
    }
    std::vector<std::string> argv(words.we_wordv, words.we_wordv + words.we_wordc);
    wordfree(&words);
    if (argv.empty()) {
        throw LessonError(l.name + ": cannot read the command: " + l.exec);
    }
    return argv;
}

} // namespace

std::vector<Lesson> read_lessons(const fs::path &dir, const std::set<std::string> &only)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".test") {
            files.push_back(entry.path());
        }
    }
    if (error) {
        throw LessonError(dir.string() + ": " + error.message());
    }
    if (files.empty()) {
        throw LessonError("no lesson descriptions in " + dir.string());
    }
    std::sort(files.begin(), files.end());
    std::vector<Lesson> lessons;
    for (const auto &file : files) {
        auto l = read_lesson(file);
        if (!l) {
            throw LessonError(file.string() + ": no Exec line");
        }
        if (only.empty() || only.contains(l->name)) {
            lessons.push_back(std::move(*l));
        }
    }
    for (const auto &name : only) {
        if (std::none_of(lessons.begin(), lessons.end(),
                         [&](const Lesson &l) { return l.name == name; })) {
            throw LessonError("no lesson named " + name, true);
        }
    }
    // Only the lessons to run: another's command need not be readable.
    for (auto &l : lessons) {
        l.argv = split(l);
    }
    return lessons;
}

} // namespace labcheck
