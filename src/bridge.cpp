/*
 * Carries frames out to the guest's link and lets producers wait while it is congested. A producer
 * hands whenLinkReady a callback, which runs at once or is parked until linkDrained runs it.
 * Attaching a link also runs the parked callbacks.
 */
#include "bridge.hpp"

#include <cstring>

#include "flows/tcp_flows.hpp"
#include "flows/udp_flows.hpp"
#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"

namespace nb {

bridge::bridge(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver,
               Log& log)
    : io(io),
      clock(clock),
      net(net),
      resolver(resolver),
      log(log),
      reassembler_(std::make_unique<Reassembler>(*this)),
      dns_(std::make_unique<DnsRelay>(*this)),
      udp_(std::make_unique<UdpFlows>(*this)),
      tcp_(std::make_unique<TcpFlows>(*this)) {}

bridge::~bridge() = default;

void bridge::attachLink(GuestLink* link) {
  link_ = link;
  linkDrained();
}

void bridge::sendEthernet(ByteSpan frame) {
  sendFrame(frame.size(), [&](MutableByteSpan room) {
    std::memcpy(room.data(), frame.data(), frame.size());
    return frame.size();
  });
}

void bridge::whenLinkReady(std::function<void()> resume) {
  if (!linkCongested()) {
    resume();
    return;
  }
  linkWaiters_.push_back(std::move(resume));
}

void bridge::linkDrained() {
  // Resumed producers may fill the queue again; those that find it
  // congested wait anew.
  auto waiters = std::move(linkWaiters_);
  // A moved-from container has no guaranteed contents, so it is emptied before callbacks that wait
  // anew append to it.
  linkWaiters_.clear();
  for (auto& resume : waiters) resume();
}

}  // namespace nb
