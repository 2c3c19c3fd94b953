// The gateway's ARP: every address the guest asks for is at the gateway's
// MAC but the guest's own leased address, and the guest's reply to the one
// request the gateway makes itself (GuestPort::findGuestMAC) shows its card.
#pragma once

#include "packet/bytes.hpp"

namespace nb {

class GuestPort;

class ArpResponder {
 public:
  explicit ArpResponder(GuestPort& guest) : guest_(guest) {}
  // An ARP frame from the guest, whole as it came.
  void handle(ByteSpan frame);

 private:
  GuestPort& guest_;
};

}  // namespace nb
