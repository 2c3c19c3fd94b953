/*
 * Decides from a connection's first bytes whether a PROXY header stands there, and takes the
 * client's address out of it. parseProxyHeader tells the version by its prefix and hands the same
 * bytes to parseV1 or parseV2, which may still ask for more. Nothing is kept between calls, so
 * after NeedMore the caller passes everything gathered so far again, from the first byte.
 */
#include "link/proxy_header.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace nb {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view v1Prefix = "PROXY ";
constexpr size_t v1MaxLen = 107;  // bytes, the line feed included
constexpr uint8_t v2Signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                     0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr size_t v2FixedLen = 16;

// Whether `data` and `whole` agree as far as both go.
bool agreesWith(ByteSpan data, ByteSpan whole) {
  // Comparing only the shorter length lets "PRO" agree with the version 1 prefix; the caller
  // checks the size to tell a partial match from a full one.
  size_t n = std::min(data.size(), whole.size());
  return std::equal(data.begin(), data.begin() + ptrdiff_t(n), whole.begin());
}

ProxyHeader malformed(std::string problem) {
  return {ProxyParse::Malformed, 0, std::nullopt, std::move(problem)};
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // A valid line has 6 fields; stopping at 7 is enough to show a surplus without splitting the
  // rest. Adjacent spaces give an empty field, which later checks refuse.
  while (!line.empty() && out.size() < 7) {
    size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  return out;
}

bool isPort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so "80x" is caught only by comparing `end`. "0"
  // passes, "080" and "70000" do not.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535 &&
         (text.size() == 1 || text[0] != '0');
}

ProxyHeader parseV1(ByteSpan data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), v1MaxLen));
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) {
    // With 107 bytes and no line end, no further byte can make the line valid; with fewer, it
    // still may end in time.
    if (data.size() >= v1MaxLen) return malformed("version 1 line longer than 107 bytes");
    return {ProxyParse::NeedMore};
  }
  size_t consumed = eol + 2;
  std::vector<std::string_view> f = fields(text.substr(0, eol));
  // Tested before the field count, since whatever follows UNKNOWN is ignored.
  if (f.size() >= 2 && f[1] == "UNKNOWN") return {ProxyParse::Parsed, consumed};
  if (f.size() != 6 || (f[1] != "TCP4" && f[1] != "TCP6"))
    return malformed("version 1 line is not PROXY TCP4|TCP6|UNKNOWN SRC DST SPORT DPORT");
  boost::system::error_code ec1, ec2;
  IpAddress src = ip::make_address(std::string(f[2]), ec1);
  IpAddress dst = ip::make_address(std::string(f[3]), ec2);
  bool v4 = f[1] == "TCP4";
  // Both addresses must be of the family the line declares: TCP4 with "::1" is refused. The
  // destination is checked but not returned.
  if (ec1 || ec2 || src.is_v4() != v4 || dst.is_v4() != v4 || !isPort(f[4]) || !isPort(f[5]))
    return malformed("version 1 line with a bad address or port");
  return {ProxyParse::Parsed, consumed, src};
}

ProxyHeader parseV2(ByteSpan data) {
  if (data.size() < v2FixedLen) return {ProxyParse::NeedMore};
  uint8_t versionCommand = data[12];
  uint8_t family = data[13];
  size_t length = be16(&data[14]);
  // The high four bits are the version, the low four the command: 0x21 is version 2, command 1.
  if (versionCommand >> 4 != 2) return malformed("version 2 signature with another version");
  uint8_t command = versionCommand & 0x0f;
  if (command > 1) return malformed("version 2 header with an unknown command");
  // Refused before waiting for the body, so an oversized length costs no further reading: 2049
  // gives 2065, one above the limit of 2064.
  if (v2FixedLen + length > maxProxyHeaderLen)
    return malformed("version 2 header longer than " + std::to_string(maxProxyHeaderLen) + " bytes");
  if (data.size() < v2FixedLen + length) return {ProxyParse::NeedMore};
  size_t consumed = v2FixedLen + length;
  ByteSpan body = data.subspan(v2FixedLen, length);
  // LOCAL: the proxy speaks for itself (a health check).
  if (command == 0) return {ProxyParse::Parsed, consumed};
  switch (family >> 4) {
    case 1: {  // IPv4: source, destination, source port, destination port
      // 4 + 4 + 2 + 2 bytes. A longer body is fine: `consumed` covers the extensions behind the
      // addresses too.
      if (body.size() < 12) return malformed("version 2 IPv4 addresses cut short");
      ip::address_v4::bytes_type b;
      std::copy_n(body.begin(), 4, b.begin());
      return {ProxyParse::Parsed, consumed, ip::make_address_v4(b)};
    }
    case 2: {  // IPv6: the same, 16-byte addresses
      if (body.size() < 36) return malformed("version 2 IPv6 addresses cut short");
      ip::address_v6::bytes_type b;
      std::copy_n(body.begin(), 16, b.begin());
      return {ProxyParse::Parsed, consumed, plainAddress(ip::make_address_v6(b))};
    }
    case 0:  // unspecified
    case 3:  // Unix sockets
      return {ProxyParse::Parsed, consumed};
    default:
      return malformed("version 2 header with an unknown address family");
  }
}

}  // namespace

ProxyHeader parseProxyHeader(ByteSpan data) {
  if (data.empty()) return {ProxyParse::NeedMore};
  ByteSpan v1(reinterpret_cast<const uint8_t*>(v1Prefix.data()), v1Prefix.size());
  ByteSpan v2(v2Signature, sizeof v2Signature);
  // A lone "P" could still become "PROXY " or "POST", so it waits; "PO" no longer agrees and falls
  // through to NotProxy.
  if (agreesWith(data, v1) && data.size() < v1.size()) return {ProxyParse::NeedMore};
  if (agreesWith(data, v1)) return parseV1(data);
  if (agreesWith(data, v2) && data.size() < v2.size()) return {ProxyParse::NeedMore};
  if (agreesWith(data, v2)) return parseV2(data);
  return {ProxyParse::NotProxy};
}

}  // namespace nb
