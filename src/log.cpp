#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace nb {

void Log::printf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) < sizeof buf) {
    line(std::string_view(buf, size_t(n)));
    return;
  }
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(size_t(n));
  line(big);
}

void StdoutLog::line(std::string_view text) {
  // One write per line, flushed at once, so that a reader of a pipe sees
  // each event as it happens.
  std::string out;
  out.reserve(text.size() + 10);
  out.append("[bridge] ").append(text).push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nb
