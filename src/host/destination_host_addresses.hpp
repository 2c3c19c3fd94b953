// The host's own IPv4 addresses, as its interfaces hold them now, with the
// broadcast addresses of their networks: destinations of the default deny
// list that change while the gateway runs (a DHCP lease renewed, a VPN
// brought up, a container bridge made). HostAddressWatch keeps the set
// current; the destination rules of every guest read the same set.
//
// Addresses of 127.0.0.0/8 are left out: the default list's entry for that
// block covers them all (the kernel delivers the whole block locally,
// whichever of its addresses lo holds), and an -allow of part of it keeps
// meaning what it says.
//
// Pure: no I/O, no log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

class HostAddresses {
 public:
  // Replaces the set with `addresses` (in any order, repeats allowed).
  // Returns whether the set changed.
  bool assign(const std::vector<IPv4>& addresses);
  bool contains(const IPv4& ip) const;
  bool empty() const { return sorted_.empty(); }
  // "192.0.2.1, 198.51.100.3", each once and in order; "none" when empty.
  std::string text() const;

 private:
  std::vector<uint32_t> sorted_;  // host order, distinct
};

}  // namespace nb
