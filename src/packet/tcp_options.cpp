/*
 * Reads and writes the option list of a SYN, where end and NOP are single bytes and other options
 * carry a length that includes their kind and length bytes.
 */
#include "packet/tcp_options.hpp"

#include <algorithm>

namespace nb {

TcpSynOptions parseTcpSynOptions(ByteSpan options) {
  TcpSynOptions found;
  size_t at = 0;
  while (at < options.size()) {
    uint8_t kind = options[at];
    if (kind == tcpoption::end) break;
    if (kind == tcpoption::nop) {
      ++at;
      continue;
    }
    if (at + 1 >= options.size()) break;
    size_t len = options[at + 1];
    // A length below 2 could not cover its own two bytes, and 0 would keep the loop in place
    // forever.
    if (len < 2 || at + len > options.size()) break;
    if (kind == tcpoption::mss && len == 4) {
      found.mss = uint16_t(options[at + 2] << 8 | options[at + 3]);
    } else if (kind == tcpoption::windowScale && len == 3) {
      found.windowScale = std::min<int>(options[at + 2], tcpoption::maxWindowScale);
    } else if (kind == tcpoption::sackPermitted && len == 2) {
      found.sackPermitted = true;
    }
    at += len;
  }
  return found;
}

size_t writeTcpSynOptions(uint8_t* out, uint16_t mss, int windowScale) {
  out[0] = tcpoption::mss;
  out[1] = 4;
  out[2] = uint8_t(mss >> 8);
  out[3] = uint8_t(mss);
  // An out-of-range scale, such as -1 for not offered, leaves just the 4-byte MSS option.
  if (windowScale < 0 || windowScale > tcpoption::maxWindowScale) return 4;
  out[4] = tcpoption::nop;
  out[5] = tcpoption::windowScale;
  out[6] = 3;
  out[7] = uint8_t(windowScale);
  return 8;
}

}  // namespace nb
