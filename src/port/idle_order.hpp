// The items of a flow table in order of their last activity, with one
// timer for them all, set for the least recently active: a touch costs no
// timer work, and when the table needs room the item to end is at hand.
// At expiry every item idle for `limit` or more is handed to `expire`,
// which must remove it; items touched meanwhile are found still active and
// the timer is set again for the new least recently active one. An order
// made without a limit only ranks its items: a table that applies an idle
// rule of its own still finds its least recently active item at hand.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "base/clock.hpp"

namespace nb {

template <class T>
class IdleOrder {
  struct Entry {
    T* item;
    TimePoint lastActive;
  };

 public:
  using Position = typename std::list<Entry>::iterator;

  IdleOrder(Clock& clock, Duration limit, std::function<void(T&)> expire)
      : clock_(clock), limit_(limit), expire_(std::move(expire)) {}
  explicit IdleOrder(Clock& clock) : clock_(clock) {}

  // A new limit for every item, those in the order among them.
  void setLimit(Duration limit) {
    limit_ = limit;
    if (timer_) timer_->stop();
    arm();
  }

  // `item`, active now, at the end of the order.
  Position add(T& item) {
    Position p = order_.insert(order_.end(), Entry{&item, clock_.now()});
    arm();
    return p;
  }
  void touch(Position p) {
    p->lastActive = clock_.now();
    order_.splice(order_.end(), order_, p);
    arm();
  }
  void remove(Position p) { order_.erase(p); }
  // The least recently active item; nullptr when there is none.
  T* oldest() const { return order_.empty() ? nullptr : order_.front().item; }

 private:
  void arm() {
    if (!limit_ || (timer_ && timer_->armed())) return;
    if (order_.empty()) return;
    if (!timer_) timer_ = clock_.makeTimer();
    Duration left = order_.front().lastActive + *limit_ - clock_.now();
    timer_->start(std::max(left, Duration::zero()), [this] { expireIdle(); });
  }
  void expireIdle() {
    TimePoint now = clock_.now();
    while (!order_.empty() && order_.front().lastActive + *limit_ <= now) expire_(*order_.front().item);
    arm();
  }

  Clock& clock_;
  std::optional<Duration> limit_;
  std::function<void(T&)> expire_;
  std::list<Entry> order_;  // least recently active first
  std::unique_ptr<Timer> timer_;
};

}  // namespace nb
