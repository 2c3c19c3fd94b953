/*
 * Times each kind on its own, so a flood of one does not silence another.
 */
#include "log_limiter.hpp"

namespace nb {

bool LineRate::allow(TimePoint now, uint64_t* heldBack) {
  // After a line at 0 s, events at 0.4 and 0.9 s are held back; one at 1 s passes and reports 2.
  if (lastLine_ && now - *lastLine_ < LogLimiter::interval) {
    ++heldBack_;
    return false;
  }
  if (heldBack) *heldBack = heldBack_;
  lastLine_ = now;
  heldBack_ = 0;
  return true;
}

bool LogLimiter::allow(Drop kind, uint64_t* heldBack) {
  return kinds_[size_t(kind)].allow(clock_.now(), heldBack);
}

std::string LogLimiter::heldBackNote(uint64_t heldBack) {
  if (heldBack == 0) return {};
  return " (" + std::to_string(heldBack) + " more since the last report)";
}

}  // namespace nb
