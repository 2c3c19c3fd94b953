// The TCP options of a SYN that the relay reads and writes: the maximum
// segment size and the window scale (RFC 9293, RFC 7323). Every other
// option is skipped when read and never written.
#pragma once

#include <cstdint>

#include "packet/bytes.hpp"

namespace nb {

namespace tcpoption {
inline constexpr uint8_t end = 0;
inline constexpr uint8_t nop = 1;
inline constexpr uint8_t mss = 2;
inline constexpr uint8_t windowScale = 3;
inline constexpr uint8_t sackPermitted = 4;
// RFC 7323: a larger shift is taken as 14.
inline constexpr uint8_t maxWindowScale = 14;
}  // namespace tcpoption

struct TcpSynOptions {
  uint16_t mss = 0;         // 0: not offered
  int windowScale = -1;     // -1: not offered; else 0..14
  bool sackPermitted = false;
};

// Reads the options area of a segment (the bytes between the fixed header
// and the data). A malformed option ends the reading; what was read before
// it stands.
TcpSynOptions parseTcpSynOptions(ByteSpan options);

// The options of our SYN or SYN-ACK: MSS, then NOP and window scale when
// `windowScale` is 0..14. Returns the length written, 4 or 8 bytes (a
// multiple of 4, as the header length needs); `out` must hold 8.
size_t writeTcpSynOptions(uint8_t* out, uint16_t mss, int windowScale);
inline constexpr size_t maxTcpSynOptionsLen = 8;

}  // namespace nb
