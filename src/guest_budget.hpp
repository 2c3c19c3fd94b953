// What one guest may take of what all guests share, so that no guest can
// starve the others, the listener or its own next connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/dns_relay.hpp"

namespace nb {

// Descriptors kept back from every guest: the listener, browser
// connections, forwarded ports and the resolver's threads need them.
inline constexpr size_t reservedDescriptors = 64;

struct GuestBudget {
  // Host sockets (descriptors) the guest's flows may hold at once. UDP
  // flows may take at most half and echo sockets (-ping) an eighth, so
  // that a flood of either always leaves the guest room for TCP.
  size_t hostSockets = SIZE_MAX;
  // Name lookups the guest may have waiting for the resolver at once.
  size_t pendingLookups = dnsMaxPendingLookups;

  size_t udpSockets() const { return hostSockets / 2; }
  size_t echoSockets() const { return hostSockets / 8; }
};

// Each of `guests` guests' equal share of `descriptorLimit` descriptors
// and of `lookupQueue` waiting lookups, after the reserve.
GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue);

}  // namespace nb
