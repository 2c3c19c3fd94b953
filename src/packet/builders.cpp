/*
 * Lays out Ethernet, IPv4, TCP and UDP headers around a payload. The frame writers work front to
 * back in the caller's buffer: Ethernet header, IPv4 header, transport header, payload, then the
 * transport checksum over the finished segment, and last the padding. The functions that return
 * Bytes allocate the buffer themselves; udpPacket and tcpPacket run the frame writers and cut the
 * IPv4 packet out of the result.
 */
#include "packet/builders.hpp"

#include <cstring>

#include "packet/checksum.hpp"

namespace nb {

size_t writeEthernetHeader(uint8_t* out, const MAC& dst, const MAC& src, uint16_t etherType) {
  std::memcpy(out, dst.data(), 6);
  std::memcpy(out + 6, src.data(), 6);
  put16(out + 12, etherType);
  return ethernetHeaderLen;
}

void writeIPv4Header(uint8_t* out, const IPv4& src, const IPv4& dst, uint8_t proto,
                     uint16_t totalLen, uint16_t id, uint16_t flagsAndOffset) {
  // Version 4 and a header of 5 words of 4 bytes, matching the 20 bytes of ipv4HeaderLen.
  out[0] = 0x45;
  out[1] = 0;
  put16(out + 2, totalLen);
  put16(out + 4, id);
  put16(out + 6, flagsAndOffset);
  out[8] = 64;
  out[9] = proto;
  // The checksum covers its own field, which must count as zero; the buffer may hold old bytes.
  put16(out + 10, 0);
  std::memcpy(out + 12, src.data(), 4);
  std::memcpy(out + 16, dst.data(), 4);
  put16(out + 10, checksum(ByteSpan(out, ipv4HeaderLen)));
}

// The IPv4 total length is written without the padding, so a receiver can tell the added zeros
// from data. The buffer must have room for 60 bytes even when `len` is smaller.
size_t padFrame(uint8_t* frame, size_t len) {
  if (len >= minFrameLen) return len;
  std::memset(frame + len, 0, minFrameLen - len);
  return minFrameLen;
}

size_t writeTcpFrame(MutableByteSpan out, const TcpHeaderFields& h, ByteSpan data) {
  return writeTcpFrame(out, h, data, {});
}

size_t writeTcpFrame(MutableByteSpan out, const TcpHeaderFields& h, ByteSpan first,
                     ByteSpan more) {
  size_t dataLen = first.size() + more.size();
  size_t headerLen = tcpHeaderLen + h.options.size();
  uint8_t* f = out.data();
  writeEthernetHeader(f, h.dstMAC, gatewayMAC, etherTypeIPv4);
  uint8_t* ip = f + ethernetHeaderLen;
  // The length field has 16 bits, so headers and payload together must stay within 65535.
  writeIPv4Header(ip, h.src, h.dst, protoTCP, uint16_t(ipv4HeaderLen + headerLen + dataLen), 0);
  uint8_t* tcp = ip + ipv4HeaderLen;
  put16(tcp, h.srcPort);
  put16(tcp + 2, h.dstPort);
  put32(tcp + 4, h.seq);
  put32(tcp + 8, h.ack);
  // The upper four bits hold the header length in 4-byte words: 20 bytes give 0x50, and 24 with
  // options give 0x60. A length that is no multiple of 4 would be rounded down here.
  tcp[12] = uint8_t(headerLen / 4 << 4);
  tcp[13] = h.flags;
  put16(tcp + 14, h.window);
  put16(tcp + 16, 0);
  // The urgent pointer, unused but cleared because the buffer is not zeroed beforehand.
  put16(tcp + 18, 0);
  if (!h.options.empty()) std::memcpy(tcp + tcpHeaderLen, h.options.data(), h.options.size());
  uint8_t* data = tcp + headerLen;
  if (!first.empty()) std::memcpy(data, first.data(), first.size());
  if (!more.empty()) std::memcpy(data + first.size(), more.data(), more.size());
  // Must follow both payload copies and the options, since the sum reads them from the frame.
  put16(tcp + 16, transportChecksum(protoTCP, h.src, h.dst, ByteSpan(tcp, headerLen + dataLen)));
  return padFrame(f, ethernetHeaderLen + ipv4HeaderLen + headerLen + dataLen);
}

size_t writeUdpFrame(MutableByteSpan out, const MAC& dstMAC, const IPv4& src, const IPv4& dst,
                     uint16_t srcPort, uint16_t dstPort, ByteSpan data) {
  uint8_t* f = out.data();
  writeEthernetHeader(f, dstMAC, gatewayMAC, etherTypeIPv4);
  uint8_t* ip = f + ethernetHeaderLen;
  writeIPv4Header(ip, src, dst, protoUDP, uint16_t(ipv4HeaderLen + udpHeaderLen + data.size()), 0);
  uint8_t* udp = ip + ipv4HeaderLen;
  put16(udp, srcPort);
  put16(udp + 2, dstPort);
  // Counts the UDP header too: 12 bytes of data give 20.
  put16(udp + 4, uint16_t(udpHeaderLen + data.size()));
  put16(udp + 6, 0);
  if (!data.empty()) std::memcpy(udp + udpHeaderLen, data.data(), data.size());
  // A computed 0 is sent as 0 (no checksum), as the wire format fixes.
  put16(udp + 6, transportChecksum(protoUDP, src, dst, ByteSpan(udp, udpHeaderLen + data.size())));
  return padFrame(f, ethernetHeaderLen + ipv4HeaderLen + udpHeaderLen + data.size());
}

Bytes ethernet(const MAC& dst, const MAC& src, uint16_t etherType, ByteSpan payload) {
  // Zero-filled at no less than the minimum frame length, so a short payload needs no padFrame.
  Bytes frame(frameLen(payload.size()), 0);
  writeEthernetHeader(frame.data(), dst, src, etherType);
  if (!payload.empty()) std::memcpy(frame.data() + ethernetHeaderLen, payload.data(), payload.size());
  return frame;
}

Bytes ipv4(const IPv4& src, const IPv4& dst, uint8_t proto, ByteSpan payload, uint16_t id) {
  Bytes packet(ipv4HeaderLen + payload.size(), 0);
  writeIPv4Header(packet.data(), src, dst, proto, uint16_t(packet.size()), id);
  if (!payload.empty()) std::memcpy(packet.data() + ipv4HeaderLen, payload.data(), payload.size());
  return packet;
}

Bytes udpPacket(const IPv4& src, const IPv4& dst, uint16_t srcPort, uint16_t dstPort,
                ByteSpan data) {
  Bytes frame(udpFrameLen(data.size()));
  // The zero MAC is a filler: the Ethernet header is cut off below.
  writeUdpFrame(frame, MAC{}, src, dst, srcPort, dstPort, data);
  return Bytes(frame.begin() + ethernetHeaderLen,
               frame.begin() + ethernetHeaderLen + ipv4HeaderLen + udpHeaderLen + data.size());
}

Bytes tcpPacket(const IPv4& src, const IPv4& dst, uint16_t srcPort, uint16_t dstPort, uint32_t seq,
                uint32_t ack, uint8_t flags, ByteSpan data, uint16_t window, ByteSpan options) {
  Bytes frame(tcpFrameLen(data.size(), options.size()));
  writeTcpFrame(frame,
                TcpHeaderFields{MAC{}, src, dst, srcPort, dstPort, seq, ack, flags, window, options},
                data);
  // Taken from the parts and not from the frame's size, which may include padding: without data or
  // options the packet has 40 bytes, while its frame has 60.
  size_t packetLen = ipv4HeaderLen + tcpHeaderLen + options.size() + data.size();
  return Bytes(frame.begin() + ethernetHeaderLen, frame.begin() + ethernetHeaderLen + packetLen);
}

}  // namespace nb
