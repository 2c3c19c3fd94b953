#include "flows/destination_guard.hpp"

#include "guest.hpp"

namespace nb {

bool refusedByRules(Guest& guest, FlowProtocol protocol, const FlowKey& key) {
  if (!guest.destinationRules.refusing(key.remoteIP, key.remotePort)) return false;
  bool tcp = protocol == FlowProtocol::Tcp;
  Drop why = tcp ? Drop::TcpRefusedByRule
             : protocol == FlowProtocol::Udp ? Drop::UdpRefusedByRule
                                             : Drop::IcmpRefusedByRule;
  guest.drops.count(why);
  // A guest retrying a refused destination would otherwise fill the log.
  uint64_t heldBack = 0;
  if (!guest.logLimiter().allow(why, &heldBack)) return true;
  std::string note = LogLimiter::heldBackNote(heldBack);
  if (protocol == FlowProtocol::Icmp) {
    guest.log.printf("refused ICMP echo %s -> %s by -deny%s", ipText(key.guestIP).c_str(),
                     ipText(key.remoteIP).c_str(), note.c_str());
    return true;
  }
  guest.log.printf("refused %s %s:%d -> %s:%d by -deny%s", tcp ? "TCP" : "UDP",
                ipText(key.guestIP).c_str(), key.guestPort, ipText(key.remoteIP).c_str(),
                key.remotePort, note.c_str());
  return true;
}

}  // namespace nb
