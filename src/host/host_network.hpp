// The host's sockets as the flows see them. The real implementation uses
// Asio sockets on the loop; tests and fuzzers put fakes in their place.
//
// Handlers run on the loop. After close(), pending operations complete with
// an error (operation_aborted) and no further operation may be started.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <span>

#include "base/clock.hpp"
#include "packet/bytes.hpp"

namespace nb {

using ErrorCode = boost::system::error_code;

// A connected TCP stream of the host.
class HostStream {
 public:
  using IoHandler = std::function<void(const ErrorCode&, size_t)>;
  using ReadyHandler = std::function<void(const ErrorCode&)>;
  virtual ~HostStream() = default;
  // Readiness instead of a read in flight: `ready` runs once tryRead() has
  // something to give (bytes, the end of the stream or an error). Nothing
  // is lent to the socket while it waits, so an idle flow holds no buffer.
  // The wait only ends on news from the host: bytes that an earlier
  // tryRead() left behind do not end it. At most one wait in flight.
  virtual void waitReadable(ReadyHandler ready) = 0;
  // Reads, without blocking, as much as is waiting into `buffers` in turn
  // (one system call). would_block when nothing is waiting; eof at the end
  // of the stream.
  virtual size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) = 0;
  // At most one write in flight; writes some of the bytes (n <= size). The
  // buffer stays untouched until the handler runs.
  virtual void write(ByteSpan data, IoHandler done) = 0;
  // Half-close: no more data towards the host; reading goes on.
  virtual void shutdownSend() = 0;
  virtual void close() = 0;
  // Ends the connection with a reset instead of an orderly close.
  virtual void abort() = 0;
};

// The far end of a host connection or datagram: any address family.
struct HostPeer {
  boost::asio::ip::address ip;
  uint16_t port = 0;
};

// A listening TCP socket of the host; accepting goes on until close().
class HostListener {
 public:
  virtual ~HostListener() = default;
  virtual void close() = 0;
};

// A UDP socket bound to a host port, talking to any number of peers.
class HostUdpPort {
 public:
  using ReadyHandler = std::function<void(const ErrorCode&)>;
  virtual ~HostUdpPort() = default;
  // Sends without waiting; dropped when the socket cannot take it now.
  virtual ErrorCode sendTo(ByteSpan data, const HostPeer& to) = 0;
  // As for HostDatagram: at most one wait in flight, nothing lent.
  virtual void waitReadable(ReadyHandler ready) = 0;
  // Takes one waiting datagram (cut to the buffer); would_block when none.
  virtual size_t tryReceive(MutableByteSpan buffer, HostPeer& from, ErrorCode& ec) = 0;
  virtual void close() = 0;
};

// An ICMP error that the host received about a datagram one of our sockets
// sent (IP_RECVERR), read with tryReceiveError() together with what the
// error quotes of that datagram, from its transport header on.
struct HostIcmpError {
  IPv4 reporter{};  // who said so: a router on the way, or the destination
  uint8_t type = 0;
  uint8_t code = 0;
  // The next-hop MTU of "fragmentation needed"; the pointer of a
  // parameter problem; 0 otherwise.
  uint32_t info = 0;
};

// A connected UDP socket of the host.
class HostDatagram {
 public:
  virtual ~HostDatagram() = default;
  // Sends without waiting; when the socket cannot take the datagram now it
  // is dropped (as a full network queue would).
  virtual ErrorCode send(ByteSpan data) = 0;
  // Readiness instead of a receive in flight: `ready` runs once a datagram
  // can be taken with tryReceive() (or with the error that ended the
  // socket). Nothing is lent to the socket while it waits, so thousands of
  // idle sockets can share one receive buffer. At most one wait in flight.
  using ReadyHandler = std::function<void(const ErrorCode&)>;
  virtual void waitReadable(ReadyHandler ready) = 0;
  // Takes one waiting datagram, without blocking, whole when it fits the
  // buffer; would_block when none is waiting. `from` is the zero address
  // when the source has no IPv4 form.
  virtual size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort,
                            ErrorCode& ec) = 0;
  virtual void close() = 0;

  // For flows that pass ICMP errors on to the guest. Sockets that cannot
  // (a forwarded port's client) refuse or have none.
  // From now on the host keeps the ICMP errors about this socket's
  // datagrams for tryReceiveError(); a waiting error ends a readiness wait.
  virtual ErrorCode keepErrors() { return boost::asio::error::operation_not_supported; }
  // The time to live of the datagrams sent from now on.
  virtual ErrorCode setTtl(uint8_t) { return boost::asio::error::operation_not_supported; }
  // Takes one kept error, and what it quotes of our datagram after the
  // UDP header into `quoted`; would_block when none is waiting. An error
  // of the host's own (not an ICMP message) comes back as `ec`.
  virtual size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) {
    (void)quoted;
    (void)error;
    ec = boost::asio::error::would_block;
    return 0;
  }
};

