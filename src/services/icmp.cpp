// ICMP from the guest: echo requests to the gateway's own address are
// answered here; with -ping those to any other address go to the echo
// relay (icmp_echo_relay.hpp), and without it stay unanswered. Every other
// ICMP message of the guest's is dropped.
#include <algorithm>

#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "packet/icmp_message.hpp"
#include "services/icmp_echo_relay.hpp"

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

}  // namespace nb
