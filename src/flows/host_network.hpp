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

#include "clock.hpp"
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
};

}  // namespace nb
