// The gateway's ICMP: echo requests to its own address are answered here;
// with -ping those to any other address go to the echo relay, and without
// it stay unanswered. Every other ICMP message of the guest's is dropped.
#pragma once

#include "packet/ipv4.hpp"

namespace nb {

class GuestPort;
class IcmpEchoRelay;

class IcmpResponder {
 public:
  IcmpResponder(GuestPort& guest, IcmpEchoRelay& echo) : guest_(guest), echo_(echo) {}
  // A whole ICMP packet from the guest.
  void handle(const Ipv4Packet& packet);

 private:
  GuestPort& guest_;
  IcmpEchoRelay& echo_;
};

}  // namespace nb
