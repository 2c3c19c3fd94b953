// The Internet checksum (RFC 1071) and the UDP/TCP pseudo-header checksum.
#pragma once

#include "packet/bytes.hpp"

namespace nb {

// Adds the bytes to a running one's-complement sum as big-endian 16-bit
// words, an odd last byte as the high byte of a word. A sum built from
// several pieces needs every piece but the last to have an even length.
uint64_t checksumAdd(uint64_t sum, ByteSpan data);
// Folds a running sum to 16 bits and complements it.
uint16_t checksumFinish(uint64_t sum);

uint16_t checksum(ByteSpan data);
// Checksum of a UDP or TCP segment (its checksum field zero) with the
// 12-byte pseudo-header in front.
uint16_t transportChecksum(uint8_t proto, const IPv4& src, const IPv4& dst, ByteSpan segment);
// The same for a segment whose header and data lie apart.
uint16_t transportChecksum(uint8_t proto, const IPv4& src, const IPv4& dst, ByteSpan header,
                           ByteSpan data);

}  // namespace nb
