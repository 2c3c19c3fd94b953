#include <gtest/gtest.h>

#include "tcp/tcp_rto.hpp"

namespace nb {
namespace {

TEST(RtoEstimator, first_sample_sets_srtt_plus_four_rttvar_within_floor_and_ceiling) {
  struct Case {
    Duration rtt;
    Duration rto;
  } cases[] = {
      {10ms, tcplimit::minRto},  // 10 + 4 * 5 = 30 ms, below the floor
      {100ms, 300ms},            // 100 + 4 * 50
      {40s, tcplimit::maxRto},   // 40 + 4 * 20 s, above the ceiling
  };
  for (auto c : cases) {
    RtoEstimator rto;
    rto.sample(c.rtt);
    EXPECT_EQ(rto.current(), c.rto) << c.rtt.count();
  }
}

TEST(RtoEstimator, backoff_doubles_up_to_the_ceiling) {
  RtoEstimator rto;
  EXPECT_EQ(rto.current(), tcplimit::initialRto);
  rto.backoff();
  EXPECT_EQ(rto.current(), 2 * tcplimit::initialRto);
  for (int i = 0; i < 10; ++i) rto.backoff();
  EXPECT_EQ(rto.current(), tcplimit::maxRto);
}

TEST(RtoEstimator, progress_without_a_sample_ends_the_backoff) {
  // Every segment acknowledged had been retransmitted, so Karn's rule gives
  // no sample; the backoff must still not outlive the progress.
  RtoEstimator rto;
  rto.sample(100ms);
  for (int i = 0; i < 6; ++i) rto.backoff();
  ASSERT_EQ(rto.current(), 19200ms);  // 300 ms doubled six times
  rto.progress();
  EXPECT_EQ(rto.current(), 300ms);

  RtoEstimator fresh;
  fresh.backoff();
  fresh.progress();
  EXPECT_EQ(fresh.current(), tcplimit::initialRto);
}

}  // namespace
}  // namespace nb
