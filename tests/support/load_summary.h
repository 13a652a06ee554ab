// The summary the load client (tools/zmr_load) prints when it ends: "  <name>:  <number> ..."
// lines, read by the tests that run it.
#ifndef ZMR_TESTS_SUPPORT_LOAD_SUMMARY_H
#define ZMR_TESTS_SUPPORT_LOAD_SUMMARY_H

#include <initializer_list>
#include <string>
#include <utility>

namespace zmr_test {

// The number after "name:" in the summary (a count, or milliseconds with a fraction); -1 when
// the line is missing.
double summary_value(const std::string &output, const std::string &name);

// Each named value of the summary is the one given.
void expect_summary(const std::string &output, std::initializer_list<std::pair<const char *, double>> values);

}  // namespace zmr_test

#endif
