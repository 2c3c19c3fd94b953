/*
 * Settles a guest's limits from the given options and the shared defaults, and puts the result
 * into words.
 */
#include "config/rate_limits.hpp"

#include "config/memory_budgets.hpp"

namespace nb {

RateLimits rateLimits(bool shared, const RateOptions& options) {
  // value_or keeps a given 0, so on a shared gateway toGuest 0 alone lifts that limit while
  // fromGuest stays at 10 MiB.
  uint64_t rate = shared ? sharedGuestRate : 0;
  return {options.toGuest.value_or(rate), options.fromGuest.value_or(rate),
          options.flows.value_or(shared ? sharedGuestFlowRate : 0)};
}

bool rateLimitsSaid(bool shared, const RateOptions& options) {
  // Tests presence, not value: an option given as 0 still counts.
  return shared || options.toGuest || options.fromGuest || options.flows;
}

std::string rateLimitsLine(const RateLimits& limits, bool forwarding) {
  auto perSecond = [](uint64_t rate) {
    return rate ? bytesText(rate) + " a second" : std::string("any number of bytes");
  };
  std::string line = "each guest may carry ";
  // Two zeros also come here and read "any number of bytes", without "each way".
  if (limits.toGuest == limits.fromGuest) {
    line += perSecond(limits.toGuest) + (limits.toGuest ? " each way" : "");
  } else {
    line += perSecond(limits.toGuest) + " towards it and " + perSecond(limits.fromGuest) +
            " from it";
  }
  line += limits.flows ? " and open " + std::to_string(limits.flows) + " new flows a second"
                       : " and open any number of new flows";
  static_assert(rateBurst == 1s, "the line says one second");
  // With all three limits 0 there is no burst to mention.
  if (limits.toGuest || limits.fromGuest || limits.flows) {
    line += " (bursts of one second";
    line += forwarding ? "; forwarded ports as much again)" : ")";
  }
  return line + "; set with -guest-rate and -guest-flow-rate";
}

}  // namespace nb
