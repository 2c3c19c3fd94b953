// The PROXY protocol header (versions 1 and 2) that a proxy such as
// HAProxy (send-proxy, send-proxy-v2) puts in front of a connection's first
// bytes to say whom it serves. Pure: no I/O.
//
// Version 1 is one text line of at most 107 bytes:
//   "PROXY TCP4 192.0.2.9 198.51.100.1 40000 443\r\n" (or TCP6, or UNKNOWN)
// Version 2 is binary: a 12-byte signature, a version and command byte, a
// family byte, a 16-bit length and that many bytes of addresses and
// extensions (TLVs, skipped here). Its LOCAL command (health checks) and
// the families without an IP address name no client: the connection's own
// peer stands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config/client_address.hpp"
#include "packet/bytes.hpp"

namespace nb {

// The longest version 2 header taken: addresses and the extensions a proxy
// adds (an authority, a unique id, TLS details) fit many times over.
inline constexpr size_t maxProxyHeaderLen = 16 + 2048;  // bytes

enum class ProxyParse {
  NotProxy,   // the bytes start something else (an HTTP request)
  NeedMore,   // a header may have begun: read on
  Malformed,  // a header that breaks the protocol
  Parsed,
};

struct ProxyHeader {
  ProxyParse status = ProxyParse::NotProxy;
  size_t consumed = 0;               // bytes of the header, when Parsed
  std::optional<IpAddress> source;   // the client it names, if any
  std::string problem;               // when Malformed
};

ProxyHeader parseProxyHeader(ByteSpan data);

}  // namespace nb
