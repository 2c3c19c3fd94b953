// The host's real sockets, on the loop.
#pragma once

#include "host/host_network.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class AsioHostNetwork final : public HostNetwork {
 public:
  explicit AsioHostNetwork(boost::asio::io_context& io) : io_(io) {}
  std::unique_ptr<HostStream> dialTCP(const IPv4& ip, uint16_t port, ConnectHandler done,
                                      ErrorCode& ec) override;  // asio_host_stream.cpp
  std::unique_ptr<HostDatagram> openUDP(const IPv4& ip, uint16_t port,
                                        ErrorCode& ec) override;  // asio_host_datagram.cpp
  std::unique_ptr<HostListener> listenTCP(const HostPeer& at, AcceptHandler accepted,
                                          ErrorCode& ec) override;  // asio_host_stream.cpp
  std::unique_ptr<HostUdpPort> bindUDP(const HostPeer& at,
                                       ErrorCode& ec) override;  // asio_host_datagram.cpp
  std::unique_ptr<HostEcho> openEcho(const IPv4& ip,
                                     ErrorCode& ec) override;  // asio_host_echo.cpp

  // TCP connections to hosts that failed: refused, unreachable, timed out
  // by the kernel, given up by their flow before they completed, or never
  // started for want of a socket.
  const uint64_t& tcpDialFailures() const { return tcpDialFailures_; }

 private:
  boost::asio::io_context& io_;
  uint64_t tcpDialFailures_ = 0;
};

// Takes one error from the error queue of socket `fd` (IP_RECVERR): an
// ICMP error into `error`, what it quotes into `quoted`; an error of the
// host's own as `ec`; would_block when the queue is empty.
// (asio_host_echo.cpp)
size_t receiveQueuedError(int fd, MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec);
// Sets IP_TTL, or IP_RECVERR on, of socket `fd`.
ErrorCode setSocketTtl(int fd, uint8_t ttl);
ErrorCode keepSocketErrors(int fd);

}  // namespace nb
