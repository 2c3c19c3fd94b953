// Temporary: empty handlers until the UDP relay lands.
#include "bridge.hpp"
#include "flows/asio_host_network.hpp"
namespace nb {
void bridge::proxyUDP(const ipv4Packet&, uint16_t, uint16_t, ByteSpan) {}
void bridge::sendUDP(const MAC&, const IPv4&, const IPv4&, uint16_t, uint16_t, ByteSpan) {}
}  // namespace nb
