// A certificate chain and its private key, read from PEM files into the
// server context every new TLS handshake starts from. The context speaks
// TLS 1.2 and 1.3 at OpenSSL's default security level, offers HTTP/1.1 by
// ALPN to a client that asks, refuses renegotiation, and keeps no buffer
// of an idle connection.
//
// A pair is refused, with one line naming the file and the reason, when a
// file cannot be read, holds no PEM certificate or unencrypted key, the key
// is not the certificate's, or the certificate is expired or not yet
// valid. Neither the line nor anything else ever shows the key's contents.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <string>

namespace nb {

struct SslContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// What the log and the metrics say about a certificate.
struct CertificateInfo {
  std::string subject;  // "CN=gw.example"
  std::string serial;   // hexadecimal, as openssl x509 -serial prints it
  std::time_t notAfter = 0;
  std::string notAfterText;  // "2026-08-09 12:00:00 UTC"
};

struct TlsCredentials {
  SslContext context;  // null when refused
  CertificateInfo info;
  std::string error;   // when refused: "TLS certificate FILE: reason"
};

// `now`: the time validity is checked against.
TlsCredentials loadTlsCredentials(const std::string& certPath, const std::string& keyPath,
                                  std::time_t now);

}  // namespace nb
