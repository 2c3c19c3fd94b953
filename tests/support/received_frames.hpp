// UDP and TCP as the guest receives them: each read back from a frame the
// gateway sent into one decoded type that owns its bytes, so that a test
// may keep it after the frame is gone. ICMP has its own (icmp_frames.hpp).
#pragma once

#include <optional>

#include "tcp/tcp_segment.hpp"
#include "packet/addressing.hpp"
#include "packet/checksum.hpp"
#include "packet/ipv4.hpp"
#include "packet/tcp_options.hpp"

namespace nb::test {

// A UDP datagram as the guest receives it, read back from a frame.
struct ReceivedUdp {
  MAC dstMAC{};
  IPv4 src{};
  IPv4 dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Bytes data;
  bool checksumOK = false;
};

inline std::optional<ReceivedUdp> readUdpFrame(ByteSpan frame) {
  auto p = parseIPv4(frame);
  if (!p || p->proto != protoUDP || p->isFragment()) return std::nullopt;
  Reader r(p->payload);
  if (!r.has(0, udpHeaderLen) || *r.u16(4) != r.size()) return std::nullopt;
  ReceivedUdp u;
  u.dstMAC = p->dstMAC;
  u.src = p->srcIP;
  u.dst = p->dstIP;
  u.srcPort = *r.u16(0);
  u.dstPort = *r.u16(2);
  u.data.assign(p->payload.begin() + udpHeaderLen, p->payload.end());
  u.checksumOK = transportChecksum(protoUDP, p->srcIP, p->dstIP, p->payload) == 0;
  return u;
}

// A TCP segment as the guest receives it.
struct ReceivedTcp {
  IPv4 src{};
  IPv4 dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  Bytes data;
  // The options area's length, and what it says.
  size_t optionsLen = 0;
  TcpSynOptions options;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// The segment in a TCP payload from `src` to `dst`; nothing when its
// header does not fit. The checksum is the reader's to check.
inline std::optional<ReceivedTcp> readTcpSegment(const IPv4& src, const IPv4& dst, ByteSpan payload) {
  auto s = parseTcpSegment(payload);
  if (!s) return std::nullopt;
  return ReceivedTcp{src,
                     dst,
                     s->srcPort,
                     s->dstPort,
                     s->seq,
                     s->ack,
                     s->flags,
                     s->window,
                     Bytes(s->data.begin(), s->data.end()),
                     s->options.size(),
                     parseTcpSynOptions(s->options)};
}

inline std::optional<ReceivedTcp> readTcpFrame(ByteSpan frame) {
  auto p = parseIPv4(frame);
  if (!p || p->proto != protoTCP || p->isFragment()) return std::nullopt;
  return readTcpSegment(p->srcIP, p->dstIP, p->payload);
}

}  // namespace nb::test
