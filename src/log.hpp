// One-line event log. Every line goes to standard output as
// "[bridge] <text>\n"; tests capture the lines instead.
#pragma once

#include <string>
#include <string_view>

namespace nb {

class Log {
 public:
  virtual ~Log() = default;
  // One event, without the "[bridge] " prefix and the line feed.
  virtual void line(std::string_view text) = 0;
  // printf-style convenience around line().
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

class StdoutLog final : public Log {
 public:
  void line(std::string_view text) override;
};

}  // namespace nb
