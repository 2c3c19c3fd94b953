// Who a browser is: the address its connection comes from, or, behind a
// proxy we trust (-trust-proxy), the address the proxy says it serves. The
// per-client limits count against a ClientKey: an IPv4 address, or the /64
// network of an IPv6 one, since a host is usually given a whole /64 and
// could otherwise take a fresh address for every try.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

using IpAddress = boost::asio::ip::address;

// An IPv4 address that came as IPv6 (::ffff:a.b.c.d, from a dual-stack
// listener) as the IPv4 address it is; any other address unchanged.
IpAddress plainAddress(const IpAddress& a);

using ClientKey = IpAddress;
ClientKey clientKeyOf(const IpAddress& a);

// "192.0.2.0/24", "2001:db8::/32", or an address alone (all its bits).
struct AddressPrefix {
  IpAddress base;  // with the bits beyond `length` cleared
  unsigned length = 0;
  std::string text;  // as given
  bool contains(const IpAddress& a) const;
};

// The prefix, or nothing with the reason in `problem`.
std::optional<AddressPrefix> parseAddressPrefix(std::string_view text, std::string& problem);

// The peers whose word on the client's address is taken (-trust-proxy).
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<AddressPrefix> prefixes) : prefixes_(std::move(prefixes)) {}
  bool empty() const { return prefixes_.empty(); }
  bool trusts(const IpAddress& peer) const;

 private:
  std::vector<AddressPrefix> prefixes_;
};

// The client behind a trusted `peer`, by the X-Forwarded-For values of a
// request in the order they came: the addresses are read from the last one
// back, and the first one that is not a trusted proxy is the client (each
// proxy appends the address it was reached from, so only the entries from
// our own proxies on are trustworthy). An entry that is not an address ends
// the walk at the last good one.
IpAddress forwardedClient(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
                          const TrustedProxies& trusted);

}  // namespace nb
