// The UDP relay: one host socket per guest flow.
#pragma once

#include "packet/ipv4.hpp"

namespace nb {

class bridge;

class UdpFlows {
 public:
  explicit UdpFlows(bridge& br) : br_(br) {}

 private:
  bridge& br_;
};

}  // namespace nb
