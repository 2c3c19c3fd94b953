// Answers the guest's DNS queries with the host's resolver.
#pragma once

#include "packet/ipv4.hpp"

namespace nb {

class bridge;

class DnsRelay {
 public:
  explicit DnsRelay(bridge& br) : br_(br) {}

 private:
  bridge& br_;
};

}  // namespace nb
