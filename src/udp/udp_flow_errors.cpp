// The UDP relay with -udp-errors: the gateway as one router hop, and the
// host's ICMP errors about a flow's datagrams passed on to the guest
// (udp_flows.hpp explains when).
#include <boost/asio/error.hpp>

#include "udp/udp_flows.hpp"
#include "port/guest_port.hpp"

namespace nb {

void UdpFlows::passHop(UdpFlow& flow, const Ipv4Packet& packet) {
  flow.latest = quoteOf(packet);
  // A TTL the host will not take leaves the socket's own.
  uint8_t ttl = uint8_t(packet.ttl - 1);
  if (ttl != flow.ttl && !flow.conn->setTtl(ttl)) flow.ttl = ttl;
}

bool UdpFlows::takeError(UdpFlow& flow) {
  HostIcmpError error;
  ErrorCode ec;
  // Only the kind, the code and the sender are of use: the quote is ours.
  flow.conn->tryReceiveError(receiveBuffer_, error, ec);
  if (ec == boost::asio::error::would_block) return false;
  if (ec) {
    // The host's own refusal of an earlier datagram (too large for its
    // path): lost, as on the wire.
    guest_.drops.count(Drop::UdpSendFailed);
    return true;
  }
  passError(flow, error);
  return true;
}

void UdpFlows::passError(UdpFlow& flow, const HostIcmpError& error) {
  IPv4 reporter = error.reporter == IPv4{} ? flow.key.remoteIP : error.reporter;
  guest_.sendIcmp(flow.guestMAC, reporter, flow.guestIP,
                  icmpErrorMessage(error.type, error.code, error.info, flow.latest));
}

void UdpFlows::tellGuest(const Ipv4Packet& packet, uint8_t type, uint8_t code) {
  guest_.sendIcmp(packet.srcMAC, gatewayIP, packet.srcIP, icmpErrorMessage(type, code, 0, quoteOf(packet)));
}

}  // namespace nb
