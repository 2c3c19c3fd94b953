// Intake of guest frames: header checks and dispatch by EtherType, IP
// protocol and UDP port.
#include <new>

#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"

namespace nb {

void Guest::handleEthernet(ByteSpan frame) {
  noteFromGuest(frame);
  Reader r(frame);
  auto etherType = r.u16(12);
  if (!etherType) return drops.count(Drop::EthernetTooShort);
  noteGuestCard(frame);
  // A frame whose handling finds no memory is refused, and the next is
  // handled as usual; the TCP relay resets a flow it leaves half updated.
  try {
    switch (*etherType) {
      case etherTypeIPv4: {
        Drop why{};
        auto packet = parseIPv4(frame, &why);
        if (!packet) return drops.count(why);
        if (packet->isFragment()) return reassembler_->add(*packet);
        return handleIPv4(*packet);
      }
      case etherTypeARP:
        return arp_.handle(frame);
      default:
        return drops.count(Drop::UnknownEtherType);
    }
  } catch (const std::bad_alloc&) {
    drops.count(Drop::OutOfMemory);
  }
}

void Guest::handleIPv4(const Ipv4Packet& packet) {
  switch (packet.proto) {
    case protoICMP: return icmp_.handle(packet);
    case protoTCP: return tcp_->handle(packet);
    case protoUDP: return handleUDP(packet);
    default: return drops.count(Drop::IPv4UnknownProtocol);
  }
}

void Guest::handleUDP(const Ipv4Packet& packet) {
  Reader r(packet.payload);
  if (!r.has(0, udpHeaderLen)) return drops.count(Drop::UdpTooShort);
  uint16_t udpLen = *r.u16(4);
  if (udpLen < udpHeaderLen || udpLen > r.size()) return drops.count(Drop::UdpBadLength);
  uint16_t srcPort = *r.u16(0);
  uint16_t dstPort = *r.u16(2);
  ByteSpan data = *r.slice(udpHeaderLen, udpLen - udpHeaderLen);

  if (srcPort == 68 && dstPort == 67) return dhcp_.handle(packet, data);
  if (dstPort == 53) return dns_->handle(packet, srcPort, data);
  udp_->proxyUDP(packet, srcPort, dstPort, data);
}

}  // namespace nb
