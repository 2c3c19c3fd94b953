#include "packet/checksum.hpp"

namespace nb {

uint64_t checksumAdd(uint64_t sum, ByteSpan data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Sum 32-bit big-endian words into a 64-bit accumulator; the fold below
  // turns it back into the 16-bit one's-complement sum.
  while (n >= 4) {
    sum += uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += uint32_t(p[0]) << 8 | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t(p[0]) << 8;
  return sum;
}

uint16_t checksumFinish(uint64_t sum) {
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return uint16_t(~sum);
}

uint16_t checksum(ByteSpan data) { return checksumFinish(checksumAdd(0, data)); }

static uint64_t pseudoHeaderSum(uint8_t proto, const IPv4& src, const IPv4& dst, size_t len) {
  uint64_t sum = 0;
  sum = checksumAdd(sum, src);
  sum = checksumAdd(sum, dst);
  sum += proto;
  sum += uint32_t(len);
  return sum;
}

uint16_t transportChecksum(uint8_t proto, const IPv4& src, const IPv4& dst, ByteSpan segment) {
  return checksumFinish(checksumAdd(pseudoHeaderSum(proto, src, dst, segment.size()), segment));
}

uint16_t transportChecksum(uint8_t proto, const IPv4& src, const IPv4& dst, ByteSpan header,
                           ByteSpan data) {
  // Both transport headers have an even length, so the data's words stay
  // aligned after the header.
  uint64_t sum = pseudoHeaderSum(proto, src, dst, header.size() + data.size());
  sum = checksumAdd(sum, header);
  sum = checksumAdd(sum, data);
  return checksumFinish(sum);
}

}  // namespace nb
