// Which web pages may become the browser connection.
//
// Any page the user visits can open a WebSocket to a local port, and the
// browser sends the page's origin with the upgrade request. Only pages
// served from this machine, and those the operator names, may drive the
// relay; clients that are not browsers send no Origin and are let in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nb {

// True for "localhost", an IPv4 address in 127.0.0.0/8 and the IPv6
// loopback address (with or without brackets).
bool loopbackHost(std::string_view host);

// True when an upgrade carrying this Origin value may proceed: a loopback
// origin (http or https, any port), an exact entry of `allowList`, or any
// origin when the list holds "*".
bool originAllowed(std::string_view origin, const std::vector<std::string>& allowList);

}  // namespace nb
