/*
 * Keeps a separate time and held-back count for each kind, so a flood of one never silences
 * another.
 */
#include "log_limiter.hpp"

namespace nb {

bool LogLimiter::allow(Drop kind, uint64_t* heldBack) {
  Kind& k = kinds_[size_t(kind)];
  TimePoint now = clock_.now();
  if (k.lastLine && now - *k.lastLine < interval) {
    ++k.heldBack;
    return false;
  }
  // When the answer is false, the caller's variable is left untouched.
  if (heldBack) *heldBack = k.heldBack;
  k.lastLine = now;
  k.heldBack = 0;
  return true;
}

std::string LogLimiter::heldBackNote(uint64_t heldBack) {
  if (heldBack == 0) return {};
  return " (" + std::to_string(heldBack) + " more since the last report)";
}

}  // namespace nb
