// ARP responder: every address the guest asks for is at the gateway's MAC,
// except the guest's own leased address. Without an ARP table the guest
// reaches its subnet and the world alike through us.
//
// The one request we make ourselves asks for the guest's leased address,
// when a connection towards the guest finds its card unknown
// (guest_mac_probe.hpp); the guest's reply is taken only while we ask.
#include <cstring>

#include "guest/guest.hpp"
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

void Guest::handleARP(ByteSpan frame) {
  Reader r(frame);
  if (!r.has(0, arpFrameLen)) return drops.count(Drop::ArpTooShort);
  uint16_t operation = *r.u16(arpOperationAt);
  IPv4 sender = *r.array<4>(arpSenderIPAt);
  // handleEthernet has noted the frame's source as the guest's card.
  if (operation == arpOpReply && sender == leaseIP && macProbe_.asking()) {
    log.printf("ARP %s is at %s", ipText(leaseIP).c_str(), macText(*guestMAC()).c_str());
    return macProbe_.answered();
  }
  if (operation != arpOpRequest) return drops.count(Drop::ArpNotRequest);
  IPv4 asked = *r.array<4>(arpTargetIPAt);
  // The guest probes its own address before taking it; an answer would
  // make it believe the address is taken.
  if (asked == leaseIP) return drops.count(Drop::ArpForLease);

  // The requester is whoever sent the frame, whatever the ARP sender
  // hardware field claims.
  MAC requester = *r.array<6>(ethernetSourceAt);

  sendFrame(frameLen(arpMessageLen), [&](MutableByteSpan room) {
    uint8_t* f = room.data();
    writeEthernetHeader(f, requester, gatewayMAC, etherTypeARP);
    writeArpMessage(f + ethernetHeaderLen, arpOpReply, gatewayMAC, asked, requester, sender);
    return padFrame(f, arpFrameLen);
  });
  if (auto note = limitLog_.mayWrite(LogKind::Arp))
    log.printf("ARP %s is at %s%s", ipText(asked).c_str(), macText(gatewayMAC).c_str(),
               note->c_str());
}

void Guest::findGuestMAC(std::function<void()> found) {
  if (!macProbe_.ask(std::move(found))) return;
  sendFrame(frameLen(arpMessageLen), [&](MutableByteSpan room) {
    uint8_t* f = room.data();
    writeEthernetHeader(f, broadcastMAC, gatewayMAC, etherTypeARP);
    writeArpMessage(f + ethernetHeaderLen, arpOpRequest, gatewayMAC, gatewayIP, MAC{}, leaseIP);
    return padFrame(f, arpFrameLen);
  });
}

}  // namespace nb
