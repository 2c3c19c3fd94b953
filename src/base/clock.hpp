// The steady clock and one-shot timers, behind an interface so that tests
// can drive time by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace nb {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using namespace std::chrono_literals;

class Timer {
 public:
  virtual ~Timer() = default;
  // Arms the timer; arming again replaces the earlier deadline. The callback
  // runs on the loop, and never after stop() or the timer's destruction.
  virtual void start(Duration after, std::function<void()> fire) = 0;
  virtual void stop() = 0;
  virtual bool armed() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<Timer> makeTimer() = 0;
};

// The real clock: Asio steady timers on the loop.
class AsioClock final : public Clock {
 public:
  explicit AsioClock(boost::asio::io_context& io) : io_(io) {}
  TimePoint now() const override { return SteadyClock::now(); }
  std::unique_ptr<Timer> makeTimer() override;

 private:
  boost::asio::io_context& io_;
};

}  // namespace nb
