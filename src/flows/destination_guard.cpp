#include "flows/destination_guard.hpp"

#include "bridge.hpp"

namespace nb {

bool refusedByRules(bridge& br, FlowProtocol protocol, const FlowKey& key) {
  if (!br.destinationRules.refusing(key.remoteIP, key.remotePort)) return false;
  bool tcp = protocol == FlowProtocol::Tcp;
  Drop why = tcp ? Drop::TcpRefusedByRule : Drop::UdpRefusedByRule;
  br.drops.count(why);
  // A guest retrying a refused destination would otherwise fill the log.
  uint64_t heldBack = 0;
  if (!br.logLimiter().allow(why, &heldBack)) return true;
  br.log.printf("refused %s %s:%d -> %s:%d by -deny%s", tcp ? "TCP" : "UDP",
                ipText(key.guestIP).c_str(), key.guestPort, ipText(key.remoteIP).c_str(),
                key.remotePort, LogLimiter::heldBackNote(heldBack).c_str());
  return true;
}

}  // namespace nb
