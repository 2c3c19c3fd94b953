// What every HTTP connection of the listener shares: the guest that an
// upgraded connection feeds, the browser origins and tokens let in, and the current
// browser connection that a new one replaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/link_limits.hpp"

namespace nb {

class Guest;
class BrowserConnection;
class TokenStore;

struct Endpoint {
  Guest& guest;
  std::vector<std::string> allowedOrigins;
  std::weak_ptr<BrowserConnection> browser;
  // How long a connection may take to send a whole request header.
  std::chrono::steady_clock::duration headerTimeout = link::headerTimeout;
  // With a store, an upgrade needs one of its tokens; nullptr: none needed.
  const TokenStore* tokens = nullptr;
};

}  // namespace nb
