/*
 * Turns a raw Ethernet frame into an Ipv4Packet, checking lengths from the outside in so that each
 * read and subtraction rests on a test already passed.
 */
#include "packet/ipv4.hpp"

#include "packet/addressing.hpp"

namespace nb {

std::optional<Ipv4Packet> parseIPv4(ByteSpan frame, Drop* why) {
  auto fail = [why](Drop d) -> std::optional<Ipv4Packet> {
    if (why) *why = d;
    return std::nullopt;
  };
  Reader r(frame);
  if (!r.has(0, ethernetHeaderLen + ipv4HeaderLen)) return fail(Drop::IPv4TooShort);
  uint8_t versionAndLength = *r.u8(14);
  if (versionAndLength >> 4 != 4) return fail(Drop::IPv4BadVersion);
  // The low four bits count 32-bit words: 0x46 gives 24 bytes, 4 of them options.
  size_t headerLen = size_t(versionAndLength & 0x0f) * 4;
  if (headerLen < ipv4HeaderLen) return fail(Drop::IPv4BadHeaderLength);
  size_t totalLen = *r.u16(16);
  if (totalLen < headerLen) return fail(Drop::IPv4BadTotalLength);
  if (!r.has(ethernetHeaderLen, totalLen)) return fail(Drop::IPv4Truncated);

  Ipv4Packet p;
  p.dstMAC = *r.array<6>(0);
  p.srcMAC = *r.array<6>(6);
  p.id = *r.u16(18);
  uint16_t flagsAndOffset = *r.u16(20);
  p.moreFragments = (flagsAndOffset & 0x2000) != 0;
  // For 0x2003 more fragments follow and the offset is 24; the largest, 8191 * 8 = 65528, still
  // fits 16 bits.
  p.fragmentOffset = uint16_t((flagsAndOffset & 0x1fff) * 8);
  p.ttl = *r.u8(22);
  p.proto = *r.u8(23);
  p.srcIP = *r.array<4>(26);
  p.dstIP = *r.array<4>(30);
  p.payload = *r.slice(ethernetHeaderLen + headerLen, totalLen - headerLen);
  p.largestFrame = ethernetHeaderLen + totalLen;
  return p;
}

}  // namespace nb
