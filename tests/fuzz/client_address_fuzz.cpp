// What a proxy or a client says about who the client is, from any bytes:
// the PROXY protocol header at a connection's start (in pieces, as reads
// return them), X-Forwarded-For values, and the Cookie headers the session
// secret is looked for in. Nothing may crash or read past its input; a
// PROXY header must agree with itself (cut short, it asks for more until
// it is whole; what it consumed lies within what it was given), and a
// cookie's value lies within the header it came in.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "config/client_address.hpp"
#include "link/proxy_header.hpp"
#include "guests/session_cookie.hpp"

namespace {

using namespace nb;

std::string_view text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void proxyHeader(fuzz::Input& in) {
  ByteSpan data = in.rest();
  ProxyHeader whole = parseProxyHeader(data);
  if (whole.status == ProxyParse::Parsed) {
    FUZZ_CHECK(whole.consumed > 0 && whole.consumed <= data.size());
    FUZZ_CHECK(whole.consumed <= maxProxyHeaderLen);
    // Every cut of the header before its end asks for more, and the header
    // alone parses the same.
    for (size_t n = 0; n < whole.consumed; ++n)
      FUZZ_CHECK(parseProxyHeader(data.first(n)).status == ProxyParse::NeedMore);
    ProxyHeader alone = parseProxyHeader(data.first(whole.consumed));
    FUZZ_CHECK(alone.status == ProxyParse::Parsed && alone.consumed == whole.consumed);
    FUZZ_CHECK(alone.source == whole.source);
  }
  if (whole.status == ProxyParse::Malformed) FUZZ_CHECK(!whole.problem.empty());
  if (whole.status == ProxyParse::NeedMore) FUZZ_CHECK(data.size() < maxProxyHeaderLen);
}

void forwardedFor(fuzz::Input& in) {
  std::string problem;
  std::vector<AddressPrefix> prefixes;
  for (const char* p : {"127.0.0.0/8", "10.0.0.0/8", "::1/128", "fd00::/8"})
    prefixes.push_back(*parseAddressPrefix(p, problem));
  TrustedProxies trusted(prefixes);
  std::vector<std::string_view> values;
  while (!in.empty() && values.size() < 8) values.push_back(text(in.bytes(in.u8())));
  IpAddress client = forwardedClient(boost::asio::ip::make_address("127.0.0.1"), values, trusted);
  clientKeyOf(client);
  parseAddressPrefix(values.empty() ? std::string_view() : values.front(), problem);
}

void cookies(fuzz::Input& in) {
  std::vector<std::string_view> headers;
  while (!in.empty() && headers.size() < 4) headers.push_back(text(in.bytes(in.u16() % 512)));
  for (std::string_view value : cookieValues(headers, sessionCookieName("alice"))) {
    bool inside = false;
    for (std::string_view h : headers)
      inside |= value.data() >= h.data() && value.data() + value.size() <= h.data() + h.size();
    FUZZ_CHECK(inside);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.u8() % 3) {
    case 0: proxyHeader(in); break;
    case 1: forwardedFor(in); break;
    default: cookies(in); break;
  }
  return 0;
}
