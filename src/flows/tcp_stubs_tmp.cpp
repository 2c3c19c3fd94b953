// Temporary: empty handlers until the TCP relay lands.
#include "bridge.hpp"
#include "flows/asio_host_network.hpp"
namespace nb {
void bridge::handleTCP(const ipv4Packet&) {}
}  // namespace nb
