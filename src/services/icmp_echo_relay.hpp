// The ICMP echo relay (-ping): the guest's pings to any address beyond the
// gateway, sent from the host's unprivileged echo sockets.
//
// Theory of operation
//
// A socket is kept per key: the guest's echo identifier and the
// destination (a FlowKey with the identifier as the guest's port and no
// remote port). The first request of a key opens a HostEcho connected to
// the destination, once the destination rules and the guest's share of
// host sockets allow it; that request and every later one of the key are
// sent on it. The host gives the socket an identifier of its own, writes it
// and the checksum into each request, and delivers to the socket only the
// replies that carry it. Each reply goes back to the guest from the
// address that sent it, with the guest's identifier put back and the
// checksum mended; sequence number and data are the guest's own.
//
// One router hop. The gateway counts as a router between the guest and the
// host: a request that arrives with a TTL of 1 goes no further and is
// answered at once with "time exceeded" from 10.0.0.254; any other leaves
// the host with the guest's TTL less one. So `traceroute -I` and `mtr` see
// the gateway as their first hop, and the host's routers after it.
//
// Errors. The ICMP errors the host receives about our requests (time
// exceeded, unreachable, ...) reach the guest as the same error from the
// address that reported it. Like any ICMP error it quotes the request it is
// about: the IPv4 header of the key's latest request and the first 8 bytes
// of the request that the error itself quotes, identifier and checksum
// made the guest's again, so that the guest's stack finds the socket that
// sent it. A request the host refuses at once for want of a route is
// answered "net unreachable" or "host unreachable" from the gateway, as a
// router without a route answers.
//
// Events:
// - guest request: open the key's socket if needed, mark it active, set
//   its TTL when it changed, send.
// - socket readable: take waiting errors first, then replies, at most
//   `echoMessagesPerWakeup` a turn, into one receive buffer shared by all
//   sockets. While the browser link is congested the reader waits for it,
//   as the UDP relay's does.
// - a new key when the table is at `maxEchoSockets`, or the guest's echo
//   share or its share of host sockets is used (guest_budget.hpp): the
//   least recently active socket ends to make room.
// - beyond the guest's rate (-guest-rate): a request, or a reply, is
//   dropped, its whole ICMP message counted as the bytes it carries; a new
//   key beyond the rate of new flows (-guest-flow-rate) gets no socket.
// - idle expiry: a socket ends `echoIdleTimeout` after the guest's last
//   request on it; replies do not keep it open.
// - receive error: the socket ends.
//
// A refused destination gets no socket and no answer, as a refused UDP
// datagram gets none; a host that forbids echo sockets
// (net.ipv4.ping_group_range) is counted per request (icmp-echo-host-refused)
// and said once at start (main.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "packet/flow_key.hpp"
#include "host/host_network.hpp"
#include "port/idle_order.hpp"
#include "packet/drops.hpp"
#include "packet/icmp_message.hpp"
#include "packet/ipv4.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class GuestPort;

inline constexpr Duration echoIdleTimeout = 30s;
// Beyond this many sockets a new key ends the least recently used one.
inline constexpr size_t maxEchoSockets = 256;
// Replies and errors one socket may pass on per wake-up before others get
// a turn.
inline constexpr int echoMessagesPerWakeup = 16;
// Room for the largest echo reply, so that none is cut short.
inline constexpr size_t echoReceiveBufferLen = 65535;

struct EchoSocket {
  FlowKey key;
  std::unique_ptr<HostEcho> socket;
  MAC guestMAC{};
  // The latest request's header, for the quotes of errors.
  DatagramQuote latest{};
  // The TTL the socket sends with; 0 until first set.
  uint8_t ttl = 0;
  IdleOrder<EchoSocket>::Position idlePos;
  bool closed = false;
};

class IcmpEchoRelay {
 public:
  explicit IcmpEchoRelay(GuestPort& guest);
  ~IcmpEchoRelay();
  IcmpEchoRelay(const IcmpEchoRelay&) = delete;
  IcmpEchoRelay& operator=(const IcmpEchoRelay&) = delete;

  // A guest echo request (an ICMP message of at least icmpHeaderLen bytes,
  // type 8) to an address other than the gateway's.
  void relay(const Ipv4Packet& request);

  size_t size() const { return sockets_.size(); }
  // Sockets opened since the start.
  uint64_t opened() const { return opened_; }

 private:
  EchoSocket* open(const FlowKey& key, const Ipv4Packet& request);
  // Room for one more socket; false when none can be made.
  bool makeRoom();
  void wait(const std::shared_ptr<EchoSocket>& s);
  void read(const std::shared_ptr<EchoSocket>& s);
  // Passes on one waiting error or reply; false when none was waiting.
  bool takeOne(EchoSocket& s);
  void passReply(EchoSocket& s, const IPv4& from, MutableByteSpan message);
  void passError(EchoSocket& s, const HostIcmpError& error, ByteSpan quoted);
  void close(EchoSocket& s);

  GuestPort& guest_;
  std::unordered_map<FlowKey, std::shared_ptr<EchoSocket>, FlowKeyHash> sockets_;
  IdleOrder<EchoSocket> idleOrder_;
  Bytes receiveBuffer_;
  uint64_t opened_ = 0;
};

// The code of "unreachable" that a router sends for a request the host
// refused to send with `ec`, when it is for want of a route.
std::optional<uint8_t> unreachableCodeFor(const ErrorCode& ec);

// Whether `ec`, from opening an echo socket, says that the host forbids
// them rather than that it is out of descriptors.
bool echoForbidden(const ErrorCode& ec);
// The start-up line for a host whose echo sockets are refused with `ec`
// to a process of group `gid`: what that means and, when the sysctl is
// the cause, how to allow them.
std::string echoRefusedAdvice(const ErrorCode& ec, unsigned gid);

}  // namespace nb
