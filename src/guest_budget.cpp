/*
 * Splits descriptors and lookups evenly, rounding down: a limit of 1024 among 4 guests gives (1024
 * - 64) / 4 = 240 sockets each.
 */
#include "guest_budget.hpp"

#include <algorithm>

namespace nb {

GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue) {
  guests = std::max<size_t>(guests, 1);
  GuestBudget b;
  uint64_t usable = descriptorLimit > reservedDescriptors ? descriptorLimit - reservedDescriptors : 0;
  b.hostSockets = size_t(std::min<uint64_t>(usable / guests, SIZE_MAX));
  // At least one, even when guests outnumber the queue's places.
  b.pendingLookups = std::max<size_t>(1, lookupQueue / guests);
  return b;
}

}  // namespace nb
