// ICMP from the guest: echo requests to the gateway's own address are
// answered here; with -ping those to any other address go to the echo
// relay (icmp_echo_relay.hpp), and without it stay unanswered. Every other
// ICMP message of the guest's is dropped. Also sendIP, which numbers every
// packet it sends from the guest's identification counter, and sendIcmp.
#include <algorithm>
#include <cstring>

#include "port/destination_guard.hpp"
#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "packet/fragment.hpp"
#include "packet/icmp_message.hpp"

namespace nb {

void Guest::handleICMP(const ipv4Packet& packet) {
  Reader r(packet.payload);
  if (!r.has(0, icmpHeaderLen)) return drops.count(Drop::IcmpTooShort);
  if (*r.u8(0) != icmp::echoRequest) return drops.count(Drop::IcmpNotEchoRequest);
  if (packet.dstIP != gatewayIP) {
    if (!ping) return drops.count(Drop::IcmpNotForGateway);
    return echo_->relay(packet);
  }

  // Code, identifier, sequence number and data go back unchanged; the
  // request's checksum is not trusted, the reply's is computed afresh.
  Bytes reply(packet.payload.begin(), packet.payload.end());
  reply[0] = icmp::echoReply;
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

void Guest::sendIcmp(const MAC& mac, const IPv4& from, const IPv4& to, ByteSpan message) {
  sendIP(mac, from, to, protoICMP, message);
}

bool Guest::echoRefused(const FlowKey& key) { return refusedByRules(*this, FlowProtocol::Icmp, key); }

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
