// What every browser passes on its way to a guest, shared by all HTTP
// connections of the listener: the per-client counts (client_limits.hpp),
// the refusal counters, and the lines that tell of refusals, at most one a
// second per reason, since a client can repeat a refused request at will.
#pragma once

#include <array>
#include <string_view>

#include "base/clock.hpp"
#include "link/browser_refusals.hpp"
#include "link/client_limits.hpp"
#include "base/log.hpp"
#include "base/line_rate.hpp"

namespace nb {

class BrowserDoor {
 public:
  explicit BrowserDoor(const Clock& clock) : tokenTries(clock), clock_(clock) {}
  BrowserDoor(const BrowserDoor&) = delete;
  BrowserDoor& operator=(const BrowserDoor&) = delete;

  // Counts the refusal and logs `line`, unless a line of this reason went
  // out less than a second ago; the next one then says how many were held
  // back.
  void refuse(BrowserRefusal why, Log& log, std::string_view line);
  // That a client's lockout for tokens not accepted begins; at most a line
  // a second as well.
  void lockoutBegins(Log& log, std::string_view line);

  BrowserRefusals refusals;
  TokenTries tokenTries;
  ClientConnections connections;

 private:
  const Clock& clock_;
  std::array<LineRate, size_t(BrowserRefusal::Count)> lines_{};
  LineRate lockoutLines_;
};

}  // namespace nb
