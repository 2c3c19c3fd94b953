// Byte sequences written as hexadecimal text in tests ("45 00 00 1f ...").
#pragma once

#include <string_view>

#include "packet/bytes.hpp"

namespace nb::test {

// Every pair of hexadecimal digits is one byte; anything else is ignored.
inline Bytes hexBytes(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace nb::test
