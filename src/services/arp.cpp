// ARP responder: every address the guest asks for is at the gateway's MAC,
// except the guest's own leased address. Without an ARP table the guest
// reaches its subnet and the world alike through us.
#include <cstring>

#include "guest.hpp"
#include "packet/addressing.hpp"
#include "packet/builders.hpp"

namespace nb {
namespace {

// An ARP message for IPv4 over Ethernet, after the 14-byte Ethernet header.
constexpr size_t arpMessageLen = 28;
constexpr size_t arpFrameLen = ethernetHeaderLen + arpMessageLen;
constexpr uint16_t arpHardwareEthernet = 1;
constexpr uint16_t arpOpRequest = 1;
constexpr uint16_t arpOpReply = 2;

// Offsets in the frame.
constexpr size_t arpOperationAt = 20;
constexpr size_t arpSenderIPAt = 28;
constexpr size_t arpTargetIPAt = 38;
constexpr size_t ethernetSourceAt = 6;

}  // namespace

void Guest::handleARP(ByteSpan frame) {
  Reader r(frame);
  if (!r.has(0, arpFrameLen)) return drops.count(Drop::ArpTooShort);
  if (*r.u16(arpOperationAt) != arpOpRequest) return drops.count(Drop::ArpNotRequest);
  IPv4 asked = *r.array<4>(arpTargetIPAt);
  // The guest probes its own address before taking it; an answer would
  // make it believe the address is taken.
  if (asked == leaseIP) return drops.count(Drop::ArpForLease);

  // The requester is whoever sent the frame, whatever the ARP sender
  // hardware field claims.
  MAC requester = *r.array<6>(ethernetSourceAt);
  IPv4 requesterIP = *r.array<4>(arpSenderIPAt);

  sendFrame(frameLen(arpMessageLen), [&](MutableByteSpan room) {
    uint8_t* f = room.data();
    writeEthernetHeader(f, requester, gatewayMAC, etherTypeARP);
    uint8_t* arp = f + ethernetHeaderLen;
    put16(arp, arpHardwareEthernet);
    put16(arp + 2, etherTypeIPv4);
    arp[4] = uint8_t(sizeof(MAC));
    arp[5] = uint8_t(sizeof(IPv4));
    put16(arp + 6, arpOpReply);
    std::memcpy(arp + 8, gatewayMAC.data(), 6);
    std::memcpy(arp + 14, asked.data(), 4);
    std::memcpy(arp + 18, requester.data(), 6);
    std::memcpy(arp + 24, requesterIP.data(), 4);
    return padFrame(f, arpFrameLen);
  });
  if (auto note = limitLog_.mayWrite(LogKind::Arp))
    log.printf("ARP %s is at %s%s", ipText(asked).c_str(), macText(gatewayMAC).c_str(),
               note->c_str());
}

}  // namespace nb
