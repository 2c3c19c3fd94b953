// The session cookie of a guest on a shared gateway (-guests above 1,
// without -token-file): the first browser on a guest's name is given a
// secret in the upgrade's answer,
//   Set-Cookie: netbridge-guest-NAME=SECRET; Path=/; HttpOnly; SameSite=Strict
// and a later upgrade on that name (a reload of the page, a second tab)
// drives the guest only when it sends the secret back, which a browser
// does by itself. One cookie per guest name, all on the path "/", so that
// a page holding several guests keeps each one's, and a proxy that moves
// the gateway under another path prefix does not lose them.
//
// The secret is 32 bytes from the kernel's CSPRNG (getrandom), written in
// hex; the gateway keeps only its digest and compares digests in constant
// time (access_tokens.hpp). Neither the secret nor the cookie is logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nb {

// A fresh secret: 64 hex digits.
std::string newSessionSecret();

std::string sessionCookieName(std::string_view guest);

// The header line (CRLF included) that hands `secret` to the browser.
std::string sessionCookieLine(std::string_view guest, std::string_view secret);

// The values of every cookie named `name` in the request's Cookie header
// values ("a=1; b=2"), in order.
std::vector<std::string_view> cookieValues(const std::vector<std::string_view>& cookieHeaders,
                                           std::string_view name);

}  // namespace nb
