#include "tcp/tcp_flows.hpp"

#include <new>
#include <vector>

#include "port/guest_port.hpp"
#include "port/destination_guard.hpp"
#include "tcp/tcp_flow.hpp"
#include "packet/builders.hpp"
#include "services/dns_relay.hpp"
#include "services/dns_tcp_stream.hpp"
#include "packet/icmp_message.hpp"

namespace nb {

TcpFlows::TcpFlows(GuestPort& guest, DnsRelay& dns)
    : guest_(guest),
      dns_(dns), idleTicker_(guest.clock.makeTimer()), byActivity_(guest.clock) {}

TcpFlows::~TcpFlows() = default;

std::shared_ptr<TcpFlow> TcpFlows::find(const FlowKey& key) const {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

void TcpFlows::handle(const Ipv4Packet& packet) {
  Drop why{};
  auto seg = parseTcpSegment(packet.payload, &why);
  if (!seg) return guest_.drops.count(why);
  FlowKey key{packet.srcIP, seg->srcPort, packet.dstIP, seg->dstPort};
  // Held for the whole call: the segment may end the flow.
  std::shared_ptr<TcpFlow> flow = find(key);
  // A SYN-ACK answers a connection we opened; any other SYN opens one.
  bool answersOurSyn = flow && flow->state() == TcpState::SynSent && seg->has(tcpflag::ACK);
  try {
    if (seg->has(tcpflag::SYN) && !answersOurSyn) return handleSyn(packet, *seg, key, flow);
    if (!flow) return guest_.drops.count(Drop::TcpNoFlow);
    flow->handleSegment(*seg);
  } catch (const std::bad_alloc&) {
    // Whatever the segment had begun to change is in doubt: the flow (a
    // new one, if it was a SYN) is reset rather than carried on half
    // updated.
    guest_.drops.count(Drop::OutOfMemory);
    if (auto now = find(key)) now->abortForMemory();
  }
}

void TcpFlows::handleSyn(const Ipv4Packet& packet, const TcpSegment& syn, const FlowKey& key,
                         std::shared_ptr<TcpFlow> existing) {
  if (existing) {
    if (syn.seq == existing->guestISN()) return existing->handleRepeatedSyn();
    // Another initial number: the guest has given up the old connection
    // and starts a new one under the same key.
    existing->abandon();
  }
  // With -dns-all, DNS over TCP to port 53 of any address is answered by
  // the gateway, as over UDP: never relayed, so no rule applies.
  bool dns = guest_.dnsAll && key.remotePort == dnsPort;
  // The gateway's own address serves no other TCP port.
  if (!dns && refusedAsGatewayAddress(guest_, FlowProtocol::Tcp, key)) return refuse(packet, syn);
  // Destination rules: a refused destination gets no host socket.
  if (!dns && refusedByRules(guest_, FlowProtocol::Tcp, key)) return refuse(packet, syn);
  // At the table's bound or the guest's share a flow must make way, which
  // only -tcp-idle allows (the longest-idle one).
  bool tableFull = flows_.size() >= tcplimit::maxFlows;
  bool atShare = guest_.hostSockets() >= guest_.budget.hostSockets;
  bool roomMade = (tableFull || atShare) && canEvict();
  if (dialling_ >= tcplimit::maxDialling || (tableFull && !roomMade)) {
    guest_.drops.count(Drop::TcpFlowLimit);
    return refuse(packet, syn);
  }
  if (atShare && !roomMade) {
    guest_.drops.count(Drop::TcpGuestShare);
    return refuse(packet, syn);
  }
  // The last refusal, so that only a flow that is made spends a token of
  // the rate, and a SYN beyond the rate ends no other flow.
  if (!guest_.rate.admitFlow()) {
    guest_.drops.count(Drop::TcpFlowRate);
    return refuse(packet, syn);
  }
  if (roomMade) evictLongestIdle();
  std::shared_ptr<TcpFlow> flow = openTCP(key, packet, syn);
  if (!flow) return refuse(packet, syn);
  if (dns)
    return flow->openServed(std::make_unique<DnsTcpStream>(guest_.io, guest_.clock,
                                                           dns_, key.remoteIP));
  flow->open(quoteOf(packet));
}

bool TcpFlows::canEvict() const {
  // Without -tcp-idle, flows end by the idle rule within minutes, and a
  // guest at its share is refused as it always was.
  return idleLimit_ && byActivity_.oldest();
}

void TcpFlows::evictLongestIdle() {
  guest_.drops.count(Drop::TcpEvicted);
  std::shared_ptr<TcpFlow> held = byActivity_.oldest()->shared_from_this();
  held->evict();
}

template <class... Args>
std::shared_ptr<TcpFlow> TcpFlows::insert(const FlowKey& key, Args&&... args) {
  std::shared_ptr<TcpFlow> flow;
  // Refused like a flow beyond a bound, with the table as it was: its
  // entry is made first, and removed again if the flow cannot be.
  try {
    auto [entry, made] = flows_.try_emplace(key);
    try {
      auto fresh = std::make_shared<TcpFlow>(guest_, *this, key, std::forward<Args>(args)...);
      if (!fresh->forwarded()) fresh->activity = byActivity_.add(*fresh);
      entry->second = std::move(fresh);
    } catch (const std::bad_alloc&) {
      if (made) flows_.erase(entry);
      throw;
    }
    flow = entry->second;
  } catch (const std::bad_alloc&) {
    guest_.drops.count(Drop::OutOfMemory);
    return nullptr;
  }
  ++opened_;
  startIdleTicker();
  return flow;
}

std::shared_ptr<TcpFlow> TcpFlows::openTCP(const FlowKey& key, const Ipv4Packet& packet,
                                           const TcpSegment& syn) {
  auto flow = insert(key, packet.srcMAC, syn, nextSeq_);
  if (!flow) return nullptr;
  nextSeq_ += tcplimit::seqStep;
  if (auto note = guest_.logLimiter().mayWrite(LogKind::Flow))
    guest_.log.printf("TCP %s:%d -> %s:%d%s", ipText(key.guestIP).c_str(), key.guestPort,
                      ipText(key.remoteIP).c_str(), key.remotePort, note->c_str());
  return flow;
}

void TcpFlows::connectForwarded(const FlowKey& key, std::unique_ptr<HostStream> client,
                                std::string clientText) {
  if (flows_.size() >= tcplimit::maxFlows) {
    guest_.drops.count(Drop::TcpFlowLimit);
    return client->abort();
  }
  // Forwarded connections have a share of their own: host clients cannot
  // take the guest's own flows' sockets, nor the guest theirs.
  if (guest_.forwardedFlows() >= guest_.budget.forwardedSockets) {
    guest_.drops.count(Drop::TcpForwardedShare);
    return client->abort();
  }
  // And a rate of new flows of their own, for the same reason.
  if (!guest_.forwardedRate.admitFlow()) {
    guest_.drops.count(Drop::TcpFlowRate);
    return client->abort();
  }
  // The flow takes the client only once it exists: without memory for
  // it, the client is still ours to reset.
  auto flow = insert(key, nextSeq_, std::move(client), clientText);
  if (!flow) return client->abort();
  ++forwarded_;
  nextSeq_ += tcplimit::seqStep;
  if (auto note = guest_.logLimiter().mayWrite(LogKind::Flow))
    guest_.log.printf("TCP %s -> guest port %d (forwarded)%s", clientText.c_str(), key.guestPort,
                      note->c_str());
  flow->connectToGuest();
}

void TcpFlows::refuse(const Ipv4Packet& packet, const TcpSegment& syn) {
  refuse(packet.srcMAC, FlowKey{packet.srcIP, syn.srcPort, packet.dstIP, syn.dstPort}, syn.seq);
}

void TcpFlows::refuse(const MAC& guestMAC, const FlowKey& key, uint32_t guestISN) {
  TcpHeaderFields h{guestMAC,
                    key.remoteIP,
                    key.guestIP,
                    key.remotePort,
                    key.guestPort,
                    0,
                    guestISN + 1,
                    tcpflag::RST | tcpflag::ACK,
                    0};
  guest_.sendFrame(tcpFrameLen(0), [&](MutableByteSpan room) { return writeTcpFrame(room, h, {}); });
}

void TcpFlows::noteActive(TcpFlow& flow) {
  if (!flow.forwarded()) byActivity_.touch(flow.activity);
}

void TcpFlows::finishBatch() {
  batchFinishing_.swap(batchOwed_);
  for (auto& flow : batchFinishing_) flow->finishBatch();
  batchFinishing_.clear();
}

void TcpFlows::remove(const TcpFlow& flow) {
  auto it = flows_.find(flow.key());
  // Every flow leaves the order as it ends, whatever the table holds
  // under its key.
  if (!flow.forwarded()) byActivity_.remove(flow.activity);
  if (it != flows_.end() && it->second.get() == &flow) {
    if (flow.forwarded()) --forwarded_;
    flows_.erase(it);
  }
  if (flows_.empty()) idleTicker_->stop();
}

void TcpFlows::startIdleTicker() {
  if (idleTicker_->armed()) return;
  idleTicker_->start(tcplimit::idleTick, [this] { onIdleTick(); });
}

void TcpFlows::onIdleTick() {
  TimePoint now = guest_.clock.now();
  const Duration limit = idleLimit();
  std::vector<std::shared_ptr<TcpFlow>> idle, stalled;
  for (auto& [key, flow] : flows_) {
    // A flow still dialling is under the dial's own time limit.
    if (now - flow->lastActive() > limit && !flow->dialling()) {
      idle.push_back(flow);
    } else if (flow->stalled(now)) {
      stalled.push_back(flow);
    }
  }
  for (auto& flow : idle) flow->expireIdle();
  for (auto& flow : stalled) flow->resetStalled();
  if (!flows_.empty()) startIdleTicker();
}

}  // namespace nb
