/*
 * Builds ICMP errors around a quoted datagram and rewrites echo identifiers in place. A quote
 * comes from quoteOf, may get other payload bytes, and is then wrapped by icmpErrorMessage, which
 * sums the message last.
 */
#include "packet/icmp_message.hpp"

#include <algorithm>
#include <cstring>

#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace nb {

namespace {
constexpr size_t ttlAt = 8;
constexpr size_t headerChecksumAt = 10;
constexpr size_t checksumAt = 2;
constexpr size_t identifierAt = 4;
}  // namespace

DatagramQuote quoteOf(const Ipv4Packet& datagram) {
  DatagramQuote q{};
  size_t totalLen = std::min<size_t>(ipv4HeaderLen + datagram.payload.size(), 0xffff);
  writeIPv4Header(q.data(), datagram.srcIP, datagram.dstIP, datagram.proto, uint16_t(totalLen),
                  datagram.id);
  q[ttlAt] = datagram.ttl;
  // The checksum covers the time to live just replaced, and is summed with its own field at zero.
  put16(&q[headerChecksumAt], 0);
  put16(&q[headerChecksumAt], checksum(ByteSpan(q.data(), ipv4HeaderLen)));
  return withPayloadStart(q, datagram.payload);
}

DatagramQuote withPayloadStart(DatagramQuote quote, ByteSpan first8) {
  uint8_t* start = quote.data() + ipv4HeaderLen;
  std::memset(start, 0, 8);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!first8.empty()) std::memcpy(start, first8.data(), std::min<size_t>(first8.size(), 8));
  return quote;
}

IcmpError icmpErrorMessage(uint8_t type, uint8_t code, uint32_t info, const DatagramQuote& quote) {
  IcmpError m{};
  m[0] = type;
  m[1] = code;
  if (type == icmp::unreachable && code == icmp::fragmentationNeeded) {
    // Clamped, since a plain cast would turn 65536 into 0.
    put16(&m[6], uint16_t(std::min<uint32_t>(info, 0xffff)));
  } else if (type == icmp::parameterProblem) {
    m[4] = uint8_t(info);
  }
  std::memcpy(m.data() + icmpHeaderLen, quote.data(), quote.size());
  put16(&m[checksumAt], checksum(m));
  return m;
}

uint16_t checksumWithWord(uint16_t sum, uint16_t was, uint16_t now) {
  // HC' = ~(~HC + ~m + m'), in one's-complement arithmetic.
  uint32_t s = uint32_t(uint16_t(~sum)) + uint16_t(~was) + now;
  // Two folds are needed: 0x1ffff folds to 0x10000, then to 1. Changing 1 to 2 under checksum
  // 0xf7fe sums to 0x10801, folds to 0x0802 and gives 0xf7fd.
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

void setEchoIdentifier(MutableByteSpan message, uint16_t id) {
  uint8_t* m = message.data();
  uint16_t was = be16(m + identifierAt);
  put16(m + identifierAt, id);
  uint16_t sum = checksumWithWord(be16(m + checksumAt), was, id);
  // The one case the update gets wrong (RFC 1624, 3): a message of zeros,
  // whose checksum is 0xffff, never 0.
  if (sum == 0) {
    bool zeros = true;
    // The checksum bytes still hold the old value, so the test skips them.
    for (size_t i = 0; i < message.size(); ++i) zeros &= i == checksumAt || i == checksumAt + 1 || m[i] == 0;
    if (zeros) sum = 0xffff;
  }
  put16(m + checksumAt, sum);
}

}  // namespace nb
