/*
 * Turns formatted events into text for line(), and fits outside text to one line by cutting it
 * first and escaping what remains.
 */
#include "base/log.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/log_limits.hpp"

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
  // The first vsnprintf used up the argument list, so it must be started again.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  // Drops the terminating NUL, which vsnprintf needed room for.
  big.resize(size_t(n));
  line(big);
}

std::string logSafe(std::string_view text) {
  std::string_view shown = text;
  if (shown.size() > logging::clientTextBytes) {
    // Cut before a UTF-8 continuation byte, not through a character.
    size_t cut = logging::clientTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size());
  for (unsigned char c : shown) {
    // Escaping follows the cut, so 256 control bytes can still grow to 1024 characters.
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(char(c));
    }
  }
  // Gives the length before cutting and escaping.
  if (shown.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace nb
