// Reassembly of IPv4 datagrams that the guest sends in fragments.
#pragma once

#include "packet/ipv4.hpp"

namespace nb {

class bridge;

class Reassembler {
 public:
  explicit Reassembler(bridge& br) : br_(br) {}
  // Takes one fragment; the datagram it completes goes to handleIPv4().
  void add(const ipv4Packet& fragment);

 private:
  bridge& br_;
};

}  // namespace nb
