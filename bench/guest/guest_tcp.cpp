#include "guest/guest_tcp.hpp"

#include <algorithm>

#include "packet/checksum.hpp"

namespace nbguest {

using namespace nb;

size_t writeGuestTcp(MutableByteSpan room, const GuestSegment& s, ByteSpan data) {
  TcpHeaderFields h{gatewayMAC, guestIP, s.dst, s.srcPort, s.dstPort,
                    s.seq,      s.ack,   s.flags, s.window};
  size_t len = writeTcpFrame(room, h, data);
  // The builders write the gateway's MAC as the source; ours goes there.
  std::copy(guestMAC.begin(), guestMAC.end(), room.begin() + 6);
  return len;
}

size_t writeGuestSynWithOptions(MutableByteSpan room, const GuestSegment& s) {
  const uint8_t options[8] = {2, 4, uint8_t(guestMSS >> 8), uint8_t(guestMSS & 0xff),  // MSS
                              1,                                                       // NOP
                              3, 3, guestWindowShift};  // window scale
  // Built as a segment whose data are the option bytes, then the header
  // is made to cover them and the checksum taken again.
  size_t len = writeGuestTcp(room, s, ByteSpan(options, sizeof options));
  uint8_t* tcp = room.data() + ethernetHeaderLen + ipv4HeaderLen;
  tcp[12] = uint8_t((tcpHeaderLen + sizeof options) / 4 << 4);
  put16(tcp + 16, 0);
  put16(tcp + 16,
        transportChecksum(protoTCP, guestIP, s.dst, ByteSpan(tcp, tcpHeaderLen + sizeof options)));
  return len;
}

size_t writeGuestPing(MutableByteSpan room, uint16_t id, uint16_t seq, ByteSpan data) {
  Bytes icmp(8 + data.size(), 0);
  icmp[0] = 8;  // echo request
  put16(&icmp[4], id);
  put16(&icmp[6], seq);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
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
  if (ip[9] != proto || totalLen < headerLen || ethernetHeaderLen + totalLen > frame.size())
    return std::nullopt;
  return frame.subspan(ethernetHeaderLen + headerLen, totalLen - headerLen);
}

}  // namespace

std::optional<SeenSegment> readTcp(ByteSpan frame) {
  auto seg = ipPayload(frame, protoTCP);
  if (!seg || seg->size() < tcpHeaderLen) return std::nullopt;
  const uint8_t* t = seg->data();
  size_t off = size_t(t[12] >> 4) * 4;
  if (off < tcpHeaderLen || off > seg->size()) return std::nullopt;
  SeenSegment s{be16(t + 2),  be32(t + 4),       be32(t + 8), t[13],
                be16(t + 14), seg->subspan(off), 0,           {}};
  if (!(s.flags & tcpflag::SYN)) return s;
  // Options: kind, length, value; NOP and end-of-list are one byte.
  for (size_t i = tcpHeaderLen; i < off;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= off || t[i + 1] < 2 || i + t[i + 1] > off) break;
    uint8_t len = t[i + 1];
    if (kind == 2 && len == 4) s.mss = be16(t + i + 2);
    if (kind == 3 && len == 3) s.windowShift = t[i + 2];
    i += len;
  }
  return s;
}

std::optional<SeenPingReply> readPingReply(ByteSpan frame) {
  auto icmp = ipPayload(frame, protoICMP);
  if (!icmp || icmp->size() < 8 || (*icmp)[0] != 0) return std::nullopt;
  return SeenPingReply{be16(icmp->data() + 4), be16(icmp->data() + 6)};
}

std::optional<SeenDatagram> readUdp(ByteSpan frame) {
  auto dgram = ipPayload(frame, protoUDP);
  if (!dgram || dgram->size() < udpHeaderLen) return std::nullopt;
  return SeenDatagram{be16(dgram->data() + 2), dgram->subspan(udpHeaderLen)};
}

}  // namespace nbguest
