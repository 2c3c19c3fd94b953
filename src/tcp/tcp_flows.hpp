// The TCP relay: the table of flows, keyed by the guest's and the remote
// end's address and port, and the handling of every guest TCP segment.
// Each flow is a TcpFlow (tcp_flow.hpp explains how one works).
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "packet/flow_key.hpp"
#include "host/host_network.hpp"
#include "port/idle_order.hpp"
#include "tcp/tcp_limits.hpp"
#include "tcp/tcp_segment.hpp"
#include "packet/ipv4.hpp"

namespace nb {

class DnsRelay;
class GuestPort;
class TcpFlow;

class TcpFlows {
 public:
  // `dns` answers the guest's DNS over TCP (-dns-all).
  TcpFlows(GuestPort& guest, DnsRelay& dns);
  ~TcpFlows();
  TcpFlows(const TcpFlows&) = delete;
  TcpFlows& operator=(const TcpFlows&) = delete;

  // One guest IPv4 packet with protocol 6.
  void handle(const Ipv4Packet& packet);
  // A host connection accepted on a forwarded port, to be carried to the
  // guest under `key` (the guest's address and port, and the address and
  // port it is to see the client at). Beyond the table's bound the client
  // is reset at once.
  void connectForwarded(const FlowKey& key, std::unique_ptr<HostStream> client,
                        std::string clientText);

  size_t size() const { return flows_.size(); }
  // Flows of forwarded ports among them.
  size_t forwarded() const { return forwarded_; }
  // Flows opened since the start.
  uint64_t opened() const { return opened_; }
  size_t dialling() const { return dialling_; }
  // The live flow under `key`, or nullptr.
  std::shared_ptr<TcpFlow> find(const FlowKey& key) const;
  // The initial sequence number the next flow will get; settable so that
  // a flow can be started anywhere in the sequence space.
  uint32_t nextSeq() const { return nextSeq_; }
  void setNextSeq(uint32_t seq) { nextSeq_ = seq; }
  // -tcp-idle: flows end after `limit` without a guest segment instead of
  // tcplimit::idleLimit, and a guest at its share of sockets (or the table
  // at its bound) ends its longest-idle flow rather than refuse a new one.
  void setIdleLimit(Duration limit) { idleLimit_ = limit; }
  Duration idleLimit() const { return idleLimit_.value_or(tcplimit::idleLimit); }

  // --- For the flows ---
  // Removes `flow` if the table still maps its key to it (never a newer
  // flow under the same key).
  void remove(const TcpFlow& flow);
  // `flow` has taken data inside a batch: it owes the guest an ACK and
  // the host a write, both done once when the batch ends.
  void owesBatchEnd(std::shared_ptr<TcpFlow> flow) { batchOwed_.push_back(std::move(flow)); }
  // At the end of a batch: each such flow writes to its host and sends
  // its ACK, unless a segment sent since has carried it already.
  void finishBatch();
  void dialStarted() { ++dialling_; }
  void dialFinished() { --dialling_; }
  // `flow` has heard from its guest.
  void noteActive(TcpFlow& flow);
  // Refuses the guest's connection `key` begun with initial number
  // `guestISN` as a host with no listener does: RST-ACK.
  void refuse(const MAC& guestMAC, const FlowKey& key, uint32_t guestISN);

 private:
  void handleSyn(const Ipv4Packet& packet, const TcpSegment& syn, const FlowKey& key,
                 std::shared_ptr<TcpFlow> existing);
  std::shared_ptr<TcpFlow> openTCP(const FlowKey& key, const Ipv4Packet& packet,
                                   const TcpSegment& syn);
  // Puts a new flow in the table under its key, with the next ISN;
  // nullptr when there was no memory for it.
  template <class... Args>
  std::shared_ptr<TcpFlow> insert(const FlowKey& key, Args&&... args);
  // Refuses a SYN without making a flow: RST-ACK.
  void refuse(const Ipv4Packet& packet, const TcpSegment& syn);
  // With -tcp-idle, a flow may make room: the guest's own flow that has
  // been idle longest, which evictLongestIdle() ends (RST to both ends).
  bool canEvict() const;
  void evictLongestIdle();
  void startIdleTicker();
  void onIdleTick();

  GuestPort& guest_;
  DnsRelay& dns_;
  std::unordered_map<FlowKey, std::shared_ptr<TcpFlow>, FlowKeyHash> flows_;
  uint32_t nextSeq_ = tcplimit::firstSeq;
  size_t dialling_ = 0;
  size_t forwarded_ = 0;
  uint64_t opened_ = 0;
  // Reused from batch to batch; a flow that ended meanwhile is skipped.
  std::vector<std::shared_ptr<TcpFlow>> batchOwed_;
  std::vector<std::shared_ptr<TcpFlow>> batchFinishing_;
  std::unique_ptr<Timer> idleTicker_;
  std::optional<Duration> idleLimit_;
  // The guest's own flows (not those of forwarded ports), least recently
  // active first.
  IdleOrder<TcpFlow> byActivity_;
};

}  // namespace nb
