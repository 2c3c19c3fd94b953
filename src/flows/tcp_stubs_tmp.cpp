// Temporary: empty handlers until the TCP relay lands.
#include "bridge.hpp"
#include "flows/asio_host_network.hpp"
namespace nb {
void bridge::handleTCP(const ipv4Packet&) {}
std::unique_ptr<HostStream> AsioHostNetwork::dialTCP(const IPv4&, uint16_t, ConnectHandler,
                                                     ErrorCode& ec) {
  ec = boost::asio::error::operation_not_supported;
  return nullptr;
}
}  // namespace nb
