// Builders of frames as a guest would send them.
#pragma once

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace nb::test {

// Builds complete Ethernet frames to the gateway's MAC: the UDP and TCP helpers have a packet
// builder make an IPv4 packet, cut off its IP header and let guestIPv4 wrap the rest.
inline constexpr MAC guestMAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// An IPv4 frame from the guest carrying `payload` with protocol `proto`.
inline Bytes guestIPv4(const IPv4& src, const IPv4& dst, uint8_t proto, ByteSpan payload,
                       uint16_t id = 0, uint16_t flagsAndOffset = 0, const MAC& srcMAC = guestMAC) {
  // No padding is added: a 4-byte payload gives 14 + 20 + 4 = 38 bytes, below Ethernet's 60-byte
  // minimum.
  Bytes frame(ethernetHeaderLen + ipv4HeaderLen + payload.size());
  writeEthernetHeader(frame.data(), gatewayMAC, srcMAC, etherTypeIPv4);
  // The 16-bit total length includes the IPv4 header, so `payload` may hold at most 65515 bytes.
  writeIPv4Header(frame.data() + ethernetHeaderLen, src, dst, proto,
                  uint16_t(ipv4HeaderLen + payload.size()), id, flagsAndOffset);
  std::copy(payload.begin(), payload.end(), frame.begin() + ethernetHeaderLen + ipv4HeaderLen);
  return frame;
}

inline Bytes guestUDP(const IPv4& src, uint16_t srcPort, const IPv4& dst, uint16_t dstPort,
                      ByteSpan data, const MAC& srcMAC = guestMAC) {
  Bytes packet = udpPacket(src, dst, srcPort, dstPort, data);
  // The zeros, id and fragment field, are spelled out only to reach `srcMAC`.
  return guestIPv4(src, dst, protoUDP,
                   ByteSpan(packet).subspan(ipv4HeaderLen), 0, 0, srcMAC);
}

inline Bytes guestTCP(const IPv4& src, uint16_t srcPort, const IPv4& dst, uint16_t dstPort,
                      uint32_t seq, uint32_t ack, uint8_t flags, ByteSpan data = {},
                      uint16_t window = 65535, ByteSpan options = {}) {
  Bytes packet = tcpPacket(src, dst, srcPort, dstPort, seq, ack, flags, data, window, options);
  // Both builders need the same addresses, because the TCP checksum covers them.
  return guestIPv4(src, dst, protoTCP, ByteSpan(packet).subspan(ipv4HeaderLen));
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace nb::test
