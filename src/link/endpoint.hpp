// What every HTTP connection of the listener shares: the bridge that an
// upgraded connection feeds, the browser origins let in, the current
// browser connection that a new one replaces, and the metrics, when they
// are served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/link_limits.hpp"

namespace nb {

class Guest;
class BrowserConnection;

struct Endpoint {
  Guest& guest;
  std::vector<std::string> allowedOrigins;
  std::weak_ptr<BrowserConnection> browser{};
  // How long a connection may take to send a whole request header.
  std::chrono::steady_clock::duration headerTimeout = link::headerTimeout;
  // Renders the body of GET /metrics; empty: /metrics is an ordinary path.
  std::function<std::string()> metrics{};
};

}  // namespace nb
