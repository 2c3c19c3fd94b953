/*
 * Spaces log lines at least a window apart and words the count of events dropped between them.
 */
#include "base/line_rate.hpp"

#include "base/log_limits.hpp"

namespace nb {

bool LineRate::allow(TimePoint now, uint64_t* heldBack) {
  // Refused events leave lastLine_ alone, so a steady stream cannot extend the window.
  if (lastLine_ && now - *lastLine_ < logging::lineWindow) {
    ++heldBack_;
    return false;
  }
  if (heldBack) *heldBack = heldBack_;
  lastLine_ = now;
  heldBack_ = 0;
  return true;
}

std::string heldBackNote(uint64_t heldBack) {
  if (heldBack == 0) return {};
  return " (" + std::to_string(heldBack) + " more since the last report)";
}

}  // namespace nb
