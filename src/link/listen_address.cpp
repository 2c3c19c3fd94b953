/*
 * Splits the text into host and port, checks the port, and then picks the address in order of
 * cost: no host means the IPv6 wildcard, a literal address is used as it is, and only a name goes
 * to the resolver. Failures travel as an empty optional plus a message, to which the outer
 * function adds the full address.
 */
#include "link/listen_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace nb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A port as decimal digits, 0 to 65535 (an empty port is 0).
std::optional<uint16_t> parsePort(std::string_view text) {
  // The length cap keeps the sum at 99999 or less, so it cannot overflow. Leading zeros count
  // towards it: "00080" is 80, while "000080" is refused.
  if (text.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address, std::string& error) {
  auto fail = [&](const char* why) {
    error = "address " + std::string(address) + ": " + why;
    return std::nullopt;
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");

  HostPort hp;
  // No '[' may appear from hostFrom on, and no ']' from hostEnd on.
  size_t hostFrom = 0, hostEnd = 0;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; in "[::1]:80:90" the last colon is at 8, which is one colon too many.
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = address.substr(1, close - 1);
    hostFrom = 1;
    hostEnd = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    // A bare "::1:80" splits into "::1" and "80" and is refused here, because its end of host is
    // ambiguous.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', hostFrom) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (address.find(']', hostEnd) != std::string_view::npos)
    return fail("unexpected ']' in address");
  hp.port = address.substr(colon + 1);
  return hp;
}

std::optional<ListenTarget> resolveListenAddress(std::string_view address, std::string& error) {
  std::string why;
  auto hp = splitHostPort(address, why);
  auto fail = [&](const std::string& text) {
    error = "listen tcp " + std::string(address) + ": " + text;
    return std::nullopt;
  };
  if (!hp) return fail(why);
  auto port = parsePort(hp->port);
  if (!port) return fail("invalid port " + hp->port);

  ListenTarget target;
  if (hp->host.empty()) {
    target.endpoint = tcp::endpoint(tcp::v6(), *port);
    target.anyAddress = true;
    return target;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    target.endpoint = tcp::endpoint(ip, *port);
    return target;
  }

  // A synchronous lookup needs a context to exist but not to run, so a local one is enough.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return fail("lookup " + hp->host + ": " + (ec ? ec.message() : "no address"));
  // Prefer an IPv4 address, as most clients will try that first.
  target.endpoint = results.begin()->endpoint();
  // The first result stays in place when the name has no IPv4 address.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      target.endpoint = r.endpoint();
      break;
    }
  }
  return target;
}

}  // namespace nb
