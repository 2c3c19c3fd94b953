// What one guest may take of what all guests share, so that no guest can
// starve the others, the listener or its own next connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nb {

// Descriptors kept back from every guest: the listener, browser
// connections, forwarded ports and the resolver's threads need them.
inline constexpr size_t reservedDescriptors = 64;
// Name lookups the one guest of a gateway may have waiting for the
// resolver at once; later ones fail at once. (Several guests share out the
// resolver's queue instead: shareAmong.)
inline constexpr size_t dnsMaxPendingLookups = 1024;

struct GuestBudget {
  // Host sockets (descriptors) the guest's flows may hold at once. UDP
  // flows may take at most half and echo sockets (-ping) an eighth, so
  // that a flood of either always leaves the guest room for TCP.
  size_t hostSockets = SIZE_MAX;
  // Name lookups the guest may have waiting for the resolver at once.
  size_t pendingLookups = dnsMaxPendingLookups;
  // Flows of forwarded ports the guest may have at once (a host client's
  // socket each, or a UDP client), apart from hostSockets: a flood of host
  // clients cannot take the guest's own connections, nor they its clients'.
  size_t forwardedSockets = SIZE_MAX;

  size_t udpSockets() const { return hostSockets / 2; }
  size_t echoSockets() const { return hostSockets / 8; }
};

// With forwarded ports, the part of the descriptors (after the reserve)
// kept for their connections: a quarter.
inline constexpr size_t forwardedDescriptorsDivisor = 4;

// Each of `guests` guests' equal share of `descriptorLimit` descriptors
// and of `lookupQueue` waiting lookups, after the reserve.
GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue);
// The same when `forwarding`, with a quarter of the descriptors set aside
// for forwarded connections first: each guest's forwardedSockets.
GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue,
                       bool forwarding);

}  // namespace nb
