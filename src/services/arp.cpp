// ARP responder: every address the guest asks for is at the gateway's MAC,
// except the guest's own leased address. Without an ARP table the guest
// reaches its subnet and the world alike through us.
//
// The one request we make ourselves asks for the guest's leased address,
// when a connection towards the guest finds its card unknown
// (guest_mac_probe.hpp); the guest's reply is taken only while we ask.
#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/arp_message.hpp"

namespace nb {
namespace {

constexpr size_t ethernetSourceAt = 6;

}  // namespace

void Guest::handleARP(ByteSpan frame) {
  Reader r(frame);
  if (!r.has(0, arpFrameLen)) return drops.count(Drop::ArpTooShort);
  uint16_t operation = *r.u16(arpOperationAt);
  IPv4 sender = *r.array<4>(arpSenderIPAt);
  // handleEthernet has noted the frame's source as the guest's card.
  if (operation == arpOpReply && sender == leaseIP && askingGuestMAC()) {
    log.printf("ARP %s is at %s", ipText(leaseIP).c_str(), macText(*guestMAC()).c_str());
    return guestMACAnswered();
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
    return writeArpFrame(room, requester, arpOpReply, gatewayMAC, asked, requester, sender);
  });
  if (auto note = logLimiter().mayWrite(LogKind::Arp))
    log.printf("ARP %s is at %s%s", ipText(asked).c_str(), macText(gatewayMAC).c_str(),
               note->c_str());
}

}  // namespace nb
