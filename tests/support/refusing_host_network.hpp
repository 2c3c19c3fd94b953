// A host network that refuses every socket, for tests whose guest traffic
// must never reach a host socket.
#pragma once

#include <boost/asio/error.hpp>

#include "host/host_network.hpp"

namespace nb::test {

class RefusingHostNetwork final : public HostNetwork {
 public:
  std::unique_ptr<HostStream> dialTCP(const IPv4&, uint16_t, ConnectHandler,
                                      ErrorCode& ec) override {
    ++refused;
    ec = boost::asio::error::connection_refused;
    return nullptr;
  }
  std::unique_ptr<HostDatagram> openUDP(const IPv4&, uint16_t, ErrorCode& ec) override {
    ++refused;
    ec = boost::asio::error::connection_refused;
    return nullptr;
  }
  int refused = 0;
};

}  // namespace nb::test
