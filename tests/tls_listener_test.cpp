// The TLS listener in this process, so that the sanitizers see every
// session end: a status request, a browser connection that takes the
// session over and is closed, and a handshake left unfinished until its
// time limit. A client thread plays the browsers; the loop runs here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/certificate_store.hpp"
#include "support/endpoint_rig.hpp"
#include "support/test_certificates.hpp"

namespace nb::test {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

TEST(TlsListener, every_way_a_session_ends_is_counted_and_leaves_nothing_behind) {
  TestCertificates certs;
  auto pair = certs.issue();
  CertificateStore store(pair.cert, pair.key);
  ASSERT_EQ(store.load(), "");
  EndpointRig rig;
  rig.endpoint.certificates = &store;
  rig.endpoint.tlsHandshakeTimeout = std::chrono::milliseconds(200);
  rig.listen();
  std::unique_ptr<SSL_CTX, ContextFree> client(certs.clientContext());
  const uint16_t port = rig.server.port();

  int status = 0, upgrade = 0;
  bool ponged = false, slowClosed = false;
  std::atomic<bool> done{false};
  std::thread browsers([&] {
    if (auto s = TestSocket::connect(port); s && s->startTls(client.get()) &&
                                            s->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) {
      if (auto r = readResponse(*s)) status = r->status;
    }
    if (auto b = TestSocket::connect(port); b && b->startTls(client.get()) &&
                                            b->send(upgradeRequest())) {
      if (auto r = readResponse(*b)) upgrade = r->status;
      Bytes marker{1, 2, 3};
      auto pong = b->send(clientFrame(ws::opPing, marker)) ? readFrame(*b) : std::nullopt;
      ponged = pong && pong->opcode == ws::opPong && pong->payload == marker;
      b->send(clientFrame(ws::opClose, {}));
      b->waitClosed();
    }
    if (auto slow = TestSocket::connect(port); slow && slow->send(Bytes{0x16, 0x03, 0x01}))
      slowClosed = slow->waitClosed();
    done = true;
  });
  EXPECT_TRUE(runUntil(rig.io, [&] { return done.load(); }));
  browsers.join();

  EXPECT_EQ(status, 200);
  EXPECT_EQ(upgrade, 101);
  EXPECT_TRUE(ponged);
  EXPECT_TRUE(slowClosed);
  EXPECT_EQ(rig.endpoint.tlsHandshakes[TlsHandshakeResult::Completed], 2u);
  EXPECT_EQ(rig.endpoint.tlsHandshakes[TlsHandshakeResult::TimedOut], 1u);
  EXPECT_EQ(rig.linesWith("TLS handshake with 127.0.0.1 failed: not complete within 1 s"), 1u);
}

}  // namespace
}  // namespace nb::test
