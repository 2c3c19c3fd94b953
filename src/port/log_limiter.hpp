// Log lines a guest or a client can repeat as fast as it sends: each kind
// gets so many lines per window (log_limits.hpp), so that the log stays
// readable and writing it never becomes the work that slows the loop. What
// was held back is counted and said in the next line of the kind.
//
// Two sorts of kind share the rule:
// - a bound reached (a table or buffer full, the host out of descriptors,
//   a destination refused by a rule), keyed by its drop reason: one line a
//   window;
// - a per-event line (an ARP answer, a DHCP exchange, a DNS answer, a flow,
//   a browser, a refused upgrade), keyed by its LogKind: as many as
//   ordinary use ever makes, a flood only up to the window's share.
// The log level turns the per-event lines of ordinary traffic off and the
// refused upgrades down to one line a window (see lineBudget()).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/line_rate.hpp"
#include "base/log_limits.hpp"
#include "packet/drops.hpp"

namespace nb {

enum class LogKind : uint8_t {
  Arp,            // ARP ... is at ...
  Dhcp,           // the two DHCP lines of one exchange
  Dns,            // DNS name type via ... -> ...
  Flow,           // TCP a -> b, a guest's or a forwarded one
  BrowserConnected,
  BrowserDisconnected,
  ForwardReset,   // a forwarded connection the guest did not take
  RefusedOrigin,  // an upgrade from a page not allowed
  RefusedPath,    // an upgrade on a path that names no guest
  GuestsFull,     // an upgrade for a new guest beyond -guests
  Count
};

// The kind's name in the metrics: "arp", "refused-origin", ...
std::string_view logKindName(LogKind kind);

// Lines of `kind` a window may hold at `level`; 0: the level writes none.
constexpr uint32_t lineBudget(LogKind kind, LogLevel level) {
  const bool quiet = level == LogLevel::Quiet;
  switch (kind) {
    case LogKind::Arp:
    case LogKind::Dhcp:
    case LogKind::Dns:
    case LogKind::Flow:
      return quiet ? 0 : logging::eventLinesPerWindow;
    case LogKind::RefusedOrigin:
    case LogKind::RefusedPath:
      // Still said when quiet: each tells how to let a browser in.
      return quiet ? logging::limitLinesPerWindow : logging::eventLinesPerWindow;
    case LogKind::BrowserConnected:
    case LogKind::BrowserDisconnected:
    case LogKind::ForwardReset:
      return logging::eventLinesPerWindow;
    case LogKind::GuestsFull:
    case LogKind::Count:
      break;
  }
  return logging::limitLinesPerWindow;
}

class LogLimiter {
 public:
  explicit LogLimiter(const Clock& clock, LogLevel level = LogLevel::Events)
      : clock_(clock), level_(level) {}

  // True when a line of `kind` may be written now. Otherwise the event is
  // counted as held back. `heldBack` receives the number of events of the
  // kind held back since its last line (0 for the first line).
  bool allow(Drop kind, uint64_t* heldBack = nullptr);
  bool allow(LogKind kind, uint64_t* heldBack = nullptr);
  // The same for a line that ends with the held-back note: the note (often
  // empty) when the line may be written, nothing when not.
  std::optional<std::string> mayWrite(LogKind kind);

  void setLevel(LogLevel level) { level_ = level; }
  LogLevel level() const { return level_; }

  // Since the start: events of `kind` (whether their line was written or
  // not), and those whose line the window held back.
  uint64_t events(LogKind kind) const { return events_[size_t(kind)]; }
  uint64_t heldBack(LogKind kind) const { return heldBackTotal_[size_t(kind)]; }

 private:
  struct Window {
    std::optional<TimePoint> start;
    uint32_t lines = 0;
    uint64_t heldBack = 0;  // since the kind's last line
  };
  bool admit(Window& w, uint32_t budget, uint64_t* heldBack);

  const Clock& clock_;
  LogLevel level_;
  std::array<Window, size_t(Drop::Count)> limits_{};
  std::array<Window, size_t(LogKind::Count)> kinds_{};
  std::array<uint64_t, size_t(LogKind::Count)> events_{};
  std::array<uint64_t, size_t(LogKind::Count)> heldBackTotal_{};
};

}  // namespace nb
