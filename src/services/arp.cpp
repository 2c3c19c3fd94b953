// ARP responder (arp.hpp): every address the guest asks for is at the gateway's MAC,
// except the guest's own leased address. Without an ARP table the guest
// reaches its subnet and the world alike through us.
//
// The one request we make ourselves asks for the guest's leased address,
// when a connection towards the guest finds its card unknown
// (guest_mac_probe.hpp); the guest's reply is taken only while we ask.
#include "services/arp.hpp"

#include "packet/addressing.hpp"
#include "packet/arp_message.hpp"
#include "port/guest_port.hpp"

namespace nb {
namespace {

constexpr size_t ethernetSourceAt = 6;

}  // namespace

void ArpResponder::handle(ByteSpan frame) {
  Reader r(frame);
  if (!r.has(0, arpFrameLen)) return guest_.drops.count(Drop::ArpTooShort);
  uint16_t operation = *r.u16(arpOperationAt);
  IPv4 sender = *r.array<4>(arpSenderIPAt);
  // handleEthernet has noted the frame's source as the guest's card.
  if (operation == arpOpReply && sender == leaseIP && guest_.askingGuestMAC()) {
    guest_.log.printf("ARP %s is at %s", ipText(leaseIP).c_str(), macText(*guest_.guestMAC()).c_str());
    return guest_.guestMACAnswered();
  }
  if (operation != arpOpRequest) return guest_.drops.count(Drop::ArpNotRequest);
  IPv4 asked = *r.array<4>(arpTargetIPAt);
  // The guest probes its own address before taking it; an answer would
  // make it believe the address is taken.
  if (asked == leaseIP) return guest_.drops.count(Drop::ArpForLease);

  // The requester is whoever sent the frame, whatever the ARP sender
  // hardware field claims.
  MAC requester = *r.array<6>(ethernetSourceAt);

  guest_.sendFrame(frameLen(arpMessageLen), [&](MutableByteSpan room) {
    return writeArpFrame(room, requester, arpOpReply, gatewayMAC, asked, requester, sender);
  });
  if (auto note = guest_.logLimiter().mayWrite(LogKind::Arp))
    guest_.log.printf("ARP %s is at %s%s", ipText(asked).c_str(), macText(gatewayMAC).c_str(),
               note->c_str());
}

}  // namespace nb
