#include "base/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nb {
namespace {

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(boost::asio::io_context& io) : timer_(io) {}
  ~AsioTimer() override {
    // A completion still queued on the loop sees the timer gone and
    // touches nothing.
    *alive_ = false;
    timer_.cancel();
  }

  void start(Duration after, std::function<void()> fire) override {
    fire_ = std::move(fire);
    armed_ = true;
    deadline_ = SteadyClock::now() + after;
    // Most re-arming moves the deadline later: a retransmission timer is
    // restarted by every acknowledgment. A pending wait that ends no later
    // than the new deadline is kept, and waits again for the rest when it
    // ends; moving the system timer each time would cost a system call and
    // a cancelled completion per acknowledgment.
    if (waiting_ && waitUntil_ <= deadline_) return;
    waitUntil(deadline_);
  }

  void stop() override {
    armed_ = false;
    fire_ = nullptr;
    if (!waiting_) return;
    // Cancelled, so that a stopped timer holds no work on the loop.
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }

  bool armed() const override { return armed_; }

 private:
  // A completion already queued when the wait is replaced or cancelled
  // must do nothing: each wait gets a generation, and only the current one
  // may act.
  void waitUntil(TimePoint until) {
    waiting_ = true;
    waitUntil_ = until;
    ++generation_;
    timer_.expires_at(until);
    timer_.async_wait([this, gen = generation_, alive = alive_](const boost::system::error_code& ec) {
      if (!*alive || gen != generation_) return;
      waiting_ = false;
      if (ec || !armed_) return;
      if (SteadyClock::now() < deadline_) return waitUntil(deadline_);
      armed_ = false;
      auto fire = std::move(fire_);
      fire();
    });
  }

  boost::asio::steady_timer timer_;
  std::function<void()> fire_;
  TimePoint deadline_{};   // when the callback is due
  TimePoint waitUntil_{};  // when the pending wait ends
  uint64_t generation_ = 0;
  bool armed_ = false;
  bool waiting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Timer> AsioClock::makeTimer() { return std::make_unique<AsioTimer>(io_); }

}  // namespace nb
