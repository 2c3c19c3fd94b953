// The PROXY protocol header in front of a connection from a proxy: both
// versions, what each names as the client, how far it reaches, and what
// breaks it. Every header is also fed a byte at a time: a header cut
// anywhere must ask for more, never be taken for something else.
#include "link/proxy_header.hpp"

#include <gtest/gtest.h>

namespace nb {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes v2Signature{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

// A version 2 header: version/command, family, then `body` (its length
// written in front of it).
Bytes v2(uint8_t versionCommand, uint8_t family, const Bytes& body) {
  Bytes h = v2Signature;
  h.push_back(versionCommand);
  h.push_back(family);
  h.push_back(uint8_t(body.size() >> 8));
  h.push_back(uint8_t(body.size()));
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

const Bytes tcp4Body{192, 0, 2, 9, 198, 51, 100, 1, 0x9c, 0x40, 0x01, 0xbb};

Bytes tcp6Body() {
  Bytes b(36, 0);
  b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 0x07;  // 2001:db8::7
  b[31] = 1;                                                          // ::1
  return b;
}

TEST(ProxyHeader, each_version_names_its_client_and_ends_where_the_request_begins) {
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  Bytes withTlv = tcp4Body;
  for (uint8_t b : {0x04, 0x00, 0x02, 0x78, 0x79}) withTlv.push_back(b);  // a TLV the proxy added
  Bytes mapped(36, 0);  // an IPv4 client carried as IPv6
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 10;
  struct Case {
    const char* name;
    Bytes header;
    std::optional<std::string> client;  // nothing: the peer stands
  } cases[] = {
      {"v1 TCP4", text("PROXY TCP4 192.0.2.9 198.51.100.1 40000 443\r\n"), "192.0.2.9"},
      {"v1 TCP6", text("PROXY TCP6 2001:db8::7 ::1 40000 443\r\n"), "2001:db8::7"},
      {"v1 UNKNOWN", text("PROXY UNKNOWN\r\n"), std::nullopt},
      {"v1 UNKNOWN with addresses", text("PROXY UNKNOWN ff::1 ff::2 1 2\r\n"), std::nullopt},
      {"v2 TCP4", v2(0x21, 0x11, tcp4Body), "192.0.2.9"},
      {"v2 UDP4", v2(0x21, 0x12, tcp4Body), "192.0.2.9"},
      {"v2 TCP4 with a TLV", v2(0x21, 0x11, withTlv), "192.0.2.9"},
      {"v2 TCP6", v2(0x21, 0x21, tcp6Body()), "2001:db8::7"},
      {"v2 TCP6 of an IPv4 client", v2(0x21, 0x21, mapped), "192.0.2.10"},
      {"v2 LOCAL (a health check)", v2(0x20, 0x11, tcp4Body), std::nullopt},
      {"v2 LOCAL without addresses", v2(0x20, 0x00, {}), std::nullopt},
      {"v2 unspecified family", v2(0x21, 0x00, {}), std::nullopt},
      {"v2 Unix socket", v2(0x21, 0x31, Bytes(216, 0)), std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes data = c.header;
    data.insert(data.end(), request.begin(), request.end());
    ProxyHeader h = parseProxyHeader(data);
    ASSERT_EQ(h.status, ProxyParse::Parsed) << c.name << ": " << h.problem;
    EXPECT_EQ(h.consumed, c.header.size()) << c.name;
    EXPECT_EQ(h.source ? std::optional(h.source->to_string()) : std::nullopt, c.client) << c.name;
    for (size_t n = 0; n < c.header.size(); ++n)
      ASSERT_EQ(parseProxyHeader(ByteSpan(c.header).first(n)).status, ProxyParse::NeedMore)
          << c.name << ", first " << n << " bytes";
  }
}

TEST(ProxyHeader, requests_are_not_taken_for_headers) {
  for (const char* start : {"GET / HTTP/1.1\r\n", "POST /x HTTP/1.1\r\n", "PUT / HTTP/1.1\r\n",
                            "PATCH / HTTP/1.1\r\n", "PROXZ", "\r\nGET / HTTP/1.1\r\n", "x"}) {
    EXPECT_EQ(parseProxyHeader(text(start)).status, ProxyParse::NotProxy) << start;
  }
  // A request that begins like a header waits for the byte that tells.
  EXPECT_EQ(parseProxyHeader(text("P")).status, ProxyParse::NeedMore);
  EXPECT_EQ(parseProxyHeader(text("PRO")).status, ProxyParse::NeedMore);
}

TEST(ProxyHeader, broken_headers_are_malformed) {
  Bytes v2TooLong = v2Signature;
  for (uint8_t b : {0x21, 0x11, 0xff, 0xff}) v2TooLong.push_back(b);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"v1 without a line end in 107 bytes", text("PROXY TCP4 " + std::string(100, '1'))},
      {"v1 unknown protocol", text("PROXY UDP4 192.0.2.9 198.51.100.1 1 2\r\n")},
      {"v1 field missing", text("PROXY TCP4 192.0.2.9 198.51.100.1 1\r\n")},
      {"v1 extra field", text("PROXY TCP4 192.0.2.9 198.51.100.1 1 2 3\r\n")},
      {"v1 IPv6 under TCP4", text("PROXY TCP4 ::1 ::1 1 2\r\n")},
      {"v1 IPv4 under TCP6", text("PROXY TCP6 192.0.2.9 198.51.100.1 1 2\r\n")},
      {"v1 not an address", text("PROXY TCP4 host 198.51.100.1 1 2\r\n")},
      {"v1 port too large", text("PROXY TCP4 192.0.2.9 198.51.100.1 65536 2\r\n")},
      {"v1 port with a leading zero", text("PROXY TCP4 192.0.2.9 198.51.100.1 080 2\r\n")},
      {"v1 port not a number", text("PROXY TCP4 192.0.2.9 198.51.100.1 -1 2\r\n")},
      {"v1 two spaces", text("PROXY TCP4  192.0.2.9 198.51.100.1 1 2\r\n")},
      {"v2 version 1", v2(0x11, 0x11, tcp4Body)},
      {"v2 command 2", v2(0x22, 0x11, tcp4Body)},
      {"v2 unknown family", v2(0x21, 0x41, tcp4Body)},
      {"v2 IPv4 cut short", v2(0x21, 0x11, Bytes(11, 0))},
      {"v2 IPv6 cut short", v2(0x21, 0x21, Bytes(35, 0))},
      {"v2 longer than we take", v2TooLong},
  };
  for (const Case& c : cases) {
    ProxyHeader h = parseProxyHeader(c.data);
    EXPECT_EQ(h.status, ProxyParse::Malformed) << c.name;
    EXPECT_FALSE(h.problem.empty()) << c.name;
  }
}

}  // namespace
}  // namespace nb
