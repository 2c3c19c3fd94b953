#include "port/destination_guard.hpp"

#include "port/guest_port.hpp"
#include "packet/addressing.hpp"

namespace nb {

namespace {

// Counts the refusal and logs it at most once a second per reason: a
// guest retrying a refused destination would otherwise fill the log.
void refuse(GuestPort& guest, Drop why, FlowProtocol protocol, const FlowKey& key,
            const char* because) {
  guest.drops.count(why);
  uint64_t heldBack = 0;
  if (!guest.logLimiter().allow(why, &heldBack)) return;
  std::string note = heldBackNote(heldBack);
  // An echo has no ports to show.
  if (protocol == FlowProtocol::Icmp) {
    guest.log.printf("refused ICMP echo %s -> %s %s%s", ipText(key.guestIP).c_str(),
                     ipText(key.remoteIP).c_str(), because, note.c_str());
    return;
  }
  guest.log.printf("refused %s %s:%d -> %s:%d %s%s",
                   protocol == FlowProtocol::Tcp ? "TCP" : "UDP", ipText(key.guestIP).c_str(),
                   key.guestPort, ipText(key.remoteIP).c_str(), key.remotePort, because,
                   note.c_str());
}

}  // namespace

bool refusedAsGatewayAddress(GuestPort& guest, FlowProtocol protocol, const FlowKey& key) {
  if (key.remoteIP != gatewayIP) return false;
  bool tcp = protocol == FlowProtocol::Tcp;
  refuse(guest, tcp ? Drop::TcpToGateway : Drop::UdpToGateway, protocol, key,
         "(the gateway's own address serves no such port)");
  return true;
}

bool refusedByRules(GuestPort& guest, FlowProtocol protocol, const FlowKey& key) {
  if (!guest.destinationRules.refuses(protocol, key.remoteIP, key.remotePort)) return false;
  Drop why = protocol == FlowProtocol::Tcp   ? Drop::TcpRefusedByRule
             : protocol == FlowProtocol::Udp ? Drop::UdpRefusedByRule
                                             : Drop::IcmpRefusedByRule;
  refuse(guest, why, protocol, key, "by -deny");
  return true;
}

}  // namespace nb
