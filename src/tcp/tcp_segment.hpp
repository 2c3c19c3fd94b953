// A guest TCP segment as the relay reads it, and sequence-number arithmetic.
#pragma once

#include <optional>

#include "packet/bytes.hpp"
#include "packet/drops.hpp"

namespace nb {

struct TcpSegment {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  // Both refer to the guest's frame; valid only while the frame is handled.
  ByteSpan options;
  ByteSpan data;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Checks the length and the header length of a segment; nothing, with the
// reason in `why`, when the segment is malformed. Options are left unread
// and the checksum is not verified.
std::optional<TcpSegment> parseTcpSegment(ByteSpan segment, Drop* why = nullptr);

// Sequence numbers wrap modulo 2^32; `a` is before `b` when the distance
// from `a` forward to `b` is less than half the space.
inline int32_t seqDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }
inline bool seqBefore(uint32_t a, uint32_t b) { return seqDiff(a, b) < 0; }
inline bool seqAtOrBefore(uint32_t a, uint32_t b) { return seqDiff(a, b) <= 0; }

}  // namespace nb
