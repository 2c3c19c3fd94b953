#include "link/browser_door.hpp"

#include <string>

namespace nb {

void BrowserDoor::refuse(BrowserRefusal why, Log& log, std::string_view line) {
  refusals.count(why);
  say(why, log, line);
}

void BrowserDoor::say(BrowserRefusal why, Log& log, std::string_view line) {
  uint64_t heldBack = 0;
  if (!lines_[size_t(why)].allow(clock_.now(), &heldBack)) return;
  log.line(std::string(line) + LogLimiter::heldBackNote(heldBack));
}

}  // namespace nb
