// The load client's summary (see load_summary.h).
#include "support/load_summary.h"

#include <gtest/gtest.h>

#include <regex>

namespace zmr_test {

// Looks up figures in the load client's printed output by a regular expression built from the
// name, and compares them with expected ones.
double summary_value(const std::string &output, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("\n  " + name + ":\\s+(-?[0-9.]+)"))) return -1;
    return std::stod(m[1].str());
}

void expect_summary(const std::string &output, std::initializer_list<std::pair<const char *, double>> values) {
    // EXPECT_EQ carries on after a mismatch, so one run reports each wrong value.
    for (const auto &v : values) EXPECT_EQ(summary_value(output, v.first), v.second) << v.first << "\n" << output;
}

}  // namespace zmr_test
