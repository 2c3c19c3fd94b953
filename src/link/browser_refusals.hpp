// Reasons for which the gateway refuses a browser: its upgrade request,
// its connection before any request, or (on a reload of the token file)
// the session it holds. Each refusal counts its reason, so that a refusal
// a client never saw explained still shows in the metrics.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nb {

enum class BrowserRefusal : uint8_t {
  UpgradeWithoutKey,     // 400: no Sec-WebSocket-Key
  OriginNotAllowed,      // 403: a page -origin does not allow
  TokenMissing,          // 401: -token-file, and no token given
  TokenNotAccepted,      // 401: a token not in the file, or not for this guest
  TokenTriesExceeded,    // 429: too many tokens not accepted from the address
  TokenRevoked,          // a session whose token a reload of the file took away
  NotAGuestName,         // 404: a path that names no guest
  GuestsFull,            // 503: every guest in use
  GuestInUse,            // 409: a guest driven by another browser
  TooManyFromAddress,    // 429: -max-per-ip browser connections from the address
  ProxyHeaderUntrusted,  // 400: a PROXY protocol header from a peer not in -trust-proxy
  ProxyHeaderMalformed,  // 400: a PROXY protocol header that does not parse
  Count
};

std::string_view refusalName(BrowserRefusal r);

class BrowserRefusals {
 public:
  void count(BrowserRefusal r, uint64_t n = 1) { counts_[size_t(r)] += n; }
  uint64_t operator[](BrowserRefusal r) const { return counts_[size_t(r)]; }

 private:
  std::array<uint64_t, size_t(BrowserRefusal::Count)> counts_{};
};

}  // namespace nb
