// The fixed addressing plan of the guest's network.
#pragma once

#include "packet/bytes.hpp"

namespace nb {

inline constexpr IPv4 gatewayIP{10, 0, 0, 254};
inline constexpr IPv4 leaseIP{10, 0, 0, 1};
inline constexpr IPv4 zeroIP{0, 0, 0, 0};
inline constexpr IPv4 broadcastIP{255, 255, 255, 255};
inline constexpr IPv4 subnetMask{255, 0, 0, 0};
inline constexpr IPv4 subnetBroadcastIP{10, 255, 255, 255};
inline constexpr MAC gatewayMAC{0x60, 0x50, 0x40, 0x30, 0x20, 0x10};
inline constexpr MAC broadcastMAC{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline constexpr uint16_t etherTypeIPv4 = 0x0800;
inline constexpr uint16_t etherTypeARP = 0x0806;
inline constexpr uint8_t protoICMP = 1;
inline constexpr uint8_t protoTCP = 6;
inline constexpr uint8_t protoUDP = 17;

inline constexpr size_t ethernetHeaderLen = 14;
inline constexpr size_t ipv4HeaderLen = 20;
inline constexpr size_t udpHeaderLen = 8;
inline constexpr size_t tcpHeaderLen = 20;
inline constexpr size_t minFrameLen = 60;
// Largest IPv4 packet we put on the guest's wire in one frame.
inline constexpr size_t linkMTU = 1500;
// The Ethernet frame of such a packet.
inline constexpr size_t linkFrameLen = ethernetHeaderLen + linkMTU;
// Largest frame the guest may send us.
inline constexpr size_t maxGuestFrame = 4096;

}  // namespace nb
