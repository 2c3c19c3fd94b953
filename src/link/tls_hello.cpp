/*
 * Needs at most two bytes: 22 then 3 is TLS, whatever the minor version; a wrong first byte
 * settles it alone.
 */
#include "link/tls_hello.hpp"

namespace nb {

namespace {

constexpr uint8_t handshakeRecord = 22;
constexpr uint8_t tlsMajorVersion = 3;

}  // namespace

TlsHello detectTlsHello(ByteSpan first) {
  if (first.empty()) return TlsHello::NeedMore;
  if (first[0] != handshakeRecord) return TlsHello::NotTls;
  if (first.size() < 2) return TlsHello::NeedMore;
  return first[1] == tlsMajorVersion ? TlsHello::Tls : TlsHello::NotTls;
}

}  // namespace nb
