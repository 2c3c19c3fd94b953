#include "clock.hpp"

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
    // A completion already queued when the timer is re-armed or stopped
    // must not fire: each arming gets a generation, and only the current
    // one may run its callback.
    ++generation_;
    fire_ = std::move(fire);
    armed_ = true;
    timer_.expires_after(after);
    timer_.async_wait([this, gen = generation_, alive = alive_](const boost::system::error_code& ec) {
      if (!*alive || ec || gen != generation_) return;
      armed_ = false;
      auto fire = std::move(fire_);
      fire();
    });
  }

  void stop() override {
    ++generation_;
    armed_ = false;
    fire_ = nullptr;
    timer_.cancel();
  }

  bool armed() const override { return armed_; }

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> fire_;
  uint64_t generation_ = 0;
  bool armed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Timer> AsioClock::makeTimer() { return std::make_unique<AsioTimer>(io_); }

}  // namespace nb
