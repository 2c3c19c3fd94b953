// Whether a connection's first bytes open a TLS handshake. A listener that
// speaks only TLS answers anything else with a short plain-HTTP refusal
// instead of feeding it to the handshake, which could only fail silently.
// Pure: no I/O.
//
// A TLS connection begins with a handshake record: content type 22, then
// the record's protocol version, whose major byte is 3 for every TLS
// version (and SSL 3). An HTTP request begins with the letters of its
// method, so one byte nearly always tells, two always do.
#pragma once

#include "packet/bytes.hpp"

namespace nb {

enum class TlsHello {
  NeedMore,  // too few bytes to tell
  Tls,       // a TLS handshake record begins
  NotTls,    // anything else: plain HTTP, most likely
};

TlsHello detectTlsHello(ByteSpan first);

}  // namespace nb
