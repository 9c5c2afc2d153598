// What the command printed, in every view of proctimeline: among the events
// of the text timeline in time order, as a lane of the picture on the time
// axis of the process rows (a mark per line, its text where it fits, what
// it is on hovering), as instant events on a track of its own in the
// trace; control characters and bytes that are not UTF-8 shown as escapes,
// never raw. A flood is counted whole in each view, and each stays small.
#include "picture.h"
#include "recording.h"
#include "runner.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// Prints "one", then half a second later three lines at once: one with an
// escape sequence, one with a byte that is not UTF-8 and XML's specials.
const std::vector<std::string> printer = {
    "/bin/sh", "-c",
    "echo one; sleep 0.5; echo two; printf '\\033[1mbold\\n'; printf '\\377<&>\\n'"};
// The lines as every view shows them.
const std::vector<std::string> shown = {"one", "two", "\\x1b[1mbold", "\\xff<&>"};

// A line of the events list: "   0.507 s   out two", "   0.510 s 1234 zombie".
struct Listed {
    double t = 0;
    std::string who; // a PID, or the stream of a printed line
    std::string what;
};

// The events list of a text timeline (its lines up to the blank one after
// it), and the text of its heading's total.
struct Events {
    std::vector<Listed> listed;
    std::string total; // the lines after the heading, joined
};

Events events_of(const std::string &text)
{
    Events e;
    static const std::regex listed_re(R"(^ *([0-9]+\.[0-9]{3}) s +(\S+) (.*)$)");
    bool in = false;
    for (const auto &line : runner::split_lines(text)) {
        if (line.rfind("events", 0) == 0) {
            in = true;
            continue;
        }
        if (!in) {
            continue;
        }
        if (line.empty()) {
            break;
        }
        std::smatch m;
        if (std::regex_match(line, m, listed_re)) {
            e.listed.push_back({std::stod(m[1]), m[2], m[3]});
        } else {
            e.total += (e.total.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
        }
    }
    return e;
}

// The bytes a terminal would act on: every control character but the line end.
bool has_raw_control(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b == 0x7f;
    });
}

