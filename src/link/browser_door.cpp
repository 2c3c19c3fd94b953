/*
 * Counts refused browsers by reason and passes their log lines through rate limits, so the count
 * grows even when the line is held back.
 */
#include "link/browser_door.hpp"

#include <string>

namespace nb {

namespace {

void sayLimited(LineRate& rate, TimePoint now, Log& log, std::string_view line) {
  uint64_t heldBack = 0;
  if (rate.allow(now, &heldBack)) log.line(std::string(line) + heldBackNote(heldBack));
}

}  // namespace

void BrowserDoor::refuse(BrowserRefusal why, Log& log, std::string_view line) {
  refusals.count(why);
  sayLimited(lines_[size_t(why)], clock_.now(), log, line);
}

void BrowserDoor::lockoutBegins(Log& log, std::string_view line) {
  sayLimited(lockoutLines_, clock_.now(), log, line);
}

}  // namespace nb
