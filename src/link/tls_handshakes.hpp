// How the TLS handshakes of the listener ended, counted by result, and the
// lines that tell of failed ones: at most one a second per result, since
// any client can fail a handshake as often as it connects.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/line_rate.hpp"

namespace nb {

enum class TlsHandshakeResult : uint8_t {
  Completed,           // the connection speaks HTTP over TLS from here on
  PlainHttp,           // the first bytes were no TLS handshake: answered 400
  TimedOut,            // not complete within the handshake time limit
  Closed,              // the client closed or reset the connection first
  ProtocolVersion,     // the client offers no version we speak (TLS 1.2, 1.3)
  NoSharedCipher,      // no cipher suite, group or signature in common
  CertificateRefused,  // the client's alert says it does not accept our certificate
  ProtocolError,       // anything else the handshake refused
  Count
};

// The result's name in the metrics: "completed", "timed-out", ...
std::string_view tlsHandshakeResultName(TlsHandshakeResult r);

class TlsHandshakes {
 public:
  explicit TlsHandshakes(const Clock& clock) : clock_(clock) {}
  TlsHandshakes(const TlsHandshakes&) = delete;
  TlsHandshakes& operator=(const TlsHandshakes&) = delete;

  void completed() { ++counts_[size_t(TlsHandshakeResult::Completed)]; }
  // Counts the failure and logs `line`, unless a line of this result went
  // out less than a second ago; the next one then says how many were held
  // back.
  void failed(TlsHandshakeResult why, Log& log, std::string_view line);

  uint64_t operator[](TlsHandshakeResult r) const { return counts_[size_t(r)]; }

 private:
  const Clock& clock_;
  std::array<uint64_t, size_t(TlsHandshakeResult::Count)> counts_{};
  std::array<LineRate, size_t(TlsHandshakeResult::Count)> lines_{};
};

}  // namespace nb