// An ICMP echo socket of the host: an unprivileged datagram socket
// (SOCK_DGRAM, IPPROTO_ICMP) connected to one address. The host gives each
// such socket an echo identifier of its own and writes it, and the
// checksum, into every request; replies come back with it.
class HostEcho {
 public:
  using ReadyHandler = std::function<void(const ErrorCode&)>;
  virtual ~HostEcho() = default;
  // Sends one echo request, the ICMP message from its type byte on,
  // without waiting; dropped when the socket cannot take it now.
  virtual ErrorCode send(ByteSpan message) = 0;
  // The time to live of the requests sent from now on.
  virtual ErrorCode setTtl(uint8_t ttl) = 0;
  // As for HostDatagram: at most one wait in flight, nothing lent; a reply
  // or an error waiting ends it.
  virtual void waitReadable(ReadyHandler ready) = 0;
  // Takes one echo reply, the ICMP message with the host's identifier in
  // it; would_block when none is waiting.
  virtual size_t tryReceive(MutableByteSpan buffer, IPv4& from, ErrorCode& ec) = 0;
  // Takes one ICMP error about our requests (the host keeps them from the
  // start), and what it quotes of the request from its ICMP header on into
  // `quoted`; would_block when none. An error of the host's own comes back
  // as `ec`.
  virtual size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) = 0;
  virtual void close() = 0;
};

class HostNetwork {
 public:
  using ConnectHandler = std::function<void(const ErrorCode&)>;
  virtual ~HostNetwork() = default;
  // Starts a TCP connection to ip:port (keep-alive 15 s idle / 15 s
  // between probes, Nagle off). The stream is returned at once and `done`
  // runs when the connection is established or has failed; close() abandons
  // a connection still in progress (`done` then gets operation_aborted).
  // The caller enforces any time limit. When the host refuses a socket
  // outright (too many open files), returns nullptr with `ec` set and
  // `done` is never called.
  virtual std::unique_ptr<HostStream> dialTCP(const IPv4& ip, uint16_t port, ConnectHandler done,
                                              ErrorCode& ec) = 0;
  // Opens a UDP socket connected to ip:port with broadcasts allowed;
  // nullptr with `ec` set on failure.
  virtual std::unique_ptr<HostDatagram> openUDP(const IPv4& ip, uint16_t port, ErrorCode& ec) = 0;

  // Listens on `at`: each accepted connection (keep-alive and Nagle as
  // for dialTCP) goes to `accepted` with its peer. nullptr with `ec` set
  // when the address cannot be bound. Networks without listeners (most
  // test doubles) refuse.
  using AcceptHandler = std::function<void(std::unique_ptr<HostStream>, const HostPeer& peer)>;
  virtual std::unique_ptr<HostListener> listenTCP(const HostPeer& at, AcceptHandler accepted,
                                                  ErrorCode& ec) {
    ec = boost::asio::error::operation_not_supported;
    return nullptr;
  }
  // A UDP socket bound to `at`; nullptr with `ec` set on failure.
  virtual std::unique_ptr<HostUdpPort> bindUDP(const HostPeer& at, ErrorCode& ec) {
    ec = boost::asio::error::operation_not_supported;
    return nullptr;
  }
  // An ICMP echo socket connected to `ip`; nullptr with `ec` set when the
  // host refuses one (access_denied: net.ipv4.ping_group_range leaves out
  // our group) or has no descriptor left. Networks without ICMP refuse.
  virtual std::unique_ptr<HostEcho> openEcho(const IPv4& ip, ErrorCode& ec) {
    (void)ip;
    ec = boost::asio::error::operation_not_supported;
    return nullptr;
  }
};

}  // namespace nb
