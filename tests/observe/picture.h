// Reading what proctimeline drew: the elements of its SVG picture with the
// attributes they carry (class, data-*), each with the process row or the
// processor row it lies in; and the strips of its text timeline.
#pragma once

#include "runner.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace picture
{

struct Element {
    std::string tag;
    std::map<std::string, std::string> attributes;
    pid_t process = 0;   // the data-pid of the process row it is in, if any
    int processor = -1;  // the data-cpu of the processor row it is in, if any
    long parent = -1;    // the index of the enclosing element among elements()
    std::string title;   // the text of its <title> child, as written (XML escapes kept)
    std::string content; // the text right after its start tag, up to the next tag

    std::string at(const std::string &name) const
    {
        const auto it = attributes.find(name);
        return it != attributes.end() ? it->second : std::string();
    }
    double number(const std::string &name) const
    {
        const std::string text = at(name);
        return text.empty() ? -1 : std::stod(text);
    }
    bool is(const std::string &cls) const
    {
        return at("class") == cls;
    }
};

// The attributes of a start tag's text (after its name): name="value"...
inline std::map<std::string, std::string> attributes_of(const std::string &text)
{
    std::map<std::string, std::string> found;
    for (std::size_t at = 0;;) {
        const auto equals = text.find("=\"", at);
        if (equals == std::string::npos) {
            return found;
        }
        const auto name_start = text.find_last_of(" \t\n", equals) + 1;
        const auto close = text.find('"', equals + 2);
        if (close == std::string::npos) {
            return found;
        }
        found[text.substr(name_start, equals - name_start)] =
            text.substr(equals + 2, close - equals - 2);
        at = close + 1;
    }
}

// Every element of the picture, in document order. A plain scan of tags
// (the recorder writes no comments or CDATA, and no '>' inside attribute
// values): long paths would overflow a regular expression's stack.
inline std::vector<Element> elements(const std::string &svg)
{
    std::vector<Element> all;
    std::vector<Element> open;        // enclosing elements
    std::vector<std::size_t> open_at; // and their indexes in `all`
    for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const auto end = svg.find('>', at);
        if (end == std::string::npos) {
            break;
        }
        const std::string tag = svg.substr(at + 1, end - at - 1);
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') {
            continue;
        }
        if (tag[0] == '/') {
            if (!open.empty()) {
                open.pop_back();
                open_at.pop_back();
            }
            continue;
        }
        const bool empty = tag.back() == '/';
        const auto name_end = tag.find_first_of(" \t\n/");
        Element e;
        e.tag = tag.substr(0, name_end);
        e.attributes = attributes_of(name_end == std::string::npos ? "" : tag.substr(name_end));
        if (!open.empty()) {
            e.parent = static_cast<long>(open_at.back());
            e.process = open.back().process;
            e.processor = open.back().processor;
        }
        if (e.is("process")) {
            e.process = static_cast<pid_t>(e.number("data-pid"));
        }
        if (e.is("processor")) {
            e.processor = static_cast<int>(e.number("data-cpu"));
        }
        const auto next = svg.find('<', end);
        e.content = svg.substr(end + 1, (next == std::string::npos ? svg.size() : next) - end - 1);
        if (e.tag == "title" && !open_at.empty()) {
            all[open_at.back()].title = e.content;
        }
        all.push_back(e);
        if (!empty) {
            open.push_back(e);
            open_at.push_back(all.size() - 1);
        }
    }
    return all;
}

// The elements of a class, within the row of `process` when it is given.
inline std::vector<Element> of_class(const std::vector<Element> &all, const std::string &cls,
                                     std::optional<pid_t> process = std::nullopt)
{
    std::vector<Element> found;
    for (const Element &e : all) {
        if (e.is(cls) && (!process || e.process == *process)) {
            found.push_back(e);
        }
    }
    return found;
}

// The text timeline as a reader sees it: the recording's length, and each
// row's strip of letters under the time axis.
struct Text {
    double end = -1;       // seconds, from "... after N s;"
    std::size_t strip = 0; // where the strips start in a line
    std::size_t columns = 0;
    std::vector<std::string> lines;

    // The strip of the row whose first word is `label` (a PID, or "cpu 3"),
    // or nothing.
    std::optional<std::string> strip_of(const std::string &label) const
    {
        for (const auto &line : lines) {
            const auto first = line.find_first_not_of(' ');
            if (first != std::string::npos && line.compare(first, label.size(), label) == 0 &&
                line.size() == strip + columns &&
                (line.size() == first + label.size() || line[first + label.size()] == ' ')) {
                return line.substr(strip);
            }
        }
        return std::nullopt;
    }
    // The time at the start of a strip's column.
    double time_of(std::size_t column) const
    {
        return end * static_cast<double>(column) / static_cast<double>(columns);
    }
};

inline Text text(const std::string &err)
{
    Text t;
    t.lines = runner::split_lines(err);
    static const std::regex after_re(R"( after ([0-9.]+) s;)");
    for (const auto &line : t.lines) {
        std::smatch m;
        if (t.end < 0 && std::regex_search(line, m, after_re)) {
            t.end = std::stod(m[1]);
        }
        // The ruler closes the column heads: "PID PARENT COMMAND SCHED |---|--".
        const auto sched = line.find(" SCHED ");
        if (t.columns == 0 && line.find("PID ") != std::string::npos &&
            sched != std::string::npos) {
            t.strip = line.find_first_of("|-", sched);
            t.columns = line.size() - t.strip;
        }
    }
    return t;
}

} // namespace picture
