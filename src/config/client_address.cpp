/*
 * Parses addresses and prefixes, and works out which client a connection stands for when it comes
 * through proxies. Every address is first brought to plain form, with IPv4-mapped IPv6 turned into
 * IPv4, so that one host compares equal however it was written. Prefix matching and client keys
 * both rest on clearing the bits past a length.
 */
#include "config/client_address.hpp"

#include <charconv>

namespace nb {

namespace ip = boost::asio::ip;

namespace {

// The bytes of `a` with every bit from `length` on cleared.
template <class Bytes>
Bytes masked(Bytes bytes, unsigned length) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned first = unsigned(i) * 8;
    if (length >= first + 8) continue;
    unsigned keep = length > first ? length - first : 0;
    // For length 20, bytes 0 and 1 are skipped above, byte 2 has keep = 4 and mask 0xf0, and byte
    // 3 has keep = 0 and is cleared.
    bytes[i] &= uint8_t(0xff00 >> keep);
  }
  return bytes;
}

IpAddress maskedAddress(const IpAddress& a, unsigned length) {
  if (a.is_v4()) return ip::make_address_v4(masked(a.to_v4().to_bytes(), length));
  return ip::make_address_v6(masked(a.to_v6().to_bytes(), length));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<IpAddress> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  IpAddress a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plainAddress(a);
}

}  // namespace

IpAddress plainAddress(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

ClientKey clientKeyOf(const IpAddress& a) {
  IpAddress plain = plainAddress(a);
  // IPv6 addresses that share their first 64 bits give the same key; an IPv4 address is its own
  // key.
  return plain.is_v4() ? plain : maskedAddress(plain, 64);
}

bool AddressPrefix::contains(const IpAddress& a) const {
  IpAddress plain = plainAddress(a);
  // The families must match first, since length counts bits of base's family.
  if (plain.is_v4() != base.is_v4()) return false;
  // Works only because parseAddressPrefix() stores base already masked; a base with bits set past
  // length would match nothing.
  return maskedAddress(plain, length) == base;
}

std::optional<AddressPrefix> parseAddressPrefix(std::string_view text, std::string& problem) {
  size_t slash = text.find('/');
  auto address = parseAddress(text.substr(0, slash));
  if (!address) {
    problem = "not an IPv4 or IPv6 address (A.B.C.D/LEN or X:X::X/LEN)";
    return std::nullopt;
  }
  // A mapped address is IPv4 by now, so its length is held to 32 even if it was written as IPv6.
  unsigned bits = address->is_v4() ? 32 : 128;
  unsigned length = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The end check refuses trailing text such as "8x"; from_chars itself refuses a sign and
    // reports overflow through ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        length > bits) {
      problem = "prefix length not from 0 to " + std::to_string(bits);
      return std::nullopt;
    }
  }
  return AddressPrefix{maskedAddress(*address, length), length, std::string(text)};
}

bool TrustedProxies::trusts(const IpAddress& peer) const {
  for (const AddressPrefix& p : prefixes_)
    if (p.contains(peer)) return true;
  return false;
}

IpAddress forwardedClient(const IpAddress& peer, const std::vector<std::string_view>& forwardedFor,
                          const TrustedProxies& trusted) {
  IpAddress client = plainAddress(peer);
  // Walks from the nearest hop outwards: last value first, and each list from its right end. With
  // peer P1, a list "C, P2", and P1 and P2 trusted, client goes from P1 to P2 to C and stops
  // there, so anything further left is not believed.
  for (auto value = forwardedFor.rbegin(); value != forwardedFor.rend(); ++value) {
    std::string_view list = *value;
    while (trusted.trusts(client)) {
      // This value is used up while client is still trusted, so the walk goes on with the value
      // before it.
      if (trim(list).empty()) break;
      size_t comma = list.rfind(',');
      std::string_view item = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      auto address = parseAddress(item);
      // An entry that does not parse ends the walk at the last trusted hop, since nothing beyond
      // it can be followed.
      if (!address) return client;
      client = *address;
    }
    if (!trusted.trusts(client)) return client;
  }
  // Every hop named was trusted, so the furthest one counts as the client; with no values at all,
  // that is the peer.
  return client;
}

}  // namespace nb
