// Turning the listen address text ("host:port") into a socket address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nb {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon. An IPv6 host must be in brackets, which are
// removed; a bare one has too many colons. Returns nothing and sets
// `error` when the text cannot be split.
std::optional<HostPort> splitHostPort(std::string_view address, std::string& error);

struct ListenTarget {
  boost::asio::ip::tcp::endpoint endpoint;
  // No host given: every local address, of both families where possible.
  bool anyAddress = false;
};

// The address to listen on. A host that is not an address is looked up
// (blocking: only done at start-up). On failure returns nothing and sets
// `error` to a message that names the address.
std::optional<ListenTarget> resolveListenAddress(std::string_view address, std::string& error);

}  // namespace nb
