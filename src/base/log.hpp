// One-line event log. Every line goes to standard output as
// "[bridge] <text>\n" (log_writer.hpp); tests capture the lines instead.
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

// Text a guest or a client chose (a DNS name, an Origin header, a request
// path), made fit for one line: control bytes, which could forge or break
// lines, are written as \xNN, and beyond logging::clientTextBytes the text
// is cut and its length said ("https://aaaa... (15360 bytes)"). Ordinary
// text comes back as it is.
std::string logSafe(std::string_view text);

}  // namespace nb
