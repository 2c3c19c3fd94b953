// The token bucket of -guest-rate and -guest-flow-rate, and a guest's rates
// built of them: what a bucket holds as time passes and tokens are taken,
// how long until it holds enough, and how waiting flows are resumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/guest_rate.hpp"
#include "support/manual_clock.hpp"

namespace nb {
namespace {

using test::ManualClock;

constexpr uint64_t KiB = 1024;
constexpr uint64_t GiB = uint64_t(1) << 30;

// After `after` more time, the bucket holds `held`; then `take` are taken.
struct BucketStep {
  Duration after;
  uint64_t held;
  uint64_t take = 0;
};

struct BucketCase {
  const char* name;
  uint64_t rate;
  uint64_t burst;
  std::vector<BucketStep> steps;
};

class Bucket : public ::testing::TestWithParam<BucketCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Bucket,
    ::testing::Values(
        BucketCase{"starts_full", 1000, 1000, {{0s, 1000}}},
        BucketCase{"refills_at_the_rate",
                   1000,
                   1000,
                   {{0s, 1000, 1000}, {1ms, 1}, {498ms, 499}, {1ms, 500}, {500ms, 1000}}},
        // Tokens between two whole ones are kept, not rounded away.
        BucketCase{"a_rate_that_is_no_whole_number_of_tokens_a_millisecond",
                   3,
                   3,
                   {{0s, 3, 3}, {333ms, 0}, {1ms, 1, 1}, {332ms, 0}, {1ms, 1}, {333ms, 2}}},
        BucketCase{"idle_refill_stops_at_the_burst",
                   1000,
                   1000,
                   {{0s, 1000, 600}, {10s, 1000, 1000}, {0s, 0}, {1ms, 1}}},
        BucketCase{"burst_of_several_seconds",
                   100,
                   1000,
                   {{0s, 1000, 1000}, {1s, 100}, {8s, 900}, {1s, 1000}, {1h, 1000}}},
        BucketCase{"burst_below_a_second",
                   1000,
                   10,
                   {{0s, 10, 10}, {5ms, 5}, {1s, 10}}},
        // Taking more than is held leaves a debt the next tokens pay.
        BucketCase{"debt_is_paid_before_tokens_are_held_again",
                   1000,
                   1000,
                   {{0s, 1000, 1500}, {499ms, 0}, {1ms, 0}, {1ms, 1}, {1s, 1000}}},
        // 10 GiB a second: the products pass 2^64 bytes-nanoseconds.
        BucketCase{"large_rate_and_burst",
                   10 * GiB,
                   10 * GiB,
                   {{0s, 10 * GiB, 10 * GiB}, {1ns, 10}, {100ms - 1ns, GiB}, {1h, 10 * GiB}}},
        BucketCase{"one_token_a_second",
                   1,
                   1,
                   {{0s, 1, 1}, {999ms, 0}, {1ms, 1}, {24h, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Bucket, holds_what_came_and_was_not_taken) {
  const BucketCase& c = GetParam();
  TimePoint now = TimePoint(1h);
  TokenBucket bucket(c.rate, c.burst, now);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const BucketStep& s = c.steps[i];
    now += s.after;
    EXPECT_EQ(bucket.available(now), s.held) << "step " << i;
    if (s.take) bucket.take(s.take, now);
  }
}

// Many small takes, each as soon as a token is held: what is taken over a
// long while is the rate's, exactly, with no drift from rounding.
TEST(Bucket, small_takes_over_a_long_while_add_up_to_the_rate_exactly) {
  for (uint64_t rate : {uint64_t(7), uint64_t(1000), uint64_t(3 * 1000 * 1000 + 1)}) {
    SCOPED_TRACE(rate);
    TimePoint now = TimePoint(1h);
    TokenBucket bucket(rate, rate, now);
    bucket.take(rate, now);
    uint64_t taken = 0;
    const TimePoint end = now + 100s;
    for (int i = 0; i < 100'000'000 && now < end; ++i) {
      now = std::min(now + bucket.timeUntil(1 + rate / 1000, now), end);
      uint64_t held = bucket.available(now);
      bucket.take(held, now);
      taken += held;
    }
    EXPECT_LE(taken, 100 * rate);
    EXPECT_GE(taken + rate / 1000 + 1, 100 * rate);
  }
}

struct WaitCase {
  const char* name;
  uint64_t rate;
  uint64_t burst;
  uint64_t takenFirst;
  uint64_t wanted;
  Duration wait;
};

class BucketWait : public ::testing::TestWithParam<WaitCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, BucketWait,
    ::testing::Values(WaitCase{"held_already", 1000, 1000, 0, 1000, 0s},
                      WaitCase{"nothing_wanted", 1000, 1000, 1000, 0, 0s},
                      WaitCase{"half", 1000, 1000, 1000, 500, 500ms},
                      WaitCase{"one", 1000, 1000, 1000, 1, 1ms},
                      // A third of a second, rounded up to the nanosecond.
                      WaitCase{"a_third", 3, 3, 3, 1, 333'333'334ns},
                      WaitCase{"through_a_debt", 1000, 1000, 1500, 1, 501ms},
                      WaitCase{"more_than_a_burst_never", 1000, 1000, 0, 1001, Duration::max()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BucketWait, lasts_until_the_tokens_wanted_are_held_and_no_less) {
  const WaitCase& c = GetParam();
  TimePoint now = TimePoint(1h);
  TokenBucket bucket(c.rate, c.burst, now);
  bucket.take(c.takenFirst, now);
  Duration wait = bucket.timeUntil(c.wanted, now);
  EXPECT_EQ(wait, c.wait);
  if (wait == Duration::max()) return;
  EXPECT_GE(bucket.available(now + wait), c.wanted);
  if (wait > 0s) EXPECT_LT(bucket.available(now + wait - 1ns), c.wanted);
}

TEST(Bucket, try_take_takes_all_or_nothing) {
  TimePoint now = TimePoint(1h);
  TokenBucket bucket(1000, 1000, now);
  EXPECT_TRUE(bucket.tryTake(600, now));
  EXPECT_FALSE(bucket.tryTake(401, now));
  EXPECT_EQ(bucket.available(now), 400u);
  EXPECT_TRUE(bucket.tryTake(400, now));
  EXPECT_FALSE(bucket.tryTake(1, now));
  EXPECT_TRUE(bucket.tryTake(1, now + 1ms));
}

// --- A guest's rates ----------------------------------------------------

class Rates : public ::testing::Test {
 protected:
  ManualClock clock;
  GuestRate rate{clock};
};

TEST_F(Rates, without_limits_everything_passes_and_room_is_unbounded) {
  rate.set({});
  for (RateDirection d : {RateDirection::ToGuest, RateDirection::FromGuest}) {
    EXPECT_EQ(rate.room(d), SIZE_MAX);
    EXPECT_TRUE(rate.admit(d, 1 << 30));
    rate.take(d, 1 << 30);
    EXPECT_EQ(rate.room(d), SIZE_MAX);
  }
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(rate.admitFlow());
}

TEST_F(Rates, each_direction_and_the_flows_have_a_bucket_of_their_own) {
  rate.set({.toGuest = 100 * KiB, .fromGuest = 200 * KiB, .flows = 3});
  EXPECT_EQ(rate.room(RateDirection::ToGuest), 100 * KiB);
  EXPECT_EQ(rate.room(RateDirection::FromGuest), 200 * KiB);
  EXPECT_TRUE(rate.admit(RateDirection::ToGuest, 100 * KiB));
  EXPECT_FALSE(rate.admit(RateDirection::ToGuest, 1));
  EXPECT_EQ(rate.room(RateDirection::FromGuest), 200 * KiB);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.admitFlow()) << i;
  EXPECT_FALSE(rate.admitFlow());
  clock.advance(334ms);
  EXPECT_TRUE(rate.admitFlow());
  EXPECT_FALSE(rate.admitFlow());
}

// A flow that waits is resumed once the rate's resumption room has come
// back: a fiftieth of a second's worth, and at least a few segments.
TEST_F(Rates, waiting_flows_are_resumed_once_the_resumption_room_has_come) {
  struct Case {
    uint64_t rate;
    Duration notYet;  // resumed a millisecond later
  } cases[] = {{uint64_t(10) << 20, rateResumeInterval - 1ms},
               // 20 ms of 64 KiB a second is less than rateResumeLeast
               // (2,920 bytes): 44.6 ms.
               {64 * KiB, 44ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    rate.set({.toGuest = c.rate});
    rate.take(RateDirection::ToGuest, c.rate);
    int resumed = 0;
    rate.whenRoom(RateDirection::ToGuest, [&] { ++resumed; });
    clock.advance(c.notYet);
    EXPECT_EQ(resumed, 0);
    clock.advance(1ms);
    EXPECT_EQ(resumed, 1);
    clock.advance(1s);
    EXPECT_EQ(resumed, 1) << "resumed once";
  }
}

// Towards the guest, flows that wait go first: none that does not wait
// takes what they wait for. From the guest, windows already offered must
// be kept, and room is what the bucket holds.
TEST_F(Rates, towards_the_guest_waiting_flows_go_first) {
  rate.set({.toGuest = 1 << 20, .fromGuest = 1 << 20});
  rate.take(RateDirection::ToGuest, 1 << 20);
  rate.take(RateDirection::FromGuest, 1 << 20);
  size_t roomWhenResumed = 0;
  rate.whenRoom(RateDirection::ToGuest, [&] { roomWhenResumed = rate.room(RateDirection::ToGuest); });
  rate.whenRoom(RateDirection::FromGuest, [] {});
  clock.advance(10ms);
  EXPECT_EQ(rate.room(RateDirection::ToGuest), 0u);
  EXPECT_GT(rate.room(RateDirection::FromGuest), 0u);
  // A datagram is no flow that waits: it takes what is there.
  EXPECT_TRUE(rate.admit(RateDirection::ToGuest, 1000));
  clock.advance(1s);
  // A fiftieth of a second's worth, though the datagram took some of it
  // meanwhile: the resumption waited on for it.
  EXPECT_GE(roomWhenResumed, (1u << 20) / 50);
  EXPECT_LE(roomWhenResumed, (1u << 20) / 50 + 1);
  EXPECT_EQ(rate.room(RateDirection::ToGuest), 1u << 20);
}

// Each resumption starts one further along the flows that wait, so that
// the first to wait does not always take what has come.
TEST_F(Rates, resumptions_take_turns_at_going_first) {
  rate.set({.toGuest = 1 << 20});
  rate.take(RateDirection::ToGuest, 1 << 20);
  std::string order;
  std::function<void(char)> wait = [&](char name) {
    rate.whenRoom(RateDirection::ToGuest, [&, name] {
      order += name;
      rate.take(RateDirection::ToGuest, rate.room(RateDirection::ToGuest));
      wait(name);
    });
  };
  for (char name : {'a', 'b', 'c'}) wait(name);
  clock.advance(3 * rateResumeInterval);
  EXPECT_EQ(order, "bcacababc");
}

}  // namespace
}  // namespace nb
