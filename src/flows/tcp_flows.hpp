// The TCP relay: the guest's connections terminated here and carried over
// host TCP connections.
#pragma once

#include "packet/ipv4.hpp"

namespace nb {

class bridge;

class TcpFlows {
 public:
  explicit TcpFlows(bridge& br) : br_(br) {}

 private:
  bridge& br_;
};

}  // namespace nb
