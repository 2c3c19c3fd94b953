/*
 * Names the handshake results and records failures, each result with its own counter and its own
 * line limit, so a flood of one kind does not silence another.
 */
#include "link/tls_handshakes.hpp"

#include <string>

namespace nb {

std::string_view tlsHandshakeResultName(TlsHandshakeResult r) {
  switch (r) {
    case TlsHandshakeResult::Completed: return "completed";
    case TlsHandshakeResult::PlainHttp: return "plain-http";
    case TlsHandshakeResult::TimedOut: return "timed-out";
    case TlsHandshakeResult::Closed: return "closed";
    case TlsHandshakeResult::ProtocolVersion: return "protocol-version";
    case TlsHandshakeResult::NoSharedCipher: return "no-shared-cipher";
    case TlsHandshakeResult::CertificateRefused: return "certificate-refused";
    case TlsHandshakeResult::ProtocolError: return "protocol-error";
    case TlsHandshakeResult::Count: break;
  }
  return "unknown";
}

void TlsHandshakes::failed(TlsHandshakeResult why, Log& log, std::string_view line) {
  // Counted before the limit is asked, so failures whose line is held back still show in the
  // metrics.
  ++counts_[size_t(why)];
  uint64_t heldBack = 0;
  if (lines_[size_t(why)].allow(clock_.now(), &heldBack))
    log.line(std::string(line) + heldBackNote(heldBack));
}

}  // namespace nb
