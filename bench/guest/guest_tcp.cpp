#include "guest/guest_tcp.hpp"

#include <algorithm>

namespace nbguest {

using namespace nb;

size_t writeGuestTcp(MutableByteSpan room, const GuestSegment& s, ByteSpan data) {
  TcpHeaderFields h{gatewayMAC, guestIP, s.dst, s.srcPort, s.dstPort,
                    s.seq,      s.ack,   s.flags, guestWindow};
  size_t len = writeTcpFrame(room, h, data);
  // The builders write the gateway's MAC as the source; ours goes there.
  std::copy(guestMAC.begin(), guestMAC.end(), room.begin() + 6);
  return len;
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
  return SeenSegment{be16(t + 2), be32(t + 4), be32(t + 8), t[13], be16(t + 14),
                     seg->subspan(off)};
}

std::optional<SeenDatagram> readUdp(ByteSpan frame) {
  auto dgram = ipPayload(frame, protoUDP);
  if (!dgram || dgram->size() < udpHeaderLen) return std::nullopt;
  return SeenDatagram{be16(dgram->data() + 2), dgram->subspan(udpHeaderLen)};
}

}  // namespace nbguest
