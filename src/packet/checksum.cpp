#include "packet/checksum.hpp"

#include <bit>
#include <cstring>

namespace nb {

namespace {

// Folds a 64-bit sum of 16-bit words into 16 bits with end-around carry.
uint16_t fold16(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// The one's-complement sum of whole 8-byte words, loaded in the machine's
// own byte order with the carries kept: one add and one add-with-carry per
// word. The sum does not depend on where the 16-bit words are cut (RFC
// 1071), so a little-endian machine only swaps the bytes of the folded
// result.
uint16_t sumWords(const uint8_t* p, size_t words) {
  unsigned __int128 a = 0, b = 0;
  for (; words >= 2; words -= 2, p += 16) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a += x;
    b += y;
  }
  if (words == 1) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    a += x;
  }
  a += b;
  // Each half holds at most 2^64 - 1, and the sum of the two halves fits in
  // 65 bits: fold the carry back in once more.
  uint64_t lo = uint64_t(a), hi = uint64_t(a >> 64);
  uint64_t s = lo + hi;
  if (s < lo) ++s;
  uint16_t folded = fold16(s);
  if constexpr (std::endian::native == std::endian::little) folded = uint16_t(folded << 8 | folded >> 8);
  return folded;
}

}  // namespace

uint64_t checksumAdd(uint64_t sum, ByteSpan data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  // The bulk in machine words; the rest as 16-bit big-endian words into the
  // 64-bit accumulator, which checksumFinish folds.
  if (n >= 16) {
    sum += sumWords(p, n / 8);
    p += n / 8 * 8;
    n %= 8;
  }
  while (n >= 2) {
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
