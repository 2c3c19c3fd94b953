#include "services/icmp_echo_relay.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "packet/addressing.hpp"
#include "port/destination_guard.hpp"
#include "port/guest_port.hpp"

namespace nb {

IcmpEchoRelay::IcmpEchoRelay(GuestPort& guest)
    : guest_(guest),
      idleOrder_(guest.clock, echoIdleTimeout, [this](EchoSocket& idle) { close(idle); }) {}

IcmpEchoRelay::~IcmpEchoRelay() {
  // Completions still queued for these sockets must find them ended.
  for (auto& [key, s] : sockets_) {
    s->closed = true;
    s->socket->close();
  }
}

void IcmpEchoRelay::relay(const Ipv4Packet& request) {
  DatagramQuote quote = quoteOf(request);
  if (expiresAtGateway(request.ttl)) {
    auto m = icmpErrorMessage(icmp::timeExceeded, icmp::ttlExpiredInTransit, 0, quote);
    return guest_.sendIcmp(request.srcMAC, gatewayIP, request.srcIP, m);
  }
  // Beyond the rate a request goes no further: it opens no socket either.
  if (!guest_.rate.admit(RateDirection::FromGuest, request.payload.size()))
    return guest_.drops.count(Drop::IcmpEchoRate);
  FlowKey key{request.srcIP, *Reader(request.payload).u16(4), request.dstIP, 0};
  EchoSocket* s;
  if (auto it = sockets_.find(key); it != sockets_.end()) {
    s = it->second.get();
  } else {
    s = open(key, request);
    if (!s) return;
  }
  idleOrder_.touch(s->idlePos);
  s->latest = quote;
  // One hop is ours. A TTL the host will not take leaves the socket's own.
  uint8_t ttl = uint8_t(request.ttl - 1);
  if (ttl != s->ttl && !s->socket->setTtl(ttl)) s->ttl = ttl;
  ErrorCode ec = s->socket->send(request.payload);
  if (!ec) return;
  if (auto code = unreachableCodeFor(ec)) {
    auto m = icmpErrorMessage(icmp::unreachable, *code, 0, quote);
    return guest_.sendIcmp(request.srcMAC, gatewayIP, request.srcIP, m);
  }
  // The host's queue is full, or it refuses this request (a broadcast
  // address, a nonzero code): lost, as on the wire.
  guest_.drops.count(Drop::IcmpEchoSendFailed);
}

EchoSocket* IcmpEchoRelay::open(const FlowKey& key, const Ipv4Packet& request) {
  // Destination rules: a refused destination gets no host socket.
  if (refusedByRules(guest_, FlowProtocol::Icmp, key)) return nullptr;
  if (!guest_.rate.admitFlow()) {
    guest_.drops.count(Drop::IcmpEchoFlowRate);
    return nullptr;
  }
  if (!makeRoom()) return nullptr;
  ErrorCode ec;
  auto socket = guest_.net.openEcho(key.remoteIP, ec);
  if (!socket) {
    guest_.drops.count(echoForbidden(ec) ? Drop::IcmpEchoHostRefused : Drop::IcmpEchoNoSocket);
    return nullptr;
  }
  auto s = std::make_shared<EchoSocket>();
  s->key = key;
  s->socket = std::move(socket);
  s->guestMAC = request.srcMAC;
  s->idlePos = idleOrder_.add(*s);
  sockets_.emplace(key, s);
  ++opened_;
  wait(s);
  return s.get();
}

bool IcmpEchoRelay::makeRoom() {
  auto full = [this] {
    return sockets_.size() >= maxEchoSockets || sockets_.size() >= guest_.budget.echoSockets() ||
           guest_.hostSockets() >= guest_.budget.hostSockets;
  };
  // The guest's own least recently used sockets make way, as with UDP,
  // until there is room or none is left.
  while (full()) {
    EchoSocket* oldest = idleOrder_.oldest();
    if (!oldest) {
      guest_.drops.count(Drop::IcmpEchoLimit);
      return false;
    }
    guest_.drops.count(Drop::IcmpEchoEvicted);
    close(*oldest);
  }
  return true;
}

void IcmpEchoRelay::wait(const std::shared_ptr<EchoSocket>& s) {
  // The pending wait must not keep its own socket alive.
  s->socket->waitReadable([this, weak = std::weak_ptr<EchoSocket>(s)](const ErrorCode& ec) {
    auto s = weak.lock();
    if (!s || s->closed) return;
    if (ec) return close(*s);
    read(s);
  });
}

void IcmpEchoRelay::read(const std::shared_ptr<EchoSocket>& s) {
  if (receiveBuffer_.empty()) receiveBuffer_.resize(echoReceiveBufferLen);
  auto again = [this, weak = std::weak_ptr<EchoSocket>(s)] {
    auto s = weak.lock();
    if (s && !s->closed) read(s);
  };
  for (int i = 0; i < echoMessagesPerWakeup; ++i) {
    // What came while paused raised no readiness of its own: the resumed
    // reader looks at the socket before it waits again.
    if (guest_.linkCongested()) return guest_.whenLinkReady(again);
    if (!takeOne(*s)) return s->closed ? void() : wait(s);
  }
  // More may wait, and a readiness wait reports only new arrivals.
  boost::asio::post(guest_.io, again);
}

bool IcmpEchoRelay::takeOne(EchoSocket& s) {
  MutableByteSpan buffer(receiveBuffer_);
  HostIcmpError error;
  ErrorCode ec;
  size_t n = s.socket->tryReceiveError(buffer, error, ec);
  if (!ec) {
    passError(s, error, buffer.first(n));
    return true;
  }
  if (ec != boost::asio::error::would_block) {
    // The host's own refusal of an earlier request (too large for its
    // path): lost, as on the wire.
    guest_.drops.count(Drop::IcmpEchoSendFailed);
    return true;
  }
  IPv4 from{};
  n = s.socket->tryReceive(buffer, from, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return false;
  if (ec) {
    close(s);
    return false;
  }
  passReply(s, from, buffer.first(n));
  return true;
}

void IcmpEchoRelay::passReply(EchoSocket& s, const IPv4& from, MutableByteSpan message) {
  // Echo sockets take nothing but echo replies.
  if (message.size() < icmpHeaderLen || message[0] != icmp::echoReply) return;
  if (!guest_.rate.admit(RateDirection::ToGuest, message.size())) return guest_.drops.count(Drop::IcmpEchoRate);
  setEchoIdentifier(message, s.key.guestPort);
  guest_.sendIcmp(s.guestMAC, from, s.key.guestIP, message);
}

void IcmpEchoRelay::passError(EchoSocket& s, const HostIcmpError& error, ByteSpan quoted) {
  // An ICMP error quotes at least 8 bytes of the datagram it is about.
  if (quoted.size() < icmpHeaderLen) return;
  uint8_t first8[icmpHeaderLen];
  std::copy_n(quoted.begin(), icmpHeaderLen, first8);
  setEchoIdentifier(first8, s.key.guestPort);
  IPv4 reporter = error.reporter == IPv4{} ? s.key.remoteIP : error.reporter;
  auto m = icmpErrorMessage(error.type, error.code, error.info, withPayloadStart(s.latest, first8));
  guest_.sendIcmp(s.guestMAC, reporter, s.key.guestIP, m);
}

void IcmpEchoRelay::close(EchoSocket& s) {
  if (s.closed) return;
  s.closed = true;
  s.socket->close();
  idleOrder_.remove(s.idlePos);
  // Last, as it may release the socket's record itself.
  sockets_.erase(s.key);
}

std::optional<uint8_t> unreachableCodeFor(const ErrorCode& ec) {
  if (ec == boost::asio::error::network_unreachable) return icmp::netUnreachable;
  if (ec == boost::asio::error::host_unreachable) return icmp::hostUnreachable;
  return std::nullopt;
}

namespace {

// Outside net.ipv4.ping_group_range: EACCES (EPERM where a security
// module says no).
bool deniedToOurGroup(const ErrorCode& ec) {
  return ec == boost::asio::error::access_denied || ec == boost::asio::error::no_permission;
}

}  // namespace

bool echoForbidden(const ErrorCode& ec) {
  return deniedToOurGroup(ec) ||
         ec == boost::system::errc::protocol_not_supported ||
         ec == boost::system::errc::address_family_not_supported ||
         ec == boost::asio::error::operation_not_supported;
}

std::string echoRefusedAdvice(const ErrorCode& ec, unsigned gid) {
  std::string what = "-ping: the host refuses ICMP echo sockets (" + ec.message() +
                     "), so pings beyond " + ipText(gatewayIP) + " go unanswered";
  if (!deniedToOurGroup(ec)) return echoForbidden(ec) ? what + "; this kernel has none" : what;
  std::string g = std::to_string(gid);
  return what + "; allow group " + g + " with: sysctl -w net.ipv4.ping_group_range=\"" + g + " " + g +
         "\" (or a range that holds it)";
}

}  // namespace nb
