// The loop's timers: re-arming, stopping and destruction, on a real
// io_context. Only the order of events and lower bounds of time are
// checked, so a slow machine changes nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/clock.hpp"

namespace nb {
namespace {

class AsioTimers : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  AsioClock clock{io};
  std::string fired;
};

TEST_F(AsioTimers, rearming_later_fires_once_and_not_before_the_new_deadline) {
  auto t = clock.makeTimer();
  TimePoint due{};
  t->start(5ms, [&] { fired += "early"; });
  // Restarted again and again, as every acknowledgment restarts a
  // retransmission timer; only the last deadline counts.
  for (int i = 0; i < 100; ++i) {
    due = clock.now() + 30ms;
    t->start(30ms, [&] {
      EXPECT_GE(clock.now(), due);
      fired += "late";
    });
  }
  EXPECT_TRUE(t->armed());
  io.run();
  EXPECT_EQ(fired, "late");
  EXPECT_FALSE(t->armed());
}

TEST_F(AsioTimers, rearming_earlier_fires_at_the_earlier_deadline) {
  auto a = clock.makeTimer(), b = clock.makeTimer();
  a->start(10s, [&] { fired += "a"; });
  b->start(40ms, [&] { fired += "b"; });
  a->start(1ms, [&] { fired += "a"; });
  io.run();
  EXPECT_EQ(fired, "ab");
}

TEST_F(AsioTimers, stopped_or_destroyed_timers_never_fire_and_hold_the_loop) {
  auto stopped = clock.makeTimer(), destroyed = clock.makeTimer();
  stopped->start(10s, [&] { fired += "stopped"; });
  stopped->start(20s, [&] { fired += "stopped"; });
  stopped->stop();
  destroyed->start(10s, [&] { fired += "destroyed"; });
  destroyed.reset();
  EXPECT_FALSE(stopped->armed());
  // No work is left, so this returns at once instead of after 10 s.
  io.run();
  EXPECT_EQ(fired, "");
}

TEST_F(AsioTimers, a_callback_may_arm_its_own_timer_again) {
  auto t = clock.makeTimer();
  int runs = 0;
  std::function<void()> tick = [&] {
    fired += "t";
    if (++runs < 3) t->start(1ms, tick);
  };
  t->start(1ms, tick);
  io.run();
  EXPECT_EQ(fired, "ttt");
}

}  // namespace
}  // namespace nb
