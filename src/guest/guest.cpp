#include "guest/guest.hpp"

#include <cstring>
#include <string>

#include "capture/packet_capture.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"

namespace nb {

Guest::Guest(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver,
               Log& log)
    : io(io),
      clock(clock),
      net(net),
      resolver(resolver),
      log(log),
      reassembler_(std::make_unique<Reassembler>(
          clock, drops, [this](const ipv4Packet& whole) { handleIPv4(whole); })),
      dns_(std::make_unique<DnsRelay>(*this)),
      udp_(std::make_unique<UdpFlows>(*this)),
      tcp_(std::make_unique<TcpFlows>(*this)),
      echo_(std::make_unique<IcmpEchoRelay>(io, net, clock, drops, budget, rate, *this)) {
  linkLostAt_ = clock.now();
  drops.onLimit([this](Drop why) { reportLimit(why); });
}

Guest::~Guest() = default;

void Guest::reportLimit(Drop why) {
  uint64_t heldBack = 0;
  if (!limitLog_.allow(why, &heldBack)) return;
  std::string name(dropName(why));
  log.printf("limit reached: %s%s", name.c_str(), LogLimiter::heldBackNote(heldBack).c_str());
}

void Guest::capture(ByteSpan frame) { capture_->record(frame); }

void Guest::captureRefused(ByteSpan arrived, size_t announcedLen) {
  if (capture_) capture_->record(arrived, announcedLen);
}

void Guest::attachLink(GuestLink* link) {
  if (link_ && !link) linkLostAt_ = clock.now();
  link_ = link;
  linkDrained();
}

size_t Guest::hostSockets() const {
  return tcp_->size() - tcp_->forwarded() + udp_->size() - udp_->forwarded() + echo_->size();
}

size_t Guest::forwardedFlows() const { return tcp_->forwarded() + udp_->forwarded(); }

void Guest::sendEthernet(ByteSpan frame) {
  sendFrame(frame.size(), [&](MutableByteSpan room) {
    std::memcpy(room.data(), frame.data(), frame.size());
    return frame.size();
  });
}

void Guest::endBatch() {
  if (--batchDepth_ > 0) return;
  tcp_->finishBatch();
}

void Guest::whenLinkReady(std::function<void()> resume) {
  if (!linkCongested()) {
    resume();
    return;
  }
  linkWaiters_.push_back(std::move(resume));
}

void Guest::linkDrained() {
  // Resumed producers may fill the queue again; those that find it
  // congested wait anew.
  auto waiters = std::move(linkWaiters_);
  linkWaiters_.clear();
  for (auto& resume : waiters) resume();
}

}  // namespace nb
