// Builders of every frame we send to the guest.
//
// The `write*` forms build a whole Ethernet frame in place into a buffer the
// caller provides (the outgoing queue on the hot path) and return its length;
// the buffer must hold at least the `*FrameLen` of the frame. The
// vector-returning forms are conveniences for the cold paths and tests.
#pragma once

#include <algorithm>

#include "packet/addressing.hpp"
#include "packet/bytes.hpp"

namespace nb {

namespace tcpflag {
inline constexpr uint8_t FIN = 0x01;
inline constexpr uint8_t SYN = 0x02;
inline constexpr uint8_t RST = 0x04;
inline constexpr uint8_t PSH = 0x08;
inline constexpr uint8_t ACK = 0x10;
inline constexpr uint8_t CWR = 0x80;
}  // namespace tcpflag

inline constexpr uint16_t defaultTcpWindow = 8192;

inline constexpr size_t frameLen(size_t payloadLen) {
  return std::max(minFrameLen, ethernetHeaderLen + payloadLen);
}
inline constexpr size_t udpFrameLen(size_t dataLen) {
  return frameLen(ipv4HeaderLen + udpHeaderLen + dataLen);
}
inline constexpr size_t tcpFrameLen(size_t dataLen, size_t optionsLen = 0) {
  return frameLen(ipv4HeaderLen + tcpHeaderLen + optionsLen + dataLen);
}

struct TcpHeaderFields {
  MAC dstMAC;
  IPv4 src;
  IPv4 dst;
  uint16_t srcPort;
  uint16_t dstPort;
  uint32_t seq;
  uint32_t ack;
  uint8_t flags;
  uint16_t window = defaultTcpWindow;
  // Written after the fixed header; a multiple of 4 bytes, empty on every
  // segment but a SYN of a flow that agrees options.
  ByteSpan options = {};
};

// Ethernet header (from gatewayMAC unless `src` says otherwise); returns 14.
size_t writeEthernetHeader(uint8_t* out, const MAC& dst, const MAC& src, uint16_t etherType);
// 20-byte IPv4 header without options, TTL 64, DF clear.
void writeIPv4Header(uint8_t* out, const IPv4& src, const IPv4& dst, uint8_t proto,
                     uint16_t totalLen, uint16_t id, uint16_t flagsAndOffset = 0);
// Zero-pads a frame of `len` bytes to the 60-byte minimum; returns the length.
size_t padFrame(uint8_t* frame, size_t len);

size_t writeTcpFrame(MutableByteSpan out, const TcpHeaderFields& h, ByteSpan data);
// The payload given in two pieces (`data` then `more`), as it lies in a
// buffer kept in chunks; copied once, like the one-piece form.
size_t writeTcpFrame(MutableByteSpan out, const TcpHeaderFields& h, ByteSpan data, ByteSpan more);
size_t writeUdpFrame(MutableByteSpan out, const MAC& dstMAC, const IPv4& src, const IPv4& dst,
                     uint16_t srcPort, uint16_t dstPort, ByteSpan data);

Bytes ethernet(const MAC& dst, const MAC& src, uint16_t etherType, ByteSpan payload);
Bytes ipv4(const IPv4& src, const IPv4& dst, uint8_t proto, ByteSpan payload, uint16_t id);
Bytes udpPacket(const IPv4& src, const IPv4& dst, uint16_t srcPort, uint16_t dstPort,
                ByteSpan data);
Bytes tcpPacket(const IPv4& src, const IPv4& dst, uint16_t srcPort, uint16_t dstPort, uint32_t seq,
                uint32_t ack, uint8_t flags, ByteSpan data, uint16_t window = defaultTcpWindow,
                ByteSpan options = {});

}  // namespace nb
