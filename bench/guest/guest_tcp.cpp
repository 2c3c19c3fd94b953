/*
 * Builds complete Ethernet frames in a caller's buffer and reads the frames that come back. Each
 * writer returns the frame's length, which the caller needs to know how much of the buffer to
 * send. The readers share one step that checks the Ethernet and IPv4 headers and narrows the frame
 * to its payload, and they return nullopt for a frame of another kind or one cut short. The data
 * spans they return point into the frame passed in, so they last no longer than its buffer.
 */
#include "guest/guest_tcp.hpp"

#include <algorithm>

#include "packet/checksum.hpp"
#include "packet/tcp_options.hpp"

namespace nbguest {

using namespace nb;

size_t writeGuestTcp(MutableByteSpan room, const GuestSegment& s, ByteSpan data, ByteSpan options) {
  TcpHeaderFields h{gatewayMAC, guestIP, s.dst,   s.srcPort, s.dstPort,
                    s.seq,      s.ack,   s.flags, s.window,  options};
  // The IPv4 and TCP checksums leave out the Ethernet header, so the source MAC at bytes 6 to 11
  // can change afterwards without a new sum.
  size_t len = writeTcpFrame(room, h, data);
  // The builders write the gateway's MAC as the source; ours goes there.
  std::copy(guestMAC.begin(), guestMAC.end(), room.begin() + 6);
  return len;
}

size_t writeGuestSynWithOptions(MutableByteSpan room, const GuestSegment& s) {
  uint8_t options[maxTcpSynOptionsLen];
  size_t len = writeTcpSynOptions(options, guestMSS, guestWindowShift);
  return writeGuestTcp(room, s, {}, ByteSpan(options, len));
}

size_t writeGuestPing(MutableByteSpan room, uint16_t id, uint16_t seq, ByteSpan data) {
  Bytes icmp(8 + data.size(), 0);
  icmp[0] = 8;  // echo request
  put16(&icmp[4], id);
  put16(&icmp[6], seq);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  // Summed last, while bytes 2 and 3 are still zero: the checksum covers the whole message with
  // its own field taken as zero.
  put16(&icmp[2], checksum(icmp));
  Bytes frame =
      ethernet(gatewayMAC, guestMAC, etherTypeIPv4, ipv4(guestIP, gatewayIP, protoICMP, icmp, seq));
  std::copy(frame.begin(), frame.end(), room.begin());
  return frame.size();
}

size_t writeGuestUdp(MutableByteSpan room, const IPv4& dst, uint16_t srcPort, uint16_t dstPort,
                     ByteSpan data) {
  size_t len = writeUdpFrame(room, gatewayMAC, guestIP, dst, srcPort, dstPort, data);
  std::copy(guestMAC.begin(), guestMAC.end(), room.begin() + 6);
  return len;
}

namespace {

// The IPv4 payload of a frame with protocol `proto`, trimmed to the
// packet's own length (frames to the guest are padded to 60 bytes).
std::optional<ByteSpan> ipPayload(ByteSpan frame, uint8_t proto) {
  if (frame.size() < ethernetHeaderLen + ipv4HeaderLen) return std::nullopt;
  if (be16(frame.data() + 12) != etherTypeIPv4) return std::nullopt;
  const uint8_t* ip = frame.data() + ethernetHeaderLen;
  size_t headerLen = size_t(ip[0] & 0x0f) * 4;
  size_t totalLen = be16(ip + 2);
  // Keeps the subtraction below from wrapping and the span inside the frame. A 60-byte frame with
  // a total length of 40 and a 20-byte header yields 20 bytes from offset 34; the 6 bytes of
  // padding are left out.
  if (ip[9] != proto || totalLen < headerLen || ethernetHeaderLen + totalLen > frame.size())
    return std::nullopt;
  return frame.subspan(ethernetHeaderLen + headerLen, totalLen - headerLen);
}

}  // namespace

std::optional<SeenSegment> readTcp(ByteSpan frame) {
  auto seg = ipPayload(frame, protoTCP);
  if (!seg || seg->size() < tcpHeaderLen) return std::nullopt;
  const uint8_t* t = seg->data();
  // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20, a header without options.
  size_t off = size_t(t[12] >> 4) * 4;
  if (off < tcpHeaderLen || off > seg->size()) return std::nullopt;
  SeenSegment s{be16(t + 2), be32(t + 4), be32(t + 8), t[13], be16(t + 14), seg->subspan(off), {}};
  if (s.flags & tcpflag::SYN)
    s.options = parseTcpSynOptions(seg->subspan(tcpHeaderLen, off - tcpHeaderLen));
  return s;
}

std::optional<SeenPingReply> readPingReply(ByteSpan frame) {
  auto icmp = ipPayload(frame, protoICMP);
  // Type 0 is an echo reply; the size test covers the identifier and sequence number read below.
  if (!icmp || icmp->size() < 8 || (*icmp)[0] != 0) return std::nullopt;
  return SeenPingReply{be16(icmp->data() + 4), be16(icmp->data() + 6)};
}

std::optional<SeenDatagram> readUdp(ByteSpan frame) {
  auto dgram = ipPayload(frame, protoUDP);
  if (!dgram || dgram->size() < udpHeaderLen) return std::nullopt;
  return SeenDatagram{be16(dgram->data() + 2), dgram->subspan(udpHeaderLen)};
}

}  // namespace nbguest
