// The client side of the WebSocket opening handshake: the upgrade request
// and the checks of the server's answer. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tapwire/options.hpp"

namespace tapwire {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string newHandshakeKey();

// `cookies`: the Cookie header's value ("a=1; b=2"), empty for none.
std::string upgradeRequest(const WsUrl& url, std::string_view key, std::string_view origin,
                           std::string_view cookies = {});

// Checks a response header (status line through the blank line) against
// the key that was sent. Returns why it is refused, or "" when accepted.
std::string checkUpgradeResponse(std::string_view header, std::string_view key);

// The status code of a response header; 0 when it is no HTTP response.
int responseStatus(std::string_view header);
// Whether a refusal with this status would be refused again, whatever the
// wait: no token or one not accepted (401), a client not allowed (403).
bool refusedForGood(int status);
// The Content-Length of a response header; nothing when there is none.
std::optional<size_t> contentLength(std::string_view header);
// The cookies a response header sets, as "name=value" without attributes;
// those that could not be sent back as they are left out.
std::vector<std::string> setCookies(std::string_view header);
// The first line of `text`, at most `most` bytes, with anything but
// printable ASCII replaced: what a gateway says is shown on a terminal.
std::string printableLine(std::string_view text, size_t most);

}  // namespace tapwire
