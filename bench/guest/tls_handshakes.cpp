#include "guest/tls_handshakes.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "guest/proc_stats.hpp"

namespace nbguest {

SSL_CTX* tlsClientContext(const std::string& caFile, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // AES-128-GCM first, as browsers offer it.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // Every connection a handshake of its own, as a new visitor's.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

bool tlsHandshakes(const std::string& host, const std::string& port, SSL_CTX* tls,
                   pid_t bridgePid, int count, FILE* out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  double cpu0 = cpuSeconds(bridgePid);
  auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    int fd = socket(res->ai_family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(tls);
    ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0 && SSL_set_fd(ssl, fd) == 1 &&
         SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds(bridgePid) - cpu0;
  freeaddrinfo(res);
  if (!ok) {
    std::fprintf(stderr, "tls handshakes: a handshake failed\n");
    return false;
  }
  std::fprintf(out, "tls_handshakes_per_s %.6g\n", count / secs);
  std::fprintf(out, "tls_handshake_bridge_cpu_ms %.6g\n", cpu * 1000 / count);
  return true;
}

}  // namespace nbguest
