// What every HTTP connection of the listener shares: the guests that
// upgraded connections feed (each with its current browser connection,
// which a new one replaces), the browser origins and tokens let in, and
// the metrics, when they are served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/link_limits.hpp"

namespace nb {

class Guests;
class TokenStore;

struct Endpoint {
  Guests& guests;
  std::vector<std::string> allowedOrigins;
  // How long a connection may take to send a whole request header.
  std::chrono::steady_clock::duration headerTimeout = link::headerTimeout;
  // With a store, an upgrade needs one of its tokens; nullptr: none needed.
  const TokenStore* tokens = nullptr;
  // Renders the body of GET /metrics; empty: /metrics is an ordinary path.
  std::function<std::string()> metrics{};
};

}  // namespace nb
