// ICMP echo responder for the gateway's own address, and sendIP, which
// numbers every packet it sends from the guest's identification counter.
// ICMP is never relayed: pings beyond the gateway stay unanswered.
#include <algorithm>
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
  // The reply is as large as the request. One frame carried the request,
  // so one frame carries the reply; a request the guest sent in fragments
  // is answered in fragments no larger than its own, nor than a standard
  // Ethernet frame.
  size_t maxFrameLen = packet.reassembled ? std::min(packet.largestFrame, linkFrameLen)
                                          : std::max(packet.largestFrame, linkFrameLen);
  sendIP(packet.srcMAC, gatewayIP, packet.srcIP, protoICMP, reply, maxFrameLen);
}

void Guest::sendIP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                    ByteSpan payload, size_t maxFrameLen) {
  // The identification is used up even when no browser takes the frame, so
  // that replies are numbered by the order they were made in.
  uint16_t id = takeIPID();
  size_t packetLen = ipv4HeaderLen + payload.size();
  if (ethernetHeaderLen + packetLen <= maxFrameLen) {
    sendFrame(frameLen(packetLen), [&](MutableByteSpan room) {
      uint8_t* f = room.data();
      writeEthernetHeader(f, dstMAC, gatewayMAC, etherTypeIPv4);
      writeIPv4Header(f + ethernetHeaderLen, src, dst, proto, uint16_t(packetLen), id);
      if (!payload.empty()) {
        std::memcpy(f + ethernetHeaderLen + ipv4HeaderLen, payload.data(), payload.size());
      }
      return padFrame(f, ethernetHeaderLen + packetLen);
    });
    return;
  }
  sendFragments(dstMAC, src, dst, proto, id, {}, payload, maxFrameLen);
}

}  // namespace nb
