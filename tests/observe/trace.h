// Reading a trace of proctimeline --trace back with a JSON parser, and
// checking it against the rules of the trace event format (its JSON object
// form, as trace viewers read it): the fields each kind of event needs and
// their types, no negative time or duration, a name for every process, and
// slices of one track that nest or follow each other without overlapping.
#pragma once

#ifdef SUITE_HAVE_JSON

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace trace
{

using nlohmann::json;

struct Slice {
    std::string name;
    double from = 0, to = 0; // seconds
};

struct Read {
    std::vector<std::string> problems; // each broken rule, with the event
    std::vector<json> events;          // in file order
    json other;                        // otherData: what was recorded
    std::map<pid_t, std::string> process_names;
    std::map<pid_t, std::vector<Slice>> slices; // complete events by pid, in time order

    // The events of one phase ("i", "C"...) on a process's track.
    std::vector<json> of(const std::string &phase, pid_t pid) const
    {
        std::vector<json> found;
        for (const json &e : events) {
            if (e.value("ph", "") == phase && e.value("pid", -1) == pid) {
                found.push_back(e);
            }
        }
        return found;
    }
};

namespace detail
{

inline bool whole(const json &v)
{
    return v.is_number_integer() || v.is_number_unsigned();
}

// The rules of one event; each problem found is added.
inline void check_event(const json &e, std::vector<std::string> &problems)
{
    const auto problem = [&](const std::string &what) {
        problems.push_back(what + ": " + e.dump());
    };
    if (!e.is_object()) {
        return problem("not an object");
    }
    if (!e.contains("ph") || !e["ph"].is_string() || e["ph"].get<std::string>().size() != 1) {
        return problem("no phase of one letter");
    }
    const char ph = e["ph"].get<std::string>()[0];
    if (!e.contains("name") || !e["name"].is_string()) {
        problem("no name");
    }
    if (!e.contains("pid") || !whole(e["pid"]) || !e.contains("tid") || !whole(e["tid"])) {
        problem("no whole pid and tid");
    }
    if (e.contains("args") && !e["args"].is_object()) {
        problem("args not an object");
    }
    if (ph != 'M' && (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0)) {
        problem("no time stamp of zero or more");
    }
    switch (ph) {
    case 'X':
        if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0) {
            problem("a complete event without a duration of zero or more");
        }
        break;
    case 'C':
        if (!e.contains("args") || !e["args"].is_object() || e["args"].empty() ||
            !std::all_of(e["args"].begin(), e["args"].end(),
                         [](const json &v) { return v.is_number(); })) {
            problem("a counter without numbers");
        }
        break;
    case 'i':
    case 'I':
        if (e.contains("s") &&
            (!e["s"].is_string() ||
             std::string("gpt").find(e["s"].get<std::string>()) == std::string::npos ||
             e["s"].get<std::string>().size() != 1)) {
            problem("an instant event of an unknown scope");
        }
        break;
    case 'M': {
        const std::string name = e.value("name", "");
        const bool named = name == "process_name" || name == "thread_name";
        const bool sorted = name == "process_sort_index" || name == "thread_sort_index";
        if (!named && !sorted) {
            problem("unknown metadata");
        } else if (!e.contains("args") || !e["args"].is_object() ||
                   (named && !(e["args"].contains("name") && e["args"]["name"].is_string())) ||
                   (sorted &&
                    !(e["args"].contains("sort_index") && whole(e["args"]["sort_index"])))) {
            problem("metadata without its argument");
        }
        break;
    }
    default:
        problem("a phase this recorder does not write");
    }
}

// Slices of one track either nest or do not overlap.
inline void check_nesting(const Read &r, std::vector<std::string> &problems)
{
    for (const auto &[pid, list] : r.slices) {
        std::vector<double> open; // ends of the slices that hold the current one
        for (const Slice &s : list) {
            while (!open.empty() && open.back() <= s.from + 1e-9) {
                open.pop_back();
            }
            if (!open.empty() && s.to > open.back() + 1e-9) {
                problems.push_back("slice \"" + s.name + "\" of " + std::to_string(pid) +
                                   " overlaps the one before");
            }
            open.push_back(s.to);
        }
    }
}

} // namespace detail

// Parses the text and checks it; a text that is not JSON is one problem.
inline Read read(const std::string &text)
{
    Read r;
    json top;
    try {
        top = json::parse(text);
    } catch (const json::exception &e) {
        r.problems.push_back(std::string("not JSON: ") + e.what());
        return r;
    }
    if (!top.is_object() || !top.contains("traceEvents") || !top["traceEvents"].is_array()) {
        r.problems.push_back("no traceEvents array");
        return r;
    }
    r.other = top.value("otherData", json::object());
    if (top.contains("displayTimeUnit") && top["displayTimeUnit"] != "ms" &&
        top["displayTimeUnit"] != "ns") {
        r.problems.push_back("displayTimeUnit neither ms nor ns");
    }
    std::set<pid_t> used;
    for (const json &e : top["traceEvents"]) {
        detail::check_event(e, r.problems);
        if (!e.is_object() || !e.contains("pid") || !detail::whole(e["pid"])) {
            continue;
        }
        r.events.push_back(e);
        const pid_t pid = e["pid"].get<pid_t>();
        used.insert(pid);
        if (e.value("ph", "") == "M" && e.value("name", "") == "process_name") {
            r.process_names[pid] = e["args"].value("name", "");
        }
        if (e.value("ph", "") == "X" && e.contains("ts") && e.contains("dur")) {
            const double from = e["ts"].get<double>() / 1e6;
            r.slices[pid].push_back(
                {e.value("name", ""), from, from + e["dur"].get<double>() / 1e6});
        }
    }
    for (auto &[pid, list] : r.slices) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Slice &a, const Slice &b) { return a.from < b.from; });
    }
    detail::check_nesting(r, r.problems);
    for (pid_t pid : used) {
        if (!r.process_names.contains(pid)) {
            r.problems.push_back("no process_name for pid " + std::to_string(pid));
        }
    }
    return r;
}

} // namespace trace

#endif
