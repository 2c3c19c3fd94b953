#include "packet/arp_message.hpp"

#include <cstring>

#include "packet/addressing.hpp"

namespace nb {
namespace {

constexpr uint16_t arpHardwareEthernet = 1;

// The 28-byte ARP message of IPv4 over Ethernet.
void writeArpMessage(uint8_t* arp, uint16_t operation, const MAC& senderMAC, const IPv4& senderIP,
                     const MAC& targetMAC, const IPv4& targetIP) {
  put16(arp, arpHardwareEthernet);
  put16(arp + 2, etherTypeIPv4);
  arp[4] = uint8_t(sizeof(MAC));
  arp[5] = uint8_t(sizeof(IPv4));
  put16(arp + 6, operation);
  std::memcpy(arp + 8, senderMAC.data(), 6);
  std::memcpy(arp + 14, senderIP.data(), 4);
  std::memcpy(arp + 18, targetMAC.data(), 6);
  std::memcpy(arp + 24, targetIP.data(), 4);
}

}  // namespace

size_t writeArpFrame(MutableByteSpan room, const MAC& dstMAC, uint16_t operation,
                     const MAC& senderMAC, const IPv4& senderIP, const MAC& targetMAC,
                     const IPv4& targetIP) {
  uint8_t* f = room.data();
  writeEthernetHeader(f, dstMAC, senderMAC, etherTypeARP);
  writeArpMessage(f + ethernetHeaderLen, operation, senderMAC, senderIP, targetMAC, targetIP);
  return padFrame(f, arpFrameLen);
}

}  // namespace nb
