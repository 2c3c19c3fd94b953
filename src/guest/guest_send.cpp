// Datagrams to the guest: whole in one frame when they fit, else in IPv4
// fragments, every frame through sendFrame().
#include "guest/guest.hpp"
#include "packet/builders.hpp"
#include "packet/fragment.hpp"

namespace nb {

void Guest::sendUDP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint16_t srcPort,
                     uint16_t dstPort, ByteSpan data, size_t maxFrameLen) {
  if (data.size() > maxUdpDataLen) return drops.count(Drop::UdpReplyTooLarge);
  if (ethernetHeaderLen + ipv4HeaderLen + udpHeaderLen + data.size() <= maxFrameLen) {
    sendFrame(udpFrameLen(data.size()), [&](MutableByteSpan room) {
      return writeUdpFrame(room, dstMAC, src, dst, srcPort, dstPort, data);
    });
    return;
  }
  if (!link_) return;
  uint8_t header[udpHeaderLen];
  writeUdpHeader(header, src, dst, srcPort, dstPort, data);
  sendFragments(dstMAC, src, dst, protoUDP, takeIPID(), ByteSpan(header), data, maxFrameLen);
}

void Guest::sendFragments(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                           uint16_t id, ByteSpan head, ByteSpan body, size_t maxFrameLen) {
  size_t payloadLen = head.size() + body.size();
  size_t unit = fragmentPayloadLenFor(maxFrameLen);
  for (size_t i = 0, n = fragmentCount(payloadLen, unit); i < n; ++i) {
    bool queued = sendFrame(fragmentFrameLen(payloadLen, i, unit), [&](MutableByteSpan room) {
      return writeFragmentFrame(room, dstMAC, src, dst, proto, id, head, body, i, unit);
    });
    // The guest cannot reassemble a datagram with a fragment missing, so
    // the rest would only take room from other traffic.
    if (!queued) return;
  }
}

}  // namespace nb
