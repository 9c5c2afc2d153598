// The comparison of a lesson's theory with its run, as the recorder's text
// ends with it, read back by the tests.
#pragma once

#include "runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace theory_table
{

// One row of the text's comparison: its name, its values ("theory 4096 |
// run 4096 | agrees") and what could explain a disagreement.
struct TableRow {
    std::string what, values, why;

    // The value after `name` ("theory "), up to the next " | ".
    std::string field(const std::string &name) const
    {
        const std::string text = " | " + values + " | ";
        const auto at = text.find(" | " + name);
        if (at == std::string::npos) {
            return "";
        }
        const auto from = at + 3 + name.size();
        return text.substr(from, text.find(" | ", from) - from);
    }
    bool agrees() const
    {
        return values.find("| agrees") != std::string::npos;
    }
    bool disagrees() const
    {
        return values.find("| DISAGREES") != std::string::npos;
    }
};

// The comparison at the end of the text on standard error.
inline std::vector<TableRow> table_of(const std::string &text, const std::string &lesson)
{
    std::vector<TableRow> rows;
    const auto lines = runner::split_lines(text);
    const auto start = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.rfind("theory beside the run: " + lesson + " ", 0) == 0;
    });
    if (start == lines.end()) {
        return rows;
    }
    for (auto l = std::next(start); l != lines.end(); ++l) {
        if (l->rfind("      why: ", 0) == 0 && !rows.empty()) {
            rows.back().why = l->substr(11);
        } else if (l->rfind("      ", 0) == 0 && !rows.empty()) {
            rows.back().values = l->substr(6);
        } else if (l->rfind("  ", 0) == 0) {
            rows.push_back({l->substr(2), "", ""});
        }
    }
    return rows;
}

inline const TableRow *row_named(const std::vector<TableRow> &rows, const std::string &start)
{
    const auto found = std::find_if(rows.begin(), rows.end(),
                                    [&](const TableRow &r) { return r.what.rfind(start, 0) == 0; });
    return found != rows.end() ? &*found : nullptr;
}

// The kernel's weights of nice 0 to 19 (the test's own copy).
constexpr int weights[20] = {1024, 820, 655, 526, 423, 335, 272, 215, 172, 137,
                             110,  87,  70,  56,  45,  36,  29,  23,  18,  15};

// The table of a pinned cpushare's run, in `text`: each child's nice value
// as the lesson sets it, and its share of the children's processor time
// within a point of its weight over the five weights.
inline void expect_cpushare_shares_follow_weights(const std::string &text)
{
    const auto rows = table_of(text, "cpushare");
    // Each child's nice value, then its share: the theory's share is its
    // weight over the five weights of the nice values the table names.
    std::vector<int> nices;
    for (int k = 1; k <= 5; ++k) {
        const std::string child = "child " + std::to_string(k) + " ";
        const TableRow *nice = row_named(rows, child);
        ASSERT_NE(nice, nullptr) << text;
        EXPECT_TRUE(nice->agrees()) << nice->values;
        nices.push_back(std::atoi(nice->field("theory ").c_str()));
    }
    double all = 0;
    for (int n : nices) {
        all += weights[std::clamp(n, 0, 19)];
    }
    int shares = 0;
    for (const auto &r : rows) {
        if (r.what.find("share of the children's processor time") == std::string::npos) {
            continue;
        }
        const double theory = std::atof(r.field("theory ").c_str());
        EXPECT_NEAR(theory, 100 * weights[std::clamp(nices.at(shares), 0, 19)] / all, 0.051)
            << r.what;
        EXPECT_TRUE(r.agrees()) << r.what << ": " << r.values << "\n" << text;
        EXPECT_NE(r.values.find("(within 1 point)"), std::string::npos) << r.values;
        ++shares;
    }
    EXPECT_EQ(shares, 5) << text;
}

} // namespace theory_table