// Characters, not bytes, of UTF-8 text.
double characters(const std::string &text)
{
    return static_cast<double>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// XML text as read: its escapes undone.
std::string unescaped(std::string text)
{
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    return text;
}

// The number in "N lines printed" (commas dropped), or -1.
long long total_in(const std::string &text)
{
    static const std::regex total_re(R"(([0-9][0-9,]*) lines? printed)");
    std::smatch m;
    if (!std::regex_search(text, m, total_re)) {
        return -1;
    }
    std::string digits = m[1];
    std::erase(digits, ',');
    return std::stoll(digits);
}

// xmllint's verdict on a picture, or a reason to skip.
std::optional<std::string> xml_problem(const std::string &path)
{
    const std::string xmllint = runner::tool("xmllint");
    if (xmllint.empty()) {
        return std::nullopt;
    }
    const auto parsed = runner::run({xmllint, "--noout", path});
    return runner::exited_with(parsed, 0) ? "" : parsed.describe();
}

// The x of the mark of each element of `cls` (a <g> holding a <line>), in
// document order.
std::vector<std::pair<double, const picture::Element *>>
marks(const std::vector<picture::Element> &all, const std::string &cls)
{
    std::vector<std::pair<double, const picture::Element *>> found;
    for (std::size_t i = 0; i + 2 < all.size(); ++i) {
        if (all[i].tag == "g" && all[i].is(cls)) {
            // Its title, then its mark.
            const auto mark =
                std::find_if(all.begin() + static_cast<long>(i) + 1, all.end(),
                             [](const picture::Element &e) { return e.tag == "line"; });
            found.push_back({mark != all.end() ? mark->number("x1") : -1, &all[i]});
        }
    }
    return found;
}

// Pixels per second of the time axis, from the longest state of a process row.
double pixels_per_second(const std::vector<picture::Element> &all, double &x0, double &t0)
{
    double longest = 0, scale = -1;
    for (const auto &e : picture::of_class(all, "state")) {
        const double length = e.number("data-to") - e.number("data-from");
        if (e.tag == "rect" && length > longest) {
            longest = length;
            scale = e.number("width") / length;
            x0 = e.number("x");
            t0 = e.number("data-from");
        }
    }
    return scale;
}

// The labels of the lane's marks of class `cls`, row by row: each starts
// after the one before it ends (at 9 px a character at least), and no mark
// runs down across a label of a row under its own. Each problem found.
std::vector<std::string> label_problems(const std::vector<picture::Element> &all,
                                        const std::string &cls)
{
    std::map<double, std::vector<std::pair<double, double>>> rows; // y: (from, to)
    std::vector<std::pair<double, double>> spans;                  // a mark's x and top
    for (const auto &e : all) {
        if (e.parent < 0 || !all[static_cast<std::size_t>(e.parent)].is(cls)) {
            continue;
        }
        if (e.tag == "line") {
            spans.push_back({e.number("x1"), e.number("y1")});
        } else if (e.tag == "text") {
            const double x = e.number("x");
            rows[e.number("y")].push_back({x, x + 9 * characters(e.content)});
        }
    }
    std::vector<std::string> problems;
    for (const auto &[y, labels] : rows) {
        for (std::size_t i = 1; i < labels.size(); ++i) {
            if (labels[i].first < labels[i - 1].second) {
                problems.push_back("labels overlap at x " + std::to_string(labels[i].first));
            }
        }
        for (const auto &[x, top] : spans) {
            for (const auto &[from, to] : labels) {
                if (top < y - 10 && x > from && x < to) {
                    problems.push_back("a mark at x " + std::to_string(x) +
                                       " crosses the label from " + std::to_string(from));
                }
            }
        }
    }
    return problems;
}

TEST(ProctimelinePrinted, LinesShownInEveryViewAtTheirTimes)
{
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    const std::string json = dir / "trace.json";
    runner::Options o;
    o.env = {"COLUMNS=80"};
    const auto rec = recording::record(dir, {"-o", svg, "--trace", json}, printer, o);
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << rec.describe();
    ASSERT_EQ(rec.result.out, "one\ntwo\n\x1b[1mbold\n\xff<&>\n") << "not passed through";

    // Text: the four lines among the events, everything in time order, the
    // escape and the byte shown as escapes, none raw.
    EXPECT_FALSE(has_raw_control(rec.result.err)) << rec.result.err;
    EXPECT_EQ(rec.result.err.find('\xff'), std::string::npos) << rec.result.err;
    const Events events = events_of(rec.result.err);
    EXPECT_EQ(total_in(events.total), 4) << rec.result.err;
    std::vector<Listed> printed;
    bool event_after_lines = false;
    for (std::size_t i = 0; i < events.listed.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(events.listed[i].t, events.listed[i - 1].t) << "out of time order\n"
                                                                  << rec.result.err;
        }
        if (events.listed[i].who == "out") {
            printed.push_back(events.listed[i]);
        } else {
            event_after_lines = event_after_lines || !printed.empty();
        }
    }
    ASSERT_EQ(printed.size(), shown.size()) << rec.result.err;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(printed[i].what, shown[i]);
    }
    EXPECT_GT(printed[1].t - printed[0].t, 0.4) << rec.result.err;
    EXPECT_TRUE(event_after_lines) << "the ends not among the lines\n" << rec.result.err;

    // Picture: valid XML; the lane says the total; a mark per line at its
    // time on the axis of the rows, with the line in its title; every
    // stretch of a process says whose, what, when and where.
    const std::string text = runner::read_file(svg).value_or("");
    const auto all = picture::elements(text);
    const auto lane = picture::of_class(all, "printed");
    ASSERT_EQ(lane.size(), 1u) << "no lane of printed lines";
    EXPECT_EQ(lane[0].at("data-lines"), "4");
    EXPECT_NE(text.find(">4 lines<"), std::string::npos) << "the lane's label has no total";
    const auto lines = marks(all, "line");
    ASSERT_EQ(lines.size(), shown.size());
    double x0 = 0, t0 = 0;
    const double scale = pixels_per_second(all, x0, t0);
    ASSERT_GT(scale, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto &[x, e] = lines[i];
        const double t = e->number("data-t");
        EXPECT_NEAR(t, printed[i].t, 0.0015) << "the text and the picture disagree";
        EXPECT_NEAR(x, x0 + scale * (t - t0), 3) << "a mark off the rows' time axis";
        EXPECT_NE(unescaped(e->title).find(shown[i]), std::string::npos) << e->title;
        EXPECT_EQ(e->title.rfind(e->at("data-t") + " s out: ", 0), 0u) << e->title;
    }
    EXPECT_GT(lines[1].first - lines[0].first, 0.4 * scale) << "the marks are not spaced by time";
    std::map<pid_t, std::set<int>> processors;
    for (const auto &r : rec.rows) {
        processors[r.pid].insert(r.processor);
    }
    static const std::regex title_re(
        R"(^([0-9]+) (\S+): ([a-z ]+)[^,]*, ([0-9.]+)\xe2\x80\x93([0-9.]+) s(, (last )?on cpus? ([0-9]+))?)");
    int stretches = 0;
    for (const auto &e : picture::of_class(all, "state")) {
        SCOPED_TRACE(e.title);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(e.title, m, title_re)) << "a stretch without its title";
        ++stretches;
        EXPECT_EQ(std::stoi(m[1]), e.process);
        EXPECT_EQ(m[4], e.at("data-from"));
        EXPECT_EQ(m[5], e.at("data-to"));
        const std::string word = m[3];
        EXPECT_EQ(word.rfind(e.at("data-state") == "R"   ? "running"
                             : e.at("data-state") == "S" ? "sleeping"
                             : e.at("data-state") == "Z" ? "zombie"
                                                         : word,
                             0),
                  0u);
        ASSERT_TRUE(m[8].matched) << "no processor";
        EXPECT_TRUE(processors[e.process].contains(std::stoi(m[8]))) << "a processor not seen";
    }
    EXPECT_GE(stretches, 3);
    EXPECT_FALSE(has_raw_control(text));
    std::string skipped;
    if (const auto problem = xml_problem(svg); !problem) {
        skipped = "xmllint is not installed: the picture was not parsed. ";
    } else {
        EXPECT_EQ(*problem, "");
    }

