// The UDP relay: one host socket per guest flow.
//
// Theory of operation
//
// A flow is named by its key (guest address and port, destination address
// and port). The first guest datagram of a key opens a host UDP socket
// connected to the destination; that datagram and every later one are sent
// on it one for one. Because the socket is connected, everything that
// arrives on it is a reply for this flow and goes back to the guest as one
// UDP datagram from the address and port it came from.
//
// Events:
// - guest datagram: open the flow if needed, mark it active, send.
// - socket readable: take waiting datagrams into the one receive buffer
//   that all flows share (a wait lends no buffer to the socket, so 10,000
//   quiet flows cost no memory for replies that have not come), at most
//   udpDatagramsPerWakeup at a time so that a busy flow cannot starve the
//   others, and send each to the guest (fragmented when larger than the
//   link MTU). While the browser link is congested the reader stops and
//   waits for the link: the host kernel then drops what does not fit in
//   the socket's queue, as a congested network would.
// - a new key when the table is at its bound, or the guest's share of host
//   sockets (guest_budget.hpp) is used: the least recently active flow
//   ends to make room, so a guest that opens flows without end churns its
//   own flows and never takes what TCP or other guests need. Flows of
//   forwarded ports have a share of their own and make way only for each
//   other; at the table's bound, the kind that holds more than its part
//   (a quarter for forwarded flows) makes way.
// - beyond the guest's rate (-guest-rate, udp_flow_rate.cpp): a guest
//   datagram is dropped before it opens a flow or reaches a socket, a
//   reply before it reaches the guest; a new flow beyond the rate of new
//   flows (-guest-flow-rate) is not opened and its datagram is dropped.
//   Flows of forwarded ports count towards rates of their own.
// - receive error: the flow ends (closeUDP), without a log line.
// - idle expiry: a flow ends udpIdleTimeout after the last datagram the
//   guest sent on it; replies do not keep it alive. Flows are kept in
//   order of last guest activity and one timer serves them all, set for
//   the least recently active, so a guest datagram costs no timer work.
//   With -udp-idle the time is the one given and a reply keeps the flow
//   alive too, so that a stream the guest only receives (a server's push,
//   a media stream) lasts as long as it flows (RFC 4787 lets either
//   direction refresh a mapping).
//
// With -udp-errors the gateway counts as a router hop on the way, and the
// ICMP errors the host receives about a flow's datagrams reach the guest
// (udp_flow_errors.cpp):
// - a guest datagram with a TTL of 1 goes no further and is answered with
//   "time exceeded" from 10.0.0.254; any other leaves the host's socket
//   with the guest's TTL less one. So `traceroute` and `tracepath` see the
//   gateway as their first hop, and the host's routers after it.
// - errors kept by the socket (IP_RECVERR: port unreachable from the
//   destination, time exceeded or unreachable from a router) are taken
//   before the replies and sent to the guest as the same error from the
//   same address, quoting the flow's latest datagram (its IPv4 header and
//   UDP header as the guest sent them), so that the guest's socket hears of
//   it. A refused receive without a kept error (ECONNREFUSED) is a port
//   unreachable from the destination. Either way the flow goes on, since
//   the guest's socket decides what the error means; without the option
//   such a receive ends the flow.
// - a datagram the host refuses at once for want of a route is answered
//   "net unreachable" or "host unreachable" from the gateway.
//
// A flow ends only in closeUDP, which removes it from the table and closes
// its socket; completions that arrive for an ended flow find it closed and
// do nothing, so they can never touch a newer flow under the same key.
// Flows outlive browser connections: replies while no browser is connected
// are dropped by the link.
#pragma once

#include <memory>
#include <unordered_map>

#include "base/clock.hpp"
#include "port/guest_rate.hpp"
#include "host/host_network.hpp"
#include "packet/flow_key.hpp"
#include "port/idle_order.hpp"
#include "packet/icmp_message.hpp"
#include "packet/ipv4.hpp"

