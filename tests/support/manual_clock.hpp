// A clock that moves only when the test says so.
#pragma once

#include <map>

#include "base/clock.hpp"

namespace nb::test {

class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return now_; }
  std::unique_ptr<Timer> makeTimer() override { return std::make_unique<ManualTimer>(*this); }

  // Moves time forward, firing every timer that falls due on the way, in
  // deadline order, each at its own deadline.
  void advance(Duration d) {
    TimePoint target = now_ + d;
    for (int guard = 0; guard < 10'000'000; ++guard) {
      auto it = due_.begin();
      if (it == due_.end() || it->first.first > target) break;
      ManualTimer* t = it->second;
      now_ = std::max(now_, it->first.first);
      t->fireNow();
    }
    now_ = target;
  }
  size_t pendingTimers() const { return due_.size(); }

 private:
  class ManualTimer final : public Timer {
   public:
    explicit ManualTimer(ManualClock& c) : c_(c) {}
    ~ManualTimer() override { stop(); }
    void start(Duration after, std::function<void()> fire) override {
      stop();
      fire_ = std::move(fire);
      key_ = {c_.now_ + after, c_.seq_++};
      c_.due_.emplace(*key_, this);
    }
    void stop() override {
      if (key_) c_.due_.erase(*key_);
      key_.reset();
    }
    bool armed() const override { return key_.has_value(); }
    void fireNow() {
      stop();
      auto fire = std::move(fire_);
      fire_ = nullptr;
      if (fire) fire();
    }

   private:
    ManualClock& c_;
    std::function<void()> fire_;
    std::optional<std::pair<TimePoint, uint64_t>> key_;
  };

  TimePoint now_{std::chrono::hours(1)};
  uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, ManualTimer*> due_;
};

}  // namespace nb::test
