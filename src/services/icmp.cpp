#include "services/icmp.hpp"

#include <algorithm>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "packet/icmp_message.hpp"
#include "port/guest_port.hpp"
#include "services/icmp_echo_relay.hpp"

namespace nb {

void IcmpResponder::handle(const Ipv4Packet& packet) {
  Reader r(packet.payload);
  if (!r.has(0, icmpHeaderLen)) return guest_.drops.count(Drop::IcmpTooShort);
  if (*r.u8(0) != icmp::echoRequest) return guest_.drops.count(Drop::IcmpNotEchoRequest);
  if (packet.dstIP != gatewayIP) {
    if (!guest_.ping) return guest_.drops.count(Drop::IcmpNotForGateway);
    return echo_.relay(packet);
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
  guest_.sendIP(packet.srcMAC, gatewayIP, packet.srcIP, protoICMP, reply, maxFrameLen);
}

}  // namespace nb
