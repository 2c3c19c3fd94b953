/*
 * Converts IPv4 and MAC addresses to text, and text to an IPv4 address.
 */
#include "packet/bytes.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdio>

namespace nb {

std::string ipText(const IPv4& ip) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return std::string(buf, size_t(n));
}

std::string macText(const MAC& mac) {
  char buf[18];
  int n = std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5]);
  return std::string(buf, size_t(n));
}

std::optional<IPv4> parseIPv4Text(const std::string& text) {
  boost::system::error_code ec;
  // With `ec` given, bad text is reported there and not thrown.
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) return addr.to_v4().to_bytes();
  auto v6 = addr.to_v6();
  if (!v6.is_v4_mapped()) return std::nullopt;
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
}

}  // namespace nb
