/*
 * Limits log lines by fixed windows of time. Both allow() overloads pick the Window of their kind
 * and hand it with a budget to admit(), which alone opens windows, spends lines and reports what
 * was held back; the LogKind overload also keeps totals that no window resets.
 */
#include "port/log_limiter.hpp"

namespace nb {

std::string_view logKindName(LogKind kind) {
  switch (kind) {
    case LogKind::Arp: return "arp";
    case LogKind::Dhcp: return "dhcp";
    case LogKind::Dns: return "dns";
    case LogKind::Flow: return "flow";
    case LogKind::BrowserConnected: return "browser-connected";
    case LogKind::BrowserDisconnected: return "browser-disconnected";
    case LogKind::ForwardReset: return "forward-reset";
    case LogKind::RefusedOrigin: return "refused-origin";
    case LogKind::RefusedPath: return "refused-path";
    case LogKind::GuestsFull: return "guests-full";
    case LogKind::Count: break;
  }
  return "unknown";
}

bool LogLimiter::admit(Window& w, uint32_t budget, uint64_t* heldBack) {
  TimePoint now = clock_.now();
  // A window opens at the first event after the last one ran out. heldBack stays, so its count
  // carries over: with a budget of 1, three quick events write one line, and the next window's
  // first line reports 2.
  if (!w.start || now - *w.start >= logging::lineWindow) {
    w.start = now;
    w.lines = 0;
  }
  if (w.lines >= budget) {
    ++w.heldBack;
    return false;
  }
  ++w.lines;
  if (heldBack) *heldBack = w.heldBack;
  w.heldBack = 0;
  return true;
}

bool LogLimiter::allow(Drop kind, uint64_t* heldBack) {
  return admit(limits_[size_t(kind)], logging::limitLinesPerWindow, heldBack);
}

bool LogLimiter::allow(LogKind kind, uint64_t* heldBack) {
  // Counted before the budget is looked at, so events() includes kinds the level silences.
  ++events_[size_t(kind)];
  uint32_t budget = lineBudget(kind, level_);
  // Lines the level leaves out are not held back: no later line owes them.
  if (budget == 0) return false;
  if (admit(kinds_[size_t(kind)], budget, heldBack)) return true;
  ++heldBackTotal_[size_t(kind)];
  return false;
}

std::optional<std::string> LogLimiter::mayWrite(LogKind kind) {
  uint64_t heldBack = 0;
  if (!allow(kind, &heldBack)) return std::nullopt;
  return heldBackNote(heldBack);
}

}  // namespace nb
