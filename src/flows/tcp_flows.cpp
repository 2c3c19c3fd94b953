#include "flows/tcp_flows.hpp"

#include <vector>

#include "bridge.hpp"
#include "flows/tcp_flow.hpp"
#include "packet/builders.hpp"

namespace nb {

void bridge::handleTCP(const ipv4Packet& packet) { tcp_->handle(packet); }

TcpFlows::TcpFlows(bridge& br) : br_(br), idleTicker_(br.clock.makeTimer()) {}

TcpFlows::~TcpFlows() = default;

std::shared_ptr<tcpFlow> TcpFlows::find(const FlowKey& key) const {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : it->second;
}

void TcpFlows::handle(const ipv4Packet& packet) {
  Drop why{};
  auto seg = parseTcpSegment(packet.payload, &why);
  if (!seg) return br_.drops.count(why);
  FlowKey key{packet.srcIP, seg->srcPort, packet.dstIP, seg->dstPort};
  // Held for the whole call: the segment may end the flow.
  std::shared_ptr<tcpFlow> flow = find(key);
  if (seg->has(tcpflag::SYN)) return handleSyn(packet, *seg, key, std::move(flow));
  if (!flow) return br_.drops.count(Drop::TcpNoFlow);
  flow->handleSegment(*seg);
}

void TcpFlows::handleSyn(const ipv4Packet& packet, const tcpSegment& syn, const FlowKey& key,
                         std::shared_ptr<tcpFlow> existing) {
  if (existing) {
    if (syn.seq == existing->guestISN()) return existing->handleRepeatedSyn();
    // Another initial number: the guest has given up the old connection
    // and starts a new one under the same key.
    existing->abandon();
  }
  if (flows_.size() >= tcplimit::maxFlows || dialling_ >= tcplimit::maxDialling) {
    br_.drops.count(Drop::TcpFlowLimit);
    return refuse(packet, syn);
  }
  std::shared_ptr<tcpFlow> flow = openTCP(key, packet, syn);
  flow->open();
}

std::shared_ptr<tcpFlow> TcpFlows::openTCP(const FlowKey& key, const ipv4Packet& packet,
                                           const tcpSegment& syn) {
  auto flow = std::make_shared<tcpFlow>(br_, *this, key, packet.srcMAC, syn, nextSeq_);
  nextSeq_ += tcplimit::seqStep;
  flows_[key] = flow;
  ++opened_;
  br_.log.printf("TCP %s:%d -> %s:%d", ipText(key.guestIP).c_str(), key.guestPort,
                 ipText(key.remoteIP).c_str(), key.remotePort);
  startIdleTicker();
  return flow;
}

void TcpFlows::refuse(const ipv4Packet& packet, const tcpSegment& syn) {
  TcpHeaderFields h{packet.srcMAC,
                    packet.dstIP,
                    packet.srcIP,
                    syn.dstPort,
                    syn.srcPort,
                    0,
                    syn.seq + 1,
                    tcpflag::RST | tcpflag::ACK,
                    0};
  br_.sendFrame(tcpFrameLen(0), [&](MutableByteSpan room) { return writeTcpFrame(room, h, {}); });
}

void TcpFlows::finishBatch() {
  // The swap leaves batchOwed_ empty, so a flow added during the loop waits for the next batch and
  // cannot invalidate the iteration.
  batchFinishing_.swap(batchOwed_);
  for (auto& flow : batchFinishing_) flow->finishBatch();
  batchFinishing_.clear();
}

void TcpFlows::remove(const tcpFlow& flow) {
  auto it = flows_.find(flow.key());
  if (it != flows_.end() && it->second.get() == &flow) flows_.erase(it);
  if (flows_.empty()) idleTicker_->stop();
}

void TcpFlows::startIdleTicker() {
  // Restarting an armed timer for every new flow could postpone the tick endlessly.
  if (idleTicker_->armed()) return;
  idleTicker_->start(tcplimit::idleTick, [this] { onIdleTick(); });
}

void TcpFlows::onIdleTick() {
  TimePoint now = br_.clock.now();
  std::vector<std::shared_ptr<tcpFlow>> idle;
  for (auto& [key, flow] : flows_) {
    if (now - flow->lastActive() > tcplimit::idleLimit) idle.push_back(flow);
  }
  for (auto& flow : idle) flow->expireIdle();
  if (!flows_.empty()) startIdleTicker();
}

}  // namespace nb
