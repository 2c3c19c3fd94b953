// The real gateway binary as a TLS listener (-tls-cert, -tls-key) on
// loopback, with certificates of the test's own CA: what a start refuses,
// https and wss through it, what it refuses of a client, a renewal while
// a browser stays connected, and a slowloris of unfinished handshakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "link/http_session.hpp"
#include "support/bridge_process.hpp"
#include "support/figures.hpp"
#include "support/guest_service_frames.hpp"
#include "support/memory_usage.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The serial of the certificate the server showed on `s`.
std::string peerSerial(const TestSocket& s) {
  X509* cert = SSL_get1_peer_certificate(s.tls());
  if (!cert) return "";
  std::string serial = TestCertificates::serialHex(cert);
  X509_free(cert);
  return serial;
}

class TlsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    client.reset(certs.clientContext());
  }

  // Starts the gateway with `pair` on a free loopback port and waits until
  // it accepts.
  void launch(const TestCertificates::Pair& pair, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-tls-cert", pair.cert, "-tls-key", pair.key};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(gateway.launch(args)) << gateway.problem;
    port = gateway.port;
    proc = gateway.proc.get();
  }

  // A connection through TLS, its handshake done.
  TestSocket tls() {
    auto s = TestSocket::connect(port);
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_TRUE(s->startTls(client.get()));
    return std::move(*s);
  }

  // A browser connection through TLS, its handshake answer read.
  TestSocket browser() {
    TestSocket s = tls();
    EXPECT_TRUE(s.send(upgradeRequest()));
    auto r = readResponse(s);
    EXPECT_TRUE(r && r->status == 101);
    return s;
  }

  std::optional<HttpResponse> get(std::string_view target) {
    TestSocket s = tls();
    if (!s.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    return readResponse(s);
  }

  // The value of a sample of /metrics, read over https.
  std::optional<uint64_t> metric(std::string_view series) {
    auto r = get("/metrics");
    if (!r || r->status != 200) return std::nullopt;
    std::string line = "\n" + std::string(series) + " ";
    size_t at = r->body.find(line);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(r->body.substr(at + line.size()));
  }

  TestCertificates certs;
  std::unique_ptr<SSL_CTX, ContextFree> client;
  WsGuest gateway;
  uint16_t port = 0;
  BridgeProcess* proc = nullptr;
};

// --- Start-up ----------------------------------------------------------------

TEST_F(TlsEndpoint, one_of_the_pair_alone_is_a_rejected_command_line) {
  auto pair = certs.issue();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-tls-cert", pair.cert}, "option -tls-key is missing: -tls-cert needs its private key\n"},
      {{"-tls-key", pair.key},
       "option -tls-cert is missing: -tls-key needs the certificate (chain) it belongs to\n"},
  };
  for (const Case& c : cases) {
    BridgeProcess p;
    ASSERT_TRUE(p.start(c.args));
    EXPECT_EQ(p.waitExit(), 2) << c.line;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.substr(0, p.err.find('\n') + 1), c.line);
  }
}

TEST_F(TlsEndpoint, unusable_pair_ends_the_start_with_one_line_before_the_banner) {
  auto good = certs.issue();
  auto other = certs.issue({.name = "other", .serial = 2});
  auto expired = certs.issue({.name = "expired", .serial = 3, .validFromDays = -9, .validToDays = -2});
  struct Case {
    std::string cert, key, reason;
  } cases[] = {
      {good.cert, other.key, "error: TLS key " + other.key + " does not match the certificate in " + good.cert},
      {expired.cert, expired.key, "error: TLS certificate " + expired.cert + ": expired on "},
      {good.cert, certs.path("none.key"), "error: TLS key " + certs.path("none.key") + ": No such file"},
  };
  for (const Case& c : cases) {
    BridgeProcess p;
    ASSERT_TRUE(p.start({"-port", "0", "-tls-cert", c.cert, "-tls-key", c.key}));
    EXPECT_EQ(p.waitExit(), 2) << c.reason;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind(c.reason, 0), 0u) << p.err;
    EXPECT_EQ(count(p.err, "\n"), 1u) << p.err;
  }
}

