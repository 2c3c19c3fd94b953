// One-line messages of tapwire on standard error.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace tapwire {

[[gnu::format(printf, 1, 2)]] inline void note(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "tapwire: %s\n", line);
}

}  // namespace tapwire
