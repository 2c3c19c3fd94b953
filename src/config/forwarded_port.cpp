/*
 * Parses one forwarded port from its command-line text and answers questions about the result. The
 * parser takes fields off the front (protocol, address if there is one, then the two ports), and
 * `rest` carries what is still to be read. The address is stored without brackets, so
 * hostEndpoint() has to put them back for IPv6.
 */
#include "config/forwarded_port.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace nb {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
  // At most five digits keep `v` at 99999 or less, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

std::string ForwardedPort::hostEndpoint() const {
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(hostPort);
}

bool ForwardedPort::loopbackOnly() const {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

std::optional<ForwardedPort> parseForwardedPort(std::string_view text, std::string& error) {
  ForwardedPort forward;
  forward.text = text;
  size_t colon = text.find(':');
  // Without a colon this is the whole text: "tcp" alone passes here and fails the colon test
  // below.
  std::string_view proto = text.substr(0, colon);
  if (proto == "tcp") {
    forward.proto = ForwardProto::Tcp;
  } else if (proto == "udp") {
    forward.proto = ForwardProto::Udp;
  } else {
    error = "the protocol must be tcp or udp";
    return std::nullopt;
  }
  if (colon == std::string_view::npos) {
    error = "expected PROTO:[ADDR:]HOSTPORT:GUESTPORT";
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);

  // An address is there when three fields remain; an IPv6 one in brackets.
  std::string_view address;
  bool hasAddress = false, bracketed = false;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    // The one-character substr is empty when the bracket ends the text, so "[::1]" is refused here
    // and the skip by two below stays in range.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
      error = "an IPv6 address must be in brackets, followed by ':'";
      return std::nullopt;
    }
    address = rest.substr(1, close - 1);
    rest = rest.substr(close + 2);
    hasAddress = bracketed = true;
  } else if (size_t colons = std::count(rest.begin(), rest.end(), ':'); colons == 2) {
    size_t cut = rest.find(':');
    address = rest.substr(0, cut);
    rest = rest.substr(cut + 1);
    hasAddress = true;
  } else if (colons != 1) {
    error = "expected PROTO:[ADDR:]HOSTPORT:GUESTPORT (IPv6 addresses in brackets)";
    return std::nullopt;
  }
  if (hasAddress) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(address), ec);
    if (ec || ip.is_v6() != bracketed) {
      error = "\"" + std::string(address) + "\" is not an IPv4 address or a bracketed IPv6 one";
      return std::nullopt;
    }
    forward.address = address;
  }

  size_t cut = rest.find(':');
  if (cut == std::string_view::npos) {
    error = "expected HOSTPORT:GUESTPORT";
    return std::nullopt;
  }
  auto hostPort = parsePort(rest.substr(0, cut));
  // A surplus field after a bracketed address ends up here, as "80:1", and fails on its colon.
  auto guestPort = parsePort(rest.substr(cut + 1));
  if (!hostPort || !guestPort) {
    error = "ports must be numbers from 1 to 65535";
    return std::nullopt;
  }
  forward.hostPort = *hostPort;
  forward.guestPort = *guestPort;
  return forward;
}

}  // namespace nb
