// ICMP echo responder for the gateway's own address, and sendIP, which
// numbers every packet it sends from the bridge's identification counter.
// ICMP is never relayed: pings beyond the gateway stay unanswered.
#include <cstring>

#include "guest.hpp"
#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "packet/fragment.hpp"

namespace nb {
namespace {

constexpr size_t icmpHeaderLen = 8;
constexpr uint8_t icmpEchoReply = 0;
constexpr uint8_t icmpEchoRequest = 8;

}  // namespace

void Guest::handleICMP(const ipv4Packet& packet) {
  Reader r(packet.payload);
  if (!r.has(0, icmpHeaderLen)) return drops.count(Drop::IcmpTooShort);
  if (*r.u8(0) != icmpEchoRequest) return drops.count(Drop::IcmpNotEchoRequest);
  if (packet.dstIP != gatewayIP) return drops.count(Drop::IcmpNotForGateway);

  // Code, identifier, sequence number and data go back unchanged; the
  // request's checksum is not trusted, the reply's is computed afresh.
  Bytes reply(packet.payload.begin(), packet.payload.end());
  reply[0] = icmpEchoReply;
  put16(reply.data() + 2, 0);
  put16(reply.data() + 2, checksum(reply));
  sendIP(packet.srcMAC, gatewayIP, packet.srcIP, protoICMP, reply);
}

void Guest::sendIP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                    ByteSpan payload) {
  // The identification is used up even when no browser takes the frame, so
  // that replies are numbered by the order they were made in.
  uint16_t id = takeIPID();
  size_t packetLen = ipv4HeaderLen + payload.size();
  if (packetLen <= linkMTU) {
    return sendFrame(frameLen(packetLen), [&](MutableByteSpan room) {
      uint8_t* f = room.data();
      writeEthernetHeader(f, dstMAC, gatewayMAC, etherTypeIPv4);
      writeIPv4Header(f + ethernetHeaderLen, src, dst, proto, uint16_t(packetLen), id);
      if (!payload.empty()) {
        std::memcpy(f + ethernetHeaderLen + ipv4HeaderLen, payload.data(), payload.size());
      }
      return padFrame(f, ethernetHeaderLen + packetLen);
    });
  }
  // The echo of a large ping, which reached us in fragments, goes back in
  // fragments too: the guest's wire takes no larger packet.
  if (!link_) return;
  for (size_t i = 0, n = fragmentCount(payload.size()); i < n; ++i) {
    MutableByteSpan room = link_->reserveFrame(fragmentFrameLen(payload.size(), i));
    // Without every fragment the guest cannot reassemble the rest.
    if (room.empty()) return drops.count(Drop::LinkQueueFull);
    link_->commitFrame(writeFragmentFrame(room, dstMAC, src, dst, proto, id, {}, payload, i));
  }
}

}  // namespace nb
