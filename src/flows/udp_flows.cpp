#include "flows/udp_flows.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "flows/destination_guard.hpp"
#include "guest.hpp"

namespace nb {

void Guest::proxyUDP(const ipv4Packet& packet, uint16_t srcPort, uint16_t dstPort,
                      ByteSpan data) {
  udp_->proxyUDP(packet, srcPort, dstPort, data);
}

UdpFlows::UdpFlows(Guest& guest) : guest_(guest) {}

UdpFlows::~UdpFlows() {
  // Completions still queued for these sockets must find their flow ended.
  for (auto& [key, flow] : flows_) {
    flow->closed = true;
    flow->conn->close();
  }
}

void UdpFlows::proxyUDP(const ipv4Packet& packet, uint16_t srcPort, uint16_t dstPort,
                        ByteSpan data) {
  FlowKey key{packet.srcIP, srcPort, packet.dstIP, dstPort};
  udpFlow* flow;
  if (auto it = flows_.find(key); it != flows_.end()) {
    flow = it->second.get();
  } else {
    auto opened = openUDP(key, packet);
    if (!opened) return;
    flow = opened.get();
  }
  touch(*flow);
  ErrorCode ec = flow->conn->send(data);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::no_buffer_space) {
    guest_.drops.count(Drop::UdpHostQueueFull);
  } else if (ec) {
    // Unreachable, refused by an earlier ICMP error, too large: the
    // datagram is lost as on the wire, and the flow goes on.
    guest_.drops.count(Drop::UdpSendFailed);
  }
}

// Out of descriptors, every datagram of every new flow fails alike; one
// line a second says so, and how many failed since the last line.
void UdpFlows::logDialFailed(const FlowKey& key, const ErrorCode& ec) {
  uint64_t heldBack = 0;
  if (!guest_.logLimiter().allow(Drop::UdpDialFailed, &heldBack)) return;
  guest_.log.printf("UDP dial failed %s:%d: %s%s", ipText(key.remoteIP).c_str(), key.remotePort,
                 ec.message().c_str(), LogLimiter::heldBackNote(heldBack).c_str());
}

std::shared_ptr<udpFlow> UdpFlows::openUDP(const FlowKey& key, const ipv4Packet& packet) {
  // Destination rules: a refused destination gets no host socket.
  if (refusedByRules(guest_, FlowProtocol::Udp, key)) return nullptr;
  if (!makeRoom(false)) return nullptr;
  ErrorCode ec;
  auto conn = guest_.net.openUDP(key.remoteIP, key.remotePort, ec);
  if (!conn) {
    guest_.drops.count(Drop::UdpDialFailed);
    logDialFailed(key, ec);
    return nullptr;
  }
  auto flow = insert(key, std::move(conn), packet.srcMAC, false);
  if (!flow) guest_.drops.count(Drop::OutOfMemory);
  return flow;
}

std::shared_ptr<udpFlow> UdpFlows::insert(const FlowKey& key, std::unique_ptr<HostDatagram> conn,
                                          const MAC& guestMAC, bool forwarded) {
  std::shared_ptr<udpFlow> flow;
  std::list<udpFlow*>& idle = order(forwarded);
  // Each step that allocates is undone if a later one cannot: the table
  // and the order of activity stay in step.
  try {
    flow = std::make_shared<udpFlow>();
    flow->idlePos = idle.insert(idle.end(), flow.get());
    try {
      flows_.emplace(key, flow);
    } catch (const std::bad_alloc&) {
      idle.erase(flow->idlePos);
      throw;
    }
  } catch (const std::bad_alloc&) {
    conn->close();
    return nullptr;
  }
  flow->key = key;
  flow->conn = std::move(conn);
  flow->guestMAC = guestMAC;
  flow->guestIP = key.guestIP;
  flow->guestPort = key.guestPort;
  flow->forwarded = forwarded;
  if (forwarded) ++forwarded_;
  ++opened_;
  waitUDP(flow);
  return flow;
}

bool UdpFlows::makeRoom(bool forwarded) {
  const GuestBudget& budget = guest_.budget;
  bool atShare = forwarded ? guest_.forwardedFlows() >= budget.forwardedSockets
                           : flows_.size() - forwarded_ >= budget.udpSockets() ||
                                 guest_.hostSockets() >= budget.hostSockets;
  bool tableFull = flows_.size() >= maxUdpFlows;
  if (!atShare && !tableFull) return true;
  // The least recently used flow of the same kind makes way: a guest that
  // opens flows without end churns through its own, never anyone else's,
  // and so do a forwarded port's clients. At the table's bound alone, the
  // kind that holds more than its part of the table makes way.
  bool fromForwarded = forwarded;
  if (!atShare) fromForwarded = forwarded_ > forwardedUdpTablePart;
  std::list<udpFlow*>& from = order(fromForwarded);
  if (from.empty()) {
    guest_.drops.count(Drop::UdpFlowLimit);
    return false;
  }
  guest_.drops.count(Drop::UdpEvicted);
  closeUDP(*from.front());
  return true;
}

