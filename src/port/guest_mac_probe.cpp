#include "port/guest_mac_probe.hpp"

namespace nb {

bool GuestMacProbe::ask(std::function<void()> found) {
  asking_ = true;
  if (found && waiters_.size() < maxGuestMacWaiters) waiters_.push_back(std::move(found));
  TimePoint now = clock_.now();
  if (lastRequest_ && now - *lastRequest_ < guestMacProbeInterval) return false;
  lastRequest_ = now;
  return true;
}

void GuestMacProbe::answered() {
  asking_ = false;
  // A waiter may ask again (its flow found the MAC gone meanwhile).
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& found : waiters) found();
}

}  // namespace nb
