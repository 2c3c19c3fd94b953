// The UDP relay under -guest-rate and -guest-flow-rate: a datagram passes
// whole or is dropped, and so is the first datagram of a flow beyond the
// rate of new flows.
#include "udp/udp_flows.hpp"
#include "port/guest_port.hpp"

namespace nb {

bool UdpFlows::withinRate(bool forwarded, RateDirection d, size_t bytes) {
  GuestRate& rate = forwarded ? guest_.forwardedRate : guest_.rate;
  if (rate.admit(d, bytes)) return true;
  guest_.drops.count(d == RateDirection::ToGuest ? Drop::UdpRateToGuest : Drop::UdpRateFromGuest);
  return false;
}

bool UdpFlows::newFlowWithinRate(bool forwarded) {
  GuestRate& rate = forwarded ? guest_.forwardedRate : guest_.rate;
  if (rate.admitFlow()) return true;
  guest_.drops.count(Drop::UdpFlowRate);
  return false;
}

}  // namespace nb
