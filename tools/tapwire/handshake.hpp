// The client side of the WebSocket opening handshake: the upgrade request
// and the checks of the server's answer. No I/O.
#pragma once

#include <string>
#include <string_view>

#include "tapwire/options.hpp"

namespace tapwire {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string newHandshakeKey();

std::string upgradeRequest(const WsUrl& url, std::string_view key, std::string_view origin);

// Checks a response header (status line through the blank line) against
// the key that was sent. Returns why it is refused, or "" when accepted.
std::string checkUpgradeResponse(std::string_view header, std::string_view key);

}  // namespace tapwire
