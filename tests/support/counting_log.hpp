// A log for floods: it counts every line but keeps only those a test asks
// about, so that 20,000 "TCP ..." lines do not show up as memory growth.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace nb::test {

class CountingLog : public Log {
 public:
  // Lines beginning with one of these are kept in `kept`.
  explicit CountingLog(std::vector<std::string> keep = {"limit reached"})
      : keep_(std::move(keep)) {}

  void line(std::string_view text) override {
    ++lines;
    for (const auto& prefix : keep_) {
      if (text.substr(0, prefix.size()) == prefix) {
        kept.emplace_back(text);
        return;
      }
    }
  }
  size_t keptStartingWith(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : kept) n += l.substr(0, prefix.size()) == prefix;
    return n;
  }

  size_t lines = 0;
  std::vector<std::string> kept;

 private:
  std::vector<std::string> keep_;
};

}  // namespace nb::test
