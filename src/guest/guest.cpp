#include "guest/guest.hpp"

#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"
#include "services/icmp_echo_relay.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"

namespace nb {

Guest::Guest(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver,
             Log& log)
    : GuestPort(io, clock, net, resolver, log),
      reassembler_(std::make_unique<Reassembler>(
          clock, drops, [this](const Ipv4Packet& whole) { handleIPv4(whole); })),
      dns_(std::make_unique<DnsRelay>(*this)),
      udp_(std::make_unique<UdpFlows>(*this)),
      tcp_(std::make_unique<TcpFlows>(*this, *dns_)),
      echo_(std::make_unique<IcmpEchoRelay>(*this)) {}

Guest::~Guest() = default;

size_t Guest::hostSockets() const {
  return tcp_->size() - tcp_->forwarded() + udp_->size() - udp_->forwarded() + echo_->size();
}

size_t Guest::forwardedFlows() const { return tcp_->forwarded() + udp_->forwarded(); }

void Guest::finishBatch() { tcp_->finishBatch(); }

}  // namespace nb
