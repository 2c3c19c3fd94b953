#include "udp/udp_flows.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "port/destination_guard.hpp"
#include "services/icmp_echo_relay.hpp"
#include "port/guest_port.hpp"

namespace nb {

UdpFlows::UdpFlows(GuestPort& guest)
    : guest_(guest),
      idleOrder_(guest.clock, udpIdleTimeout, [this](UdpFlow& idle) { closeUDP(idle); }),
      forwardedOrder_(guest.clock, udpIdleTimeout, [this](UdpFlow& idle) { closeUDP(idle); }) {}

UdpFlows::~UdpFlows() {
  // Completions still queued for these sockets must find their flow ended.
  for (auto& [key, flow] : flows_) {
    flow->closed = true;
    flow->conn->close();
  }
}

void UdpFlows::proxyUDP(const Ipv4Packet& packet, uint16_t srcPort, uint16_t dstPort,
                        ByteSpan data) {
  if (guest_.udpErrors && expiresAtGateway(packet.ttl)) return tellGuest(packet, icmp::timeExceeded, 0);
  FlowKey key{packet.srcIP, srcPort, packet.dstIP, dstPort};
  auto it = flows_.find(key);
  UdpFlow* flow = it != flows_.end() ? it->second.get() : nullptr;
  // Beyond the rate a datagram goes no further: it opens no flow either.
  if (!withinRate(flow && flow->forwarded, RateDirection::FromGuest, data.size())) return;
  if (!flow) {
    auto opened = openUDP(key, packet);
    if (!opened) return;
    flow = opened.get();
  }
  touch(*flow);
  if (guest_.udpErrors) passHop(*flow, packet);
  ErrorCode ec = flow->conn->send(data);
  if (!ec) return;
  if (auto code = unreachableCodeFor(ec); code && guest_.udpErrors) {
    return tellGuest(packet, icmp::unreachable, *code);
  }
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
                 ec.message().c_str(), heldBackNote(heldBack).c_str());
}

std::shared_ptr<UdpFlow> UdpFlows::openUDP(const FlowKey& key, const Ipv4Packet& packet) {
  // The intake has already answered the gateway's own UDP services.
  if (refusedAsGatewayAddress(guest_, FlowProtocol::Udp, key)) return nullptr;
  // Destination rules: a refused destination gets no host socket.
  if (refusedByRules(guest_, FlowProtocol::Udp, key)) return nullptr;
  if (!newFlowWithinRate(false)) return nullptr;
  if (!makeRoom(false)) return nullptr;
  ErrorCode ec;
  auto conn = guest_.net.openUDP(key.remoteIP, key.remotePort, ec);
  if (!conn) {
    guest_.drops.count(Drop::UdpDialFailed);
    logDialFailed(key, ec);
    return nullptr;
  }
  // Without the errors kept, a port unreachable still shows as a refused
  // receive, which the reader passes on.
  if (guest_.udpErrors) conn->keepErrors();
  auto flow = insert(key, std::move(conn), packet.srcMAC, false);
  if (!flow) guest_.drops.count(Drop::OutOfMemory);
  return flow;
}

std::shared_ptr<UdpFlow> UdpFlows::insert(const FlowKey& key, std::unique_ptr<HostDatagram> conn,
                                          const MAC& guestMAC, bool forwarded) {
  std::shared_ptr<UdpFlow> flow;
  IdleOrder<UdpFlow>& idle = order(forwarded);
  // Each step that allocates is undone if a later one cannot: the table
  // and the order of activity stay in step.
  try {
    flow = std::make_shared<UdpFlow>();
    flow->idlePos = idle.add(*flow);
    try {
      flows_.emplace(key, flow);
    } catch (const std::bad_alloc&) {
      idle.remove(flow->idlePos);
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
  UdpFlow* oldest = order(fromForwarded).oldest();
  if (!oldest) {
    guest_.drops.count(Drop::UdpFlowLimit);
    return false;
  }
  guest_.drops.count(Drop::UdpEvicted);
  closeUDP(*oldest);
  return true;
}

bool UdpFlows::openForwarded(const FlowKey& key, std::unique_ptr<HostDatagram> client) {
  const MAC* guestMAC = guest_.guestMAC();
  if (!guestMAC) {
    // The client's next datagram finds it once the guest has answered.
    guest_.findGuestMAC(nullptr);
    guest_.drops.count(Drop::GuestMacUnknown);
    return false;
  }
  if (!newFlowWithinRate(true)) return false;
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

void UdpFlows::setIdleLimit(Duration limit) {
  idleOrder_.setLimit(limit);
  forwardedOrder_.setLimit(limit);
  repliesKeepAlive_ = true;
}

void UdpFlows::waitUDP(const std::shared_ptr<UdpFlow>& flow) {
  // The socket's pending wait must not keep its own flow alive, or an
  // ended flow and its socket would hold each other for ever.
  flow->conn->waitReadable([this, weak = std::weak_ptr<UdpFlow>(flow)](const ErrorCode& ec) {
    auto flow = weak.lock();
    if (!flow || flow->closed) return;
    if (ec) return closeUDP(*flow);
    readUDP(flow);
  });
}

void UdpFlows::readUDP(const std::shared_ptr<UdpFlow>& flow) {
  if (receiveBuffer_.empty()) receiveBuffer_.resize(udpReceiveBufferLen);
  for (int i = 0; i < udpDatagramsPerWakeup; ++i) {
    if (guest_.linkCongested()) {
      guest_.whenLinkReady([this, weak = std::weak_ptr<UdpFlow>(flow)] {
        // Datagrams that came while paused raised no readiness event of
        // their own: look at the socket before waiting on it again.
        auto flow = weak.lock();
        if (flow && !flow->closed) readUDP(flow);
      });
      return;
    }
    // Errors first: each is about a datagram sent before the replies that
    // wait behind it.
    if (guest_.udpErrors && takeError(*flow)) continue;
    IPv4 from{};
    uint16_t fromPort = 0;
    ErrorCode ec;
    size_t n = flow->conn->tryReceive(receiveBuffer_, from, fromPort, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
      return waitUDP(flow);
    if (ec == boost::asio::error::connection_refused && guest_.udpErrors) {
      passError(*flow, HostIcmpError{flow->key.remoteIP, icmp::unreachable, icmp::portUnreachable});
      continue;
    }
    if (ec) return closeUDP(*flow);
    // A source without an IPv4 form cannot be written as the reply's
    // source address.
    if (from == IPv4{}) continue;
    if (!withinRate(flow->forwarded, RateDirection::ToGuest, n)) continue;
    guest_.sendUDP(flow->guestMAC, from, flow->guestIP, fromPort, flow->guestPort,
                ByteSpan(receiveBuffer_.data(), n));
    if (repliesKeepAlive_) touch(*flow);
  }
  // The socket may still hold datagrams, and a readiness wait reports only
  // new arrivals: let other work run, then read on.
  boost::asio::post(guest_.io, [this, weak = std::weak_ptr<UdpFlow>(flow)] {
    auto flow = weak.lock();
    if (flow && !flow->closed) readUDP(flow);
  });
}

void UdpFlows::closeUDP(UdpFlow& flow) {
  if (flow.closed) return;
  flow.closed = true;
  flow.conn->close();
  order(flow.forwarded).remove(flow.idlePos);
  if (flow.forwarded) --forwarded_;
  // Last, as it may release the flow itself.
  flows_.erase(flow.key);
}

void UdpFlows::touch(UdpFlow& flow) { order(flow.forwarded).touch(flow.idlePos); }

}  // namespace nb
