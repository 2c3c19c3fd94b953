// A log that keeps its lines for the test to read.
#pragma once

#include <string>
#include <vector>

#include "base/log.hpp"

namespace nb::test {

class CaptureLog final : public Log {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

}  // namespace nb::test
