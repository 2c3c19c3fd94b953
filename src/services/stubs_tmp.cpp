// Temporary: empty handlers until the services land.
#include "bridge.hpp"
namespace nb {
void bridge::handleARP(ByteSpan) {}
void bridge::handleICMP(const ipv4Packet&) {}
void bridge::handleDHCP(const ipv4Packet&, ByteSpan) {}
void bridge::handleDNS(const ipv4Packet&, uint16_t, ByteSpan) {}
void bridge::sendIP(const MAC&, const IPv4&, const IPv4&, uint8_t, ByteSpan) {}
}  // namespace nb