TEST_F(TlsEndpoint, banner_says_wss_and_names_the_certificate_in_use) {
  auto pair = certs.issue({.serial = 0x5eed});
  launch(pair);
  ASSERT_TRUE(proc->waitForOutput("(read again on SIGHUP and when replaced)\n"));
  const std::string banner = "[bridge] WQ-583 network bridge 20260511e\n"
                             "[bridge] listening on wss://127.0.0.1:" + std::to_string(port) + "\n"
                             "[bridge] set Bridge URL in the web app to this address\n";
  EXPECT_EQ(proc->out.substr(0, banner.size()), banner);
  EXPECT_NE(proc->out.find("[bridge] TLS certificate CN=localhost, serial 5EED, valid until "),
            std::string::npos) << proc->out;
  EXPECT_NE(proc->out.find(", from " + pair.cert + " (read again"), std::string::npos);
}

// --- https and wss -------------------------------------------------------------

TEST_F(TlsEndpoint, status_text_and_metrics_over_https_and_plain_http_refused_with_400) {
  launch(certs.issue(), {"-metrics"});
  auto status = get("/");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, statusText);

  // Plain HTTP on the TLS port gets a readable answer, not a silent close.
  auto plain = TestSocket::connect(port);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto refused = readResponse(*plain);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "this port speaks TLS: use https:// or wss://\n");
  EXPECT_TRUE(plain->waitClosed());
  EXPECT_TRUE(proc->waitForOutput(
      "[bridge] refused plain HTTP from 127.0.0.1: this port speaks TLS (use https:// or wss://)\n"));

  EXPECT_EQ(metric("netbridge_tls_handshakes_total{result=\"plain-http\"}"), 1u);
  // This scrape's own handshake is the third.
  EXPECT_EQ(metric("netbridge_tls_handshakes_total{result=\"completed\"}"), 3u);
}

TEST_F(TlsEndpoint, browser_through_tls_gets_its_dhcp_offer_and_ping_replies) {
  launch(certs.issue());
  TestSocket s = browser();
  auto offer = dhcpOffered(s);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, leaseIP);
  for (uint16_t seq = 1; seq <= 50; ++seq) ASSERT_TRUE(pingAnswered(s, seq)) << seq;
  EXPECT_TRUE(proc->waitForOutput("[bridge] browser connected\n"));

  // Frames in the same TLS record as the upgrade request are handled too.
  TestSocket eager = tls();
  Bytes marker{4, 2};
  std::string packet = upgradeRequest();
  Bytes ping = clientFrame(ws::opPing, marker);
  packet.append(ping.begin(), ping.end());
  ASSERT_TRUE(eager.send(packet));
  auto r = readResponse(eager);
  ASSERT_TRUE(r && r->status == 101);
  auto pong = readFrame(eager);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, ws::opPong);
  EXPECT_EQ(pong->payload, marker);
  // It replaced the first browser, which the gateway closed.
  EXPECT_TRUE(s.waitClosed());
}

