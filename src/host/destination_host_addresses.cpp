/*
 * Keeps the addresses as a sorted vector of distinct integers, which assign() builds and both the
 * lookup and the text rely on.
 */
#include "host/destination_host_addresses.hpp"

#include <algorithm>

namespace nb {

bool HostAddresses::assign(const std::vector<IPv4>& addresses) {
  std::vector<uint32_t> next;
  next.reserve(addresses.size());
  for (const IPv4& ip : addresses) {
    if (ip[0] != 127) next.push_back(ipToU32(ip));
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  // Both sides are sorted and distinct, so reordered or repeated input counts as no change.
  if (next == sorted_) return false;
  sorted_ = std::move(next);
  return true;
}

bool HostAddresses::contains(const IPv4& ip) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), ipToU32(ip));
}

std::string HostAddresses::text() const {
  if (sorted_.empty()) return "none";
  std::string out;
  for (uint32_t a : sorted_) out += (out.empty() ? "" : ", ") + ipText(u32ToIp(a));
  return out;
}

}  // namespace nb
