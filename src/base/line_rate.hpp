// A line that a client or a guest could repeat without bound, kept to one
// a window (log_limits.hpp); what was held back is said in the next line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace nb {

// One kind of line of its own, outside the limiter's kinds (a refusal of
// the listener, a capture file's end): at most one line a window, the
// events in between counted as held back.
class LineRate {
 public:
  // True when a line may be written at `now`. Otherwise the event is
  // counted as held back. `heldBack` receives the number held back since
  // the last line (0 for the first line).
  bool allow(TimePoint now, uint64_t* heldBack = nullptr);

 private:
  std::optional<TimePoint> lastLine_;
  uint64_t heldBack_ = 0;
};

// " (N more since the last report)" for a line after N held back; nothing
// when none was.
std::string heldBackNote(uint64_t heldBack);

}  // namespace nb
