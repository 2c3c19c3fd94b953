/*
 * Decides from the Origin text alone whether a page may connect. The operator's list is tried
 * first and matches whole strings; what is left must be http or https with a loopback host. The
 * text is taken apart from the left, scheme, then host and port, and anything that does not fit is
 * refused.
 */
#include "link/origin.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace nb {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, since std::equal would otherwise read past the end of a shorter
  // second text. The casts are needed because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True for an empty text as well, so the caller checks for an empty port itself.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host[:port]" (host possibly in brackets) as an origin carries it.
// Anything else an origin cannot hold (a path, user info) makes it fail.
bool loopbackAuthority(std::string_view authority) {
  std::string_view host, port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay on the host: "[::1]:8080" gives "[::1]" and "8080", and loopbackHost()
    // then knows to accept IPv6 only.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    // Without a colon the position is npos, and substr takes the whole text.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = authority.substr(colon + 1);
    }
  }
  if (hasPort && (port.empty() || port.size() > 5 || !allDigits(port))) return false;
  return loopbackHost(host);
}

}  // namespace

bool loopbackHost(std::string_view host) {
  if (equalsNoCase(host, "localhost")) return true;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // Strict parsing (four decimal parts, or IPv6 text): "127.1" and
  // "127.0.0.1.example" are names, not addresses.
  if (!bracketed) {
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return v4.is_loopback();
  }
  auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
  return !ec && v6.is_loopback();
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowList) {
  for (const auto& allowed : allowList)
    if (allowed == "*" || allowed == origin) return true;

  size_t sep = origin.find("://");
  // Also refuses "null", which browsers send for pages without a usable origin.
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https")) return false;
  return loopbackAuthority(origin.substr(sep + 3));
}

}  // namespace nb