namespace nb {

class GuestPort;

// A flow ends this long after the guest's last datagram on it; -udp-idle
// sets another time.
inline constexpr Duration udpIdleTimeout = 60s;
// Beyond this many flows a new key's first datagram ends the least
// recently used flow.
inline constexpr size_t maxUdpFlows = 65536;
// Room for the largest UDP datagram, so no reply is ever cut short.
inline constexpr size_t udpReceiveBufferLen = 65535;
// Datagrams one flow may take per wake-up before other flows get a turn.
inline constexpr int udpDatagramsPerWakeup = 16;
// The part of the table that forwarded flows keep for themselves at its
// bound.
inline constexpr size_t forwardedUdpTablePart = maxUdpFlows / 4;

struct UdpFlow {
  FlowKey key;
  std::unique_ptr<HostDatagram> conn;
  MAC guestMAC{};
  IPv4 guestIP{};
  uint16_t guestPort = 0;
  IdleOrder<UdpFlow>::Position idlePos;  // place in its order of activity
  bool forwarded = false;  // a client of a forwarded port
  bool closed = false;
  // With -udp-errors: the latest guest datagram's headers, for the quote
  // of an error, and the TTL the socket sends with (0 until first set).
  DatagramQuote latest{};
  uint8_t ttl = 0;
};

class UdpFlows {
 public:
  explicit UdpFlows(GuestPort& guest);
  ~UdpFlows();
  UdpFlows(const UdpFlows&) = delete;
  UdpFlows& operator=(const UdpFlows&) = delete;

  void proxyUDP(const Ipv4Packet& packet, uint16_t srcPort, uint16_t dstPort, ByteSpan data);
  // A flow for a host client of a forwarded port, under `key` (the guest's
  // address and port, and where the guest sees the client). `client`
  // stands in for the host socket: what the guest sends goes to it, and
  // what it has to take goes to the guest. False when the table is full
  // or no guest frame has shown the guest's MAC yet (it is then asked for).
  bool openForwarded(const FlowKey& key, std::unique_ptr<HostDatagram> client);
  // The client of a forwarded flow has sent: it is active too.
  void keepAlive(const FlowKey& key);
  // -udp-idle: flows end `limit` after their last datagram in either
  // direction, instead of udpIdleTimeout after the guest's last.
  void setIdleLimit(Duration limit);

  size_t size() const { return flows_.size(); }
  // Flows of forwarded ports among them.
  size_t forwarded() const { return forwarded_; }
  // Flows opened since the start.
  uint64_t opened() const { return opened_; }
  bool contains(const FlowKey& key) const { return flows_.contains(key); }

 private:
  std::shared_ptr<UdpFlow> openUDP(const FlowKey& key, const Ipv4Packet& packet);
  // nullptr when there was no memory for the flow.
  std::shared_ptr<UdpFlow> insert(const FlowKey& key, std::unique_ptr<HostDatagram> conn,
                                  const MAC& guestMAC, bool forwarded);
  void logDialFailed(const FlowKey& key, const ErrorCode& ec);
  // Room for one more flow of the guest's own, or of a forwarded port: at
  // the table's bound or the kind's share, the least recently used flow of
  // that kind ends. False when none can.
  bool makeRoom(bool forwarded);
  IdleOrder<UdpFlow>& order(bool forwarded) { return forwarded ? forwardedOrder_ : idleOrder_; }
  void waitUDP(const std::shared_ptr<UdpFlow>& flow);
  void readUDP(const std::shared_ptr<UdpFlow>& flow);
  void closeUDP(UdpFlow& flow);
  void touch(UdpFlow& flow);

  // --- With -guest-rate and -guest-flow-rate (udp_flow_rate.cpp) ---
  // A datagram of `bytes` in direction `d` within the rate of the guest's
  // own flows, or of its forwarded ports'; counted when not.
  bool withinRate(bool forwarded, RateDirection d, size_t bytes);
  // A new flow within the rate of new flows; counted when not.
  bool newFlowWithinRate(bool forwarded);

  // --- With -udp-errors (udp_flow_errors.cpp) ---
  // Notes the datagram's headers and sends with its TTL less ours.
  void passHop(UdpFlow& flow, const Ipv4Packet& packet);
  // Passes on one error the socket keeps; false when none was waiting.
  bool takeError(UdpFlow& flow);
  void passError(UdpFlow& flow, const HostIcmpError& error);
  // An error of our own, as a router on the way, about `packet`.
  void tellGuest(const Ipv4Packet& packet, uint8_t type, uint8_t code);

  GuestPort& guest_;
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> flows_;
  // Least recently active first: the guest's own flows, and those of
  // forwarded ports.
  IdleOrder<UdpFlow> idleOrder_;
  IdleOrder<UdpFlow> forwardedOrder_;
  size_t forwarded_ = 0;
  // With -udp-idle: a reply to the guest keeps its flow alive.
  bool repliesKeepAlive_ = false;
  Bytes receiveBuffer_;
  uint64_t opened_ = 0;
};

}  // namespace nb
