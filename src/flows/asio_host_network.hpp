// The host's real sockets, on the loop.
#pragma once

#include "flows/host_network.hpp"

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

  // TCP connections to hosts that failed: refused, unreachable, timed out
  // by the kernel, given up by their flow before they completed, or never
  // started for want of a socket.
  const uint64_t& tcpDialFailures() const { return tcpDialFailures_; }

 private:
  boost::asio::io_context& io_;
  uint64_t tcpDialFailures_ = 0;
};

}  // namespace nb
