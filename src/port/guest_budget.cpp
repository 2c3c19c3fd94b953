/*
 * Splits descriptors and lookup-queue places evenly among guests, rounding down, once the fixed
 * reserve is taken off the descriptors.
 */
#include "port/guest_budget.hpp"

#include <algorithm>

namespace nb {
namespace {

uint64_t usableDescriptors(uint64_t limit) {
  return limit > reservedDescriptors ? limit - reservedDescriptors : 0;
}

}  // namespace

GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue) {
  guests = std::max<size_t>(guests, 1);
  GuestBudget b;
  uint64_t usable = usableDescriptors(descriptorLimit);
  b.hostSockets = size_t(std::min<uint64_t>(usable / guests, SIZE_MAX));
  // At least 1 even when guests outnumber the queue's places; hostSockets has no such floor.
  b.pendingLookups = std::max<size_t>(1, lookupQueue / guests);
  return b;
}

GuestBudget shareAmong(size_t guests, uint64_t descriptorLimit, size_t lookupQueue,
                       bool forwarding) {
  if (!forwarding) return shareAmong(guests, descriptorLimit, lookupQueue);
  uint64_t forwarded = usableDescriptors(descriptorLimit) / forwardedDescriptorsDivisor;
  // The reserve is still in the limit passed on, as the call subtracts it: with 1024 descriptors
  // and 4 guests, 240 go to forwarding and each guest gets (784 - 64) / 4 = 180.
  GuestBudget b = shareAmong(guests, descriptorLimit - forwarded, lookupQueue);
  b.forwardedSockets = size_t(std::min<uint64_t>(forwarded, SIZE_MAX));
  return b;
}

}  // namespace nb
