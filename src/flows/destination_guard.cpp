#include "flows/destination_guard.hpp"

#include "guest.hpp"
#include "packet/addressing.hpp"

namespace nb {

namespace {

const char* protocolName(FlowProtocol protocol) {
  return protocol == FlowProtocol::Tcp ? "TCP" : "UDP";
}

// Counts the refusal and logs it at most once a second per reason: a
// guest retrying a refused destination would otherwise fill the log.
void refuse(Guest& guest, Drop why, FlowProtocol protocol, const FlowKey& key,
            const char* because) {
  guest.drops.count(why);
  uint64_t heldBack = 0;
  if (!guest.logLimiter().allow(why, &heldBack)) return;
  guest.log.printf("refused %s %s:%d -> %s:%d %s%s", protocolName(protocol),
                   ipText(key.guestIP).c_str(), key.guestPort, ipText(key.remoteIP).c_str(),
                   key.remotePort, because, LogLimiter::heldBackNote(heldBack).c_str());
}

}  // namespace

bool refusedAsGatewayAddress(Guest& guest, FlowProtocol protocol, const FlowKey& key) {
  if (key.remoteIP != gatewayIP) return false;
  bool tcp = protocol == FlowProtocol::Tcp;
  refuse(guest, tcp ? Drop::TcpToGateway : Drop::UdpToGateway, protocol, key,
         "(the gateway's own address serves no such port)");
  return true;
}

bool refusedByRules(Guest& guest, FlowProtocol protocol, const FlowKey& key) {
  if (!guest.destinationRules.refuses(protocol, key.remoteIP, key.remotePort)) return false;
  bool tcp = protocol == FlowProtocol::Tcp;
  refuse(guest, tcp ? Drop::TcpRefusedByRule : Drop::UdpRefusedByRule, protocol, key, "by -deny");
  return true;
}

}  // namespace nb
