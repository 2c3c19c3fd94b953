// Each guest's rates as the options and the gateway's kind make them, and
// the line that says them after the banner.
#include <gtest/gtest.h>

#include "config/rate_limits.hpp"

namespace nb {
namespace {

constexpr uint64_t MiB = 1 << 20;

// An option left out and an option set to 0 are different inputs: on a shared gateway the first
// takes the default and the second turns that limit off, so shared_rate_off gives {0, 0,
// sharedGuestFlowRate}. Each limit is settled by itself, as local_flows_given shows with {0, 0,
// 50}.
TEST(RateLimits, none_for_a_local_guest_and_the_defaults_for_a_shared_gateway_unless_given) {
  struct Case {
    const char* name;
    bool shared;
    RateOptions options;
    RateLimits limits;
    // True for a shared gateway even with every limit off, and for a local guest once options are
    // given.
    bool said;
  } cases[] = {
      {"local", false, {}, {0, 0, 0}, false},
      {"shared", true, {}, {sharedGuestRate, sharedGuestRate, sharedGuestFlowRate}, true},
      {"local_given", false, {.toGuest = 2 * MiB, .fromGuest = MiB}, {2 * MiB, MiB, 0}, true},
      {"local_flows_given", false, {.flows = 50}, {0, 0, 50}, true},
      {"shared_rate_off", true, {.toGuest = 0, .fromGuest = 0}, {0, 0, sharedGuestFlowRate}, true},
      {"shared_all_off", true, {.toGuest = 0, .fromGuest = 0, .flows = 0}, {0, 0, 0}, true},
      {"shared_given", true, {.toGuest = MiB, .fromGuest = MiB, .flows = 7}, {MiB, MiB, 7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rateLimits(c.shared, c.options), c.limits);
    EXPECT_EQ(rateLimitsSaid(c.shared, c.options), c.said);
  }
}

// A limit of 0 is worded as "any number". Equal byte rates merge into one figure "each way", while
// unequal ones are named by direction.
TEST(RateLimits, line_says_each_limit_or_that_there_is_none) {
  struct Case {
    RateLimits limits;
    // Adds the words on forwarded ports, but only within the note on bursts: the last row sets it
    // with no limit at all, and the whole note is absent.
    bool forwarding;
    const char* line;
  } cases[] = {
      {{10 * MiB, 10 * MiB, 100}, false,
       "each guest may carry 10 MiB a second each way and open 100 new flows a second (bursts of "
       "one second); set with -guest-rate and -guest-flow-rate"},
      {{20 * MiB, 5 * MiB, 100}, true,
       "each guest may carry 20 MiB a second towards it and 5 MiB a second from it and open 100 "
       "new flows a second (bursts of one second; forwarded ports as much again); set with "
       "-guest-rate and -guest-flow-rate"},
      {{0, 64 * 1024, 0}, false,
       "each guest may carry any number of bytes towards it and 64 KiB a second from it and open "
       "any number of new flows (bursts of one second); set with -guest-rate and -guest-flow-rate"},
      {{0, 0, 0}, true,
       "each guest may carry any number of bytes and open any number of new flows; set with "
       "-guest-rate and -guest-flow-rate"},
  };
  for (const Case& c : cases) EXPECT_EQ(rateLimitsLine(c.limits, c.forwarding), c.line);
}

}  // namespace
}  // namespace nb
