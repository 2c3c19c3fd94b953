// Figures a flood or fault test reports: recorded as test properties (in
// the XML report) and printed, one line each, for tests/ROBUSTNESS.md.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace nb::test {

inline void figure(const std::string& name, double value, const char* unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  ::testing::Test::RecordProperty(name, text);
  std::printf("[ figure   ] %s = %s %s\n", name.c_str(), text, unit);
  std::fflush(stdout);
}

}  // namespace nb::test