#ifdef SUITE_HAVE_JSON
    // Trace: one instant event per line on the track "printed", in order,
    // with the line; the total in the metadata.
    const auto t = trace::read(runner::read_file(json).value_or(""));
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    std::optional<pid_t> track;
    for (const auto &[pid, name] : t.process_names) {
        track = name == "printed" ? std::optional(pid) : track;
    }
    ASSERT_TRUE(track) << "no track named printed";
    const auto instants = t.of("i", *track);
    ASSERT_EQ(instants.size(), shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(instants[i]["args"].value("line", ""), shown[i]);
        EXPECT_EQ(instants[i]["args"].value("stream", ""), "out");
        EXPECT_NEAR(instants[i]["ts"].get<double>() / 1e6, printed[i].t, 0.0015);
    }
    EXPECT_EQ(t.other.value("lines_printed", ""), "4");
#else
    skipped += "nlohmann-json3-dev is not installed: the trace was not read back";
#endif
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// Three long lines: the second's label goes under the first's, which it
// would overlap; the third comes when the first's label has ended but not
// the second's, so that its mark would run down across the second's label:
// it is left without a label. Every line keeps its mark.
TEST(ProctimelinePrinted, LaneLabelsNeitherOverlapNorAreCrossed)
{
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    const std::string line(60, 'x');
    const auto rec = recording::record(dir, {"-q", "-o", svg},
                                       {"/bin/sh", "-c",
                                        "echo a" + line + "; sleep 0.1; echo b" + line +
                                            "; sleep 0.2; echo c" + line + "; sleep 0.2"});
    ASSERT_TRUE(runner::exited_with(rec.result, 0)) << rec.describe();
    const auto all = picture::elements(runner::read_file(svg).value_or(""));
    EXPECT_EQ(marks(all, "line").size(), 3u);
    EXPECT_EQ(label_problems(all, "line"), std::vector<std::string>{});
    std::size_t labelled = 0;
    for (const auto &e : all) {
        labelled += e.tag == "text" && e.content.find("xxxx") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(labelled, 2u) << "the first two lines have room for their labels";
}

// twinflood prints millions of lines in 1.5 s through the recorder (into
// wc -l): every view says how many, as many as wc counted (one more when
// the interrupted processes left a line unfinished), and stays small: the
// text lists bins, the picture counts lines per interval in bars whose sum
// is the total, and labels sample lines without overlapping them; the
// trace holds the lines kept.
TEST(ProctimelinePrinted, FloodCountedInEveryViewAndBounded)
{
    runner::TempDir dir;
    const std::string svg = dir / "picture.svg";
    const std::string json = dir / "trace.json";
    runner::Options o;
    o.argv = {"/bin/sh", "-c", "\"$@\" | wc -l", "sh", runner::program("proctimeline"),
              // What the lines cost: every switch of the twins (which
              // block on the pipe thousands of times a second) would add
              // to the trace what it costs in its own right.
              "--sampled", "-t", "1.5", "-o", svg, "--trace", json, "--"};
    const auto flood = recording::lesson("twinflood");
    o.argv.insert(o.argv.end(), flood.begin(), flood.end());
    o.env = {"COLUMNS=80"};
    o.timeout = 30s;
    recording::confine_recorder(o, recording::recorder_cpus());
    const runner::Result r = runner::run(o);
    long long counted = -1;
    try {
        counted = std::stoll(r.out);
    } catch (const std::exception &) {
    }
    ASSERT_GT(counted, 100000) << "not a flood: " << r.describe();
    const auto near_count = [&](long long total) {
        return total == counted || total == counted + 1;
    };

    const Events events = events_of(r.err);
    EXPECT_PRED1(near_count, total_in(events.total)) << counted << "\n" << r.err;
    EXPECT_LT(r.err.size(), 8000u) << r.err.substr(0, 4000);
    EXPECT_LT(events.listed.size(), 60u) << r.err;
    EXPECT_FALSE(has_raw_control(r.err));

    const std::string text = runner::read_file(svg).value_or("");
    EXPECT_LT(text.size(), 1000000u);
    const auto all = picture::elements(text);
    const auto lane = picture::of_class(all, "printed");
    ASSERT_EQ(lane.size(), 1u);
    EXPECT_PRED1(near_count, std::stoll(lane[0].at("data-lines")));
    EXPECT_PRED1(near_count, total_in(text)) << "the lane does not say the total";
    long long in_bars = 0;
    const auto bars = picture::of_class(all, "count");
    for (const auto &b : bars) {
        in_bars += std::stoll(b.at("data-lines"));
    }
    EXPECT_GT(bars.size(), 20u) << "not counted per interval";
    EXPECT_PRED1(near_count, in_bars)
        << "the bars do not add up: " << counted << " counted, " << bars.size() << " bars";
    EXPECT_FALSE(marks(all, "sample").empty()) << "no sample line";
    EXPECT_EQ(label_problems(all, "sample"), std::vector<std::string>{});
    if (const auto problem = xml_problem(svg); problem) {
        EXPECT_EQ(*problem, "");
    }

#ifdef SUITE_HAVE_JSON
    const std::string trace_text = runner::read_file(json).value_or("");
    EXPECT_LT(trace_text.size(), 2000000u);
    const auto t = trace::read(trace_text);
    EXPECT_EQ(t.problems, std::vector<std::string>{});
    EXPECT_PRED1(near_count, std::stoll(t.other.value("lines_printed", "-1")));
    std::size_t instants = 0;
    for (const auto &e : t.events) {
        instants += e.value("cat", "") == "printed" ? 1 : 0;
    }
    EXPECT_EQ(std::to_string(instants), t.other.value("lines_kept", ""));
    EXPECT_LT(instants, 5000u);
#else
    GTEST_SKIP() << "nlohmann-json3-dev is not installed: the trace was not read back";
#endif
}

} // namespace