bool UdpFlows::openForwarded(const FlowKey& key, std::unique_ptr<HostDatagram> client) {
  const MAC* guestMAC = guest_.guestMAC();
  if (!guestMAC) return false;
  if (!makeRoom(true)) return false;
  auto flow = insert(key, std::move(client), *guestMAC, true);
  if (!flow) {
    guest_.drops.count(Drop::OutOfMemory);
    return false;
  }
  touch(*flow);
  return true;
}

void UdpFlows::keepAlive(const FlowKey& key) {
  if (auto it = flows_.find(key); it != flows_.end()) touch(*it->second);
}

void UdpFlows::waitUDP(const std::shared_ptr<udpFlow>& flow) {
  // The socket's pending wait must not keep its own flow alive, or an
  // ended flow and its socket would hold each other for ever.
  flow->conn->waitReadable([this, weak = std::weak_ptr<udpFlow>(flow)](const ErrorCode& ec) {
    auto flow = weak.lock();
    if (!flow || flow->closed) return;
    if (ec) return closeUDP(*flow);
    readUDP(flow);
  });
}

void UdpFlows::readUDP(const std::shared_ptr<udpFlow>& flow) {
  if (receiveBuffer_.empty()) receiveBuffer_.resize(udpReceiveBufferLen);
  for (int i = 0; i < udpDatagramsPerWakeup; ++i) {
    if (guest_.linkCongested()) {
      guest_.whenLinkReady([this, weak = std::weak_ptr<udpFlow>(flow)] {
        // Datagrams that came while paused raised no readiness event of
        // their own: look at the socket before waiting on it again.
        auto flow = weak.lock();
        if (flow && !flow->closed) readUDP(flow);
      });
      return;
    }
    IPv4 from{};
    uint16_t fromPort = 0;
    ErrorCode ec;
    size_t n = flow->conn->tryReceive(receiveBuffer_, from, fromPort, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
      return waitUDP(flow);
    if (ec) return closeUDP(*flow);
    // A source without an IPv4 form cannot be written as the reply's
    // source address.
    if (from == IPv4{}) continue;
    guest_.sendUDP(flow->guestMAC, from, flow->guestIP, fromPort, flow->guestPort,
                ByteSpan(receiveBuffer_.data(), n));
  }
  // The socket may still hold datagrams, and a readiness wait reports only
  // new arrivals: let other work run, then read on.
  boost::asio::post(guest_.io, [this, weak = std::weak_ptr<udpFlow>(flow)] {
    auto flow = weak.lock();
    if (flow && !flow->closed) readUDP(flow);
  });
}

void UdpFlows::closeUDP(udpFlow& flow) {
  if (flow.closed) return;
  flow.closed = true;
  flow.conn->close();
  order(flow.forwarded).erase(flow.idlePos);
  if (flow.forwarded) --forwarded_;
  // Last, as it may release the flow itself.
  flows_.erase(flow.key);
}

void UdpFlows::touch(udpFlow& flow) {
  flow.lastActive = guest_.clock.now();
  std::list<udpFlow*>& idle = order(flow.forwarded);
  idle.splice(idle.end(), idle, flow.idlePos);
  if (!idleTimer_ || !idleTimer_->armed()) armIdleTimer();
}

void UdpFlows::expireIdle() {
  TimePoint now = guest_.clock.now();
  for (std::list<udpFlow*>* idle : {&idleOrder_, &forwardedOrder_}) {
    while (!idle->empty() && idle->front()->lastActive + udpIdleTimeout <= now) {
      closeUDP(*idle->front());
    }
  }
  armIdleTimer();
}

void UdpFlows::armIdleTimer() {
  if (idleOrder_.empty() && forwardedOrder_.empty()) return;
  if (!idleTimer_) idleTimer_ = guest_.clock.makeTimer();
  // Set for the least recently active flow; flows touched since then are
  // found still active at expiry and the timer is set again for the new
  // least recently active one.
  TimePoint oldest = TimePoint::max();
  for (std::list<udpFlow*>* idle : {&idleOrder_, &forwardedOrder_}) {
    if (!idle->empty()) oldest = std::min(oldest, idle->front()->lastActive);
  }
  Duration left = oldest + udpIdleTimeout - guest_.clock.now();
  idleTimer_->start(std::max(left, Duration::zero()), [this] { expireIdle(); });
}

}  // namespace nb
