// Log lines for events that a flood can repeat thousands of times a second
// (a table or buffer at its bound, the host out of descriptors): at most
// one line per kind per second, so that the log stays readable and writing
// it never becomes the work that slows the loop. What was held back is
// counted and said in the next line of the kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "packet/drops.hpp"

namespace nb {

// One kind of line: at most one per LogLimiter::interval, the events in
// between counted as held back.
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

class LogLimiter {
 public:
  static constexpr Duration interval = 1s;

  explicit LogLimiter(const Clock& clock) : clock_(clock) {}

  // True when a line of `kind` may be written now. Otherwise the event is
  // counted as held back. `heldBack` receives the number of events of the
  // kind held back since the last line (0 for the first line).
  bool allow(Drop kind, uint64_t* heldBack = nullptr);
  // What a line adds about the events held back before it: " (N more since
  // the last report)", or nothing.
  static std::string heldBackNote(uint64_t heldBack);

 private:
  const Clock& clock_;
  std::array<LineRate, size_t(Drop::Count)> kinds_{};
};

}  // namespace nb
