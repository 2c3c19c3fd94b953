// What every HTTP connection of the listener shares: the guests that
// upgraded connections feed (each with its current browser connection,
// which a new one replaces), the browser origins and tokens let in, the
// proxies whose word on a client's address is taken, the per-client limits
// and their counts, the metrics, when they are served, and on a TLS
// listener the certificate in use and the handshakes' counts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guests/guests.hpp"
#include "link/browser_door.hpp"
#include "config/client_address.hpp"
#include "link/link_limits.hpp"
#include "link/tls_handshakes.hpp"

namespace nb {

class CertificateStore;
class TokenStore;

// What GET /metrics is answered as: the Prometheus text exposition format,
// version 0.0.4, which the metrics' renderer writes.
inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Endpoint {
  Guests& guests;
  std::vector<std::string> allowedOrigins;
  // How long a connection may take to send a whole request header.
  std::chrono::steady_clock::duration headerTimeout = link::headerTimeout;
  // With a store, an upgrade needs one of its tokens; nullptr: none needed.
  const TokenStore* tokens = nullptr;
  // Renders the body of GET /metrics; empty: /metrics is an ordinary path.
  std::function<std::string()> metrics{};
  // Peers whose PROXY protocol header or X-Forwarded-For names the client
  // (-trust-proxy); empty: a client is the connection's peer.
  TrustedProxies trustedProxies{};
  // Browser connections one client may hold open at once (-max-per-ip);
  // 0: any number.
  size_t maxPerClient = 0;
  BrowserDoor door{guests.clock()};
  // With a store, the listener speaks only TLS, each new handshake with
  // the store's certificate in use; nullptr: plain HTTP.
  const CertificateStore* certificates = nullptr;
  // How long a connection may take from its accept (or its PROXY header)
  // to the end of its TLS handshake.
  std::chrono::steady_clock::duration tlsHandshakeTimeout = link::tlsHandshakeTimeout;
  TlsHandshakes tlsHandshakes{guests.clock()};

  // After the token file was read again: ends the sessions that came with
  // a token it no longer holds, each counted.
  void tokensReloaded();
};

}  // namespace nb