TEST_F(TlsEndpoint, tls_12_and_13_accepted_older_versions_refused_alpn_http11_chosen) {
  launch(certs.issue(), {"-metrics"});
  static const unsigned char h2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char h2Only[] = {2, 'h', '2'};
  struct Case {
    std::string what;
    int version;  // the client's highest
    const unsigned char* alpn;
    unsigned alpnLen;
    bool accepted;
    std::string alpnChosen;
  } cases[] = {
      {"TLS 1.3 offering h2 and http/1.1", TLS1_3_VERSION, h2AndHttp11, sizeof h2AndHttp11, true, "http/1.1"},
      {"TLS 1.2 without ALPN", TLS1_2_VERSION, nullptr, 0, true, ""},
      {"TLS 1.3 offering only h2", TLS1_3_VERSION, h2Only, sizeof h2Only, true, ""},
      {"TLS 1.1", TLS1_1_VERSION, nullptr, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(s);
    bool done = s->startTls(client.get(), [&](SSL* ssl) {
      SSL_set_max_proto_version(ssl, c.version);
      SSL_set_min_proto_version(ssl, std::min(c.version, TLS1_1_VERSION));
      SSL_set_security_level(ssl, 0);  // the client would not offer TLS 1.1 otherwise
      if (c.alpn) SSL_set_alpn_protos(ssl, c.alpn, c.alpnLen);
    });
    EXPECT_EQ(done, c.accepted);
    if (!done) continue;
    EXPECT_EQ(SSL_version(s->tls()), c.version);
    const unsigned char* chosen = nullptr;
    unsigned chosenLen = 0;
    SSL_get0_alpn_selected(s->tls(), &chosen, &chosenLen);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosenLen), c.alpnChosen);
    ASSERT_TRUE(s->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = readResponse(*s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(proc->waitForOutput("[bridge] TLS handshake with 127.0.0.1 failed: the client offers "
                                  "neither TLS 1.2 nor 1.3 ("));
  EXPECT_EQ(metric("netbridge_tls_handshakes_total{result=\"protocol-version\"}"), 1u);
}

TEST_F(TlsEndpoint, certificate_the_client_does_not_trust_refused_and_said_why) {
  launch(certs.issue(), {"-metrics"});
  TestCertificates strangers;  // another CA, which the client trusts instead
  std::unique_ptr<SSL_CTX, ContextFree> wary(strangers.clientContext());
  auto s = TestSocket::connect(port);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->startTls(wary.get()));
  EXPECT_TRUE(proc->waitForOutput("[bridge] TLS handshake with 127.0.0.1 failed: the client refused "
                                  "the certificate ("))
      << proc->out;
  EXPECT_EQ(metric("netbridge_tls_handshakes_total{result=\"certificate-refused\"}"), 1u);
}

// --- A PROXY protocol header comes before the handshake ---------------------------

TEST_F(TlsEndpoint, proxy_header_read_before_the_handshake_names_the_client) {
  launch(certs.issue(), {"-trust-proxy", "127.0.0.1/32"});
  const std::string header = "PROXY TCP4 192.0.2.9 127.0.0.1 40000 443\r\n";
  auto s = TestSocket::connect(port);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send(header));
  ASSERT_TRUE(s->startTls(client.get()));
  ASSERT_TRUE(s->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = readResponse(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  auto plain = TestSocket::connect(port);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->send(header + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = readResponse(*plain);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(proc->waitForOutput("[bridge] refused plain HTTP from 192.0.2.9: this port speaks TLS"));
}

// --- Renewals -------------------------------------------------------------------

// The gateway reads the pair through links in a folder of their own, so
// that rewriting the files they point to changes nothing it watches: only
// SIGHUP can tell it.
struct LinkedPair {
  std::string cert, key;
  explicit LinkedPair(const TestCertificates& certs, const TestCertificates::Pair& target) {
    std::filesystem::create_directory(certs.path("live"));
    cert = certs.path("live/cert.pem");
    key = certs.path("live/key.pem");
    std::filesystem::create_symlink(target.cert, cert);
    std::filesystem::create_symlink(target.key, key);
  }
};

TEST_F(TlsEndpoint, sighup_gives_new_handshakes_the_new_certificate_while_open_browsers_keep_theirs) {
  auto first = certs.issue({.serial = 0x100});
  LinkedPair live(certs, first);
  launch({live.cert, live.key, first.serial}, {"-metrics"});
  TestSocket old = browser();
  ASSERT_TRUE(dhcpOffered(old));
  EXPECT_EQ(peerSerial(old), first.serial);

  auto renewed = certs.issue({.serial = 0x101});  // the same files, rewritten
  ASSERT_EQ(::kill(proc->pid(), SIGHUP), 0);
  ASSERT_TRUE(proc->waitForOutput("[bridge] TLS certificate reloaded: CN=localhost, serial " +
                                  renewed.serial + ", valid until "))
      << proc->out;

  TestSocket fresh = tls();
  EXPECT_EQ(peerSerial(fresh), renewed.serial);
  // The browser connected before goes on with its own session.
  for (uint16_t seq = 1; seq <= 20; ++seq) ASSERT_TRUE(pingAnswered(old, seq)) << seq;
  EXPECT_EQ(metric("netbridge_tls_certificate_reloads_total{result=\"loaded\"}"), 1u);
  EXPECT_EQ(count(proc->out, "browser disconnected"), 0u);
}

TEST_F(TlsEndpoint, pair_that_fails_to_load_on_sighup_is_logged_and_the_one_in_use_kept) {
  auto first = certs.issue({.serial = 0x200});
  LinkedPair live(certs, first);
  launch({live.cert, live.key, first.serial}, {"-metrics"});
  // A renewal that got only as far as the certificate.
  certs.issue({.name = "half", .serial = 0x201});
  std::filesystem::copy_file(certs.path("half.pem"), first.cert,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(proc->pid(), SIGHUP), 0);
  ASSERT_TRUE(proc->waitForOutput("[bridge] TLS certificate not reloaded, serial " + first.serial +
                                  " kept: TLS key " + live.key + " does not match the certificate in " +
                                  live.cert + "\n"))
      << proc->out;
  TestSocket s = tls();
  EXPECT_EQ(peerSerial(s), first.serial);
  EXPECT_EQ(metric("netbridge_tls_certificate_reloads_total{result=\"failed\"}"), 1u);
}

TEST_F(TlsEndpoint, certificate_renamed_into_place_takes_effect_without_a_signal) {
  auto first = certs.issue({.serial = 0x300});
  launch(first);
  ASSERT_TRUE(proc->waitForOutput("(read again on SIGHUP and when replaced)\n"));
  // Both files written beside and renamed over, as an ACME client does.
  auto renewed = certs.issue({.serial = 0x301});
  ASSERT_TRUE(proc->waitForOutput("[bridge] TLS certificate reloaded: CN=localhost, serial " +
                                  renewed.serial))
      << proc->out;
  TestSocket s = tls();
  EXPECT_EQ(peerSerial(s), renewed.serial);
  // Once: the pair's two renames in a row are read together.
  EXPECT_EQ(count(proc->out, "TLS certificate reloaded"), 1u) << proc->out;
}

// --- Unfinished handshakes --------------------------------------------------------

// Connections that open a handshake and never finish it, or say nothing at
// all, take no turn from anyone: a browser connects while they hang, and
// each is closed at the handshake's time limit.
TEST_F(TlsEndpoint, slowloris_of_unfinished_handshakes_leaves_a_browser_connecting_at_once) {
  constexpr int silent = 200, halfHello = 200;
  launch(certs.issue(), {"-metrics"});
  ASSERT_TRUE(get("/"));
  const size_t before = residentBytesOf(proc->pid());
  // A handshake record that announces 512 bytes and brings a few.
  const Bytes start{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  std::vector<TestSocket> slow;
  for (int i = 0; i < silent + halfHello; ++i) {
    auto s = TestSocket::connect(port);
    ASSERT_TRUE(s) << i;
    if (i >= silent) ASSERT_TRUE(s->send(start));
    slow.push_back(std::move(*s));
  }
  auto began = std::chrono::steady_clock::now();
  TestSocket b = browser();
  auto offer = dhcpOffered(b);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(pingAnswered(b, 1));
  double browserSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const size_t during = residentBytesOf(proc->pid());

  for (TestSocket& s : slow) EXPECT_TRUE(s.waitClosed(30s));
  EXPECT_EQ(metric("netbridge_tls_handshakes_total{result=\"timed-out\"}"), uint64_t(silent + halfHello));
  // One line said it; the flood's others were held back.
  EXPECT_TRUE(proc->waitForOutput("failed: not complete within 10 s"));
  proc->drainOutput();
  EXPECT_LT(count(proc->out, "failed: not complete within 10 s"), 10u) << proc->out;
  // The browser outlived them all.
  EXPECT_TRUE(pingAnswered(b, 2));
  const size_t after = residentBytesOf(proc->pid());
  // What an unfinished handshake holds is its socket, its session and a
  // record buffer: tens of KiB, never more.
  EXPECT_LT((during - std::min(during, before)) / size_t(silent + halfHello), size_t(64 * 1024));

  figure("tls_slowloris.unfinished_handshakes", silent + halfHello);
  figure("tls_slowloris.browser_connect_to_ping_reply", browserSeconds * 1000, "ms");
  figure("tls_slowloris.gateway_rss_before", inMiB(before), "MiB");
  figure("tls_slowloris.gateway_rss_during", inMiB(during), "MiB");
  figure("tls_slowloris.gateway_rss_after", inMiB(after), "MiB");
}

}  // namespace
}  // namespace nb::test
