// Several gateways behind HAProxy, keyed on the path, in the configuration
// the README shows: a guest's every browser connection, reloads included,
// reaches the gateway that holds its flows; the gateways see the browsers'
// own addresses through the PROXY protocol; the proxy's log shows no
// query (where a token would be); and when a gateway stops, its guests'
// next connections reach the other one at once, while health checks take
// the stopped one out. Two gateways and the proxy on loopback, 20 guests,
// each with a TCP connection to an echo server on 127.0.0.1. The reconnects
// also run with TLS ended at the proxy, the browsers on wss://.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

const char* haproxyBinary() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The README's configuration: the path hashed onto a ring of the servers,
// so a guest's name always picks the same gateway while it is up; health
// checks that take a stopped one out within a second; a failed connection
// tried again on another gateway; the PROXY protocol towards the gateways;
// a tunnel timeout for the WebSocket once upgraded; and a log line without
// the query. (The log goes to standard error here, the README's to syslog.)
// `tlsPem`: a file of the certificate chain and key, for TLS ended at the
// proxy; empty: plain.
std::string haproxyConfig(uint16_t front, const std::array<uint16_t, 2>& gateways,
                          const std::string& tlsPem) {
  std::string c =
      "global\n"
      "  maxconn 256\n"
      "  log stderr format raw local0 info\n"
      "defaults\n"
      "  mode http\n"
      "  log global\n"
      "  timeout connect 5s\n"
      "  timeout client 30s\n"
      "  timeout server 30s\n"
      "  timeout tunnel 1h\n"
      "  option redispatch\n"
      "  retries 2\n"
      "frontend browsers\n"
      "  bind 127.0.0.1:" +
      std::to_string(front) + (tlsPem.empty() ? "" : " ssl crt " + tlsPem) +
      "\n"
      "  log-format \"%ci:%cp [%tr] %ft %b/%s %ST %B %Tt %HM %HPO\"\n"
      "  default_backend gateways\n"
      "backend gateways\n"
      "  balance uri\n"
      "  hash-type consistent\n"
      "  option httpchk GET /\n"
      "  http-check expect status 200\n"
      "  default-server check inter 500ms fall 2 rise 2 send-proxy-v2\n";
  for (size_t i = 0; i < gateways.size(); ++i)
    c += "  server gw" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(gateways[i]) + "\n";
  return c;
}

constexpr int guestCount = 20;
constexpr uint16_t guestPort = 40000;
// Where the browsers connect from, and a stranger.
const char* const browserAddress = "127.0.0.2";
const char* const strangerAddress = "127.0.0.3";
// A query on every browser's URL, which the proxy's log must not show.
constexpr std::string_view query = "?visit=q-5ec7e7";

struct Visitor {
  std::string name;
  std::string cookie;  // the session cookie its gateway gave it
  TestSocket socket;
  std::unique_ptr<WsTcpFlow> flow;
  int home = -1;  // index of the gateway that logged its connection
};

class GatewaysBehindHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    haproxy = haproxyBinary();
    if (!haproxy) GTEST_SKIP() << "haproxy is not installed (apt-get install haproxy)";
  }
  void TearDown() override {
    if (!configPath.empty()) std::remove(configPath.c_str());
    if (tls) SSL_CTX_free(tls);
  }

  // From here on the proxy ends TLS, with a certificate of the test's own
  // CA, and the browsers connect through TLS.
  void endTlsAtTheProxy() {
    certificates = std::make_unique<TestCertificates>();
    auto pair = certificates->issue();
    proxyPem = certificates->path("haproxy.pem");
    std::ifstream cert(pair.cert), key(pair.key);
    std::ofstream(proxyPem) << cert.rdbuf() << key.rdbuf();
    tls = certificates->clientContext();
  }

  void startGateways() {
    for (size_t i = 0; i < gateways.size(); ++i) {
      gatewayPorts[i] = freeLoopbackPort();
      gateways[i] = std::make_unique<BridgeProcess>();
      ASSERT_TRUE(gateways[i]->start({"-port", std::to_string(gatewayPorts[i]), "-guests",
                                      std::to_string(guestCount), "-allow",
                                      "127.0.0.1/32:" + std::to_string(echo.port()),
                                      "-trust-proxy", "127.0.0.1/32"}));
      ASSERT_TRUE(gateways[i]->waitForOutput("guests, one per path\n")) << gateways[i]->err;
      ASSERT_TRUE(TestSocket::connect(gatewayPorts[i])) << "gateway " << i;
    }
  }

  void startProxy() {
    proxyPort = freeLoopbackPort();
    char path[] = "/tmp/netbridge-guest-sessions-haproxy-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    configPath = path;
    std::ofstream(configPath) << haproxyConfig(proxyPort, gatewayPorts, proxyPem);
    proxy = std::make_unique<BridgeProcess>();
    // -db: in the foreground, so that it ends with the test.
    ASSERT_TRUE(proxy->startProgram(haproxy, {"-db", "-f", configPath}));
    ASSERT_TRUE(TestSocket::connect(proxyPort)) << proxy->err;
  }

  // Reads the gateways' output as far as it has been written.
  void drainGateways() {
    for (auto& g : gateways)
      if (g) g->drainOutput();
  }

  // The gateway whose log shows `line`; -1 for none, 2 for both. A
  // gateway's log thread may write a line a moment after the event it
  // tells of has been answered, so each gateway's output is waited for in
  // turn, briefly, until one shows it or 10 s have passed.
  int gatewayLogging(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      drainGateways();
      int found = -1;
      for (size_t i = 0; i < gateways.size(); ++i) {
        if (gateways[i]->out.find(line) != std::string::npos) found = found < 0 ? int(i) : 2;
      }
      if (found >= 0 || std::chrono::steady_clock::now() > deadline) return found;
      for (auto& g : gateways) g->waitForOutput(line, std::chrono::milliseconds(10));
    }
  }

  // Every guest through the proxy with a TCP connection that has carried
  // data, and the gateway that holds it.
  std::vector<Visitor> visit() {
    std::vector<Visitor> v(guestCount);
    for (int i = 0; i < guestCount; ++i) {
      Visitor& g = v[size_t(i)];
      g.name = "guest-" + std::to_string(i);
      BrowserAttempt a =
          openBrowser(proxyPort, "/" + g.name + std::string(query), {}, browserAddress, tls);
      EXPECT_EQ(a.status, 101) << g.name << "\n" << proxy->err;
      g.socket = std::move(a.socket);
      g.cookie = a.cookie;
      auto offer = dhcpOffered(g.socket);
      EXPECT_TRUE(offer) << g.name;
      if (offer) EXPECT_EQ(*offer, leaseIP);
      g.flow = std::make_unique<WsTcpFlow>(guestPort, echo.port());
      EXPECT_TRUE(g.flow->open(g.socket)) << g.name;
      std::string ask = "first from " + g.name;
      EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask);
      // Its connection line was said before its DHCP offer was sent, but
      // the log's own thread may not have written it out yet.
      const std::string line = "[bridge] [" + g.name + "] browser connected\n";
      Deadline d = after(10s);
      while ((g.home = gatewayLogging(line)) < 0 && msLeft(d) > 0)
        gateways[0]->waitForOutput(line, 10ms);
      EXPECT_TRUE(g.home == 0 || g.home == 1) << g.name << " logged by " << g.home;
    }
    // The hash spreads the guests: both gateways serve some.
    size_t onFirst = size_t(std::count_if(v.begin(), v.end(), [](auto& g) { return g.home == 0; }));
    EXPECT_GT(onFirst, 0u);
    EXPECT_LT(onFirst, size_t(guestCount));
    return v;
  }

  // Every guest reconnects (see the tests below), and finds its flow on
  // the gateway it had.
  void everyGuestReconnectsToItsGateway() {
    std::vector<Visitor> v = visit();
    ASSERT_FALSE(HasFailure());

    // A stranger on a guest's name is refused by the gateway that holds it,
    // which names the stranger's own address: the PROXY header's.
    Visitor& first = v[0];
    EXPECT_EQ(openBrowser(proxyPort, "/" + first.name, {}, strangerAddress, tls).status, 409);
    ASSERT_TRUE(gateways[size_t(first.home)]->waitForOutput(
        "[bridge] refused browser from " + std::string(strangerAddress) + " for guest " + first.name))
        << gateways[size_t(first.home)]->out;

    // Every guest reconnects through the proxy, in the reverse order, so
    // that a proxy that merely takes turns sends some elsewhere; each old
    // connection is closed by the gateway its replacement reached.
    std::vector<TestSocket> fresh(guestCount);
    for (int i = guestCount - 1; i >= 0; --i) {
      Visitor& g = v[size_t(i)];
      BrowserAttempt a =
          openBrowser(proxyPort, "/" + g.name + std::string(query), g.cookie, browserAddress, tls);
      ASSERT_EQ(a.status, 101) << g.name;
      fresh[size_t(i)] = std::move(a.socket);
    }
    for (int i = 0; i < guestCount; ++i) {
      Visitor& g = v[size_t(i)];
      EXPECT_TRUE(g.socket.waitClosed()) << g.name;
      g.socket = std::move(fresh[size_t(i)]);
      std::string ask = "after the reconnect, " + g.name;
      EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask) << g.name;
    }
    drainGateways();
    for (auto& g : v) {
      std::string prefix = "[bridge] [" + g.name + "] ";
      const std::string& home = gateways[size_t(g.home)]->out;
      const std::string& other = gateways[size_t(1 - g.home)]->out;
      EXPECT_EQ(count(home, prefix + "browser connected\n"), 2u) << g.name;
      EXPECT_EQ(count(home, prefix + "TCP 10.0.0.1:40000 -> 127.0.0.1:"), 1u) << g.name;
      EXPECT_EQ(count(other, prefix), 0u) << g.name;
    }
    // The first connections have ended: the proxy has logged them, each by
    // its path alone.
    ASSERT_TRUE(proxy->waitForError(" GET /" + v.back().name + "\n")) << proxy->err;
    EXPECT_EQ(proxy->err.find(query.substr(1)), std::string::npos) << proxy->err;
    EXPECT_NE(proxy->err.find(std::string(browserAddress) + ":"), std::string::npos) << proxy->err;
  }

  EchoServerThread echo;
  std::unique_ptr<TestCertificates> certificates;
  std::string proxyPem;  // with TLS ended at the proxy
  SSL_CTX* tls = nullptr;
  const char* haproxy = nullptr;
  std::array<std::unique_ptr<BridgeProcess>, 2> gateways;
  std::array<uint16_t, 2> gatewayPorts{};
  std::unique_ptr<BridgeProcess> proxy;
  uint16_t proxyPort = 0;
  std::string configPath;
};

TEST_F(GatewaysBehindHaproxy, each_guests_reconnect_reaches_its_gateway_and_keeps_its_flow) {
  startGateways();
  startProxy();
  everyGuestReconnectsToItsGateway();
}

TEST_F(GatewaysBehindHaproxy, through_tls_ended_at_the_proxy_each_guests_reconnect_reaches_its_gateway) {
  endTlsAtTheProxy();
  startGateways();
  startProxy();
  everyGuestReconnectsToItsGateway();
}

TEST_F(GatewaysBehindHaproxy, a_stopped_gateways_guests_reconnect_to_the_other_at_once) {
  startGateways();
  startProxy();
  std::vector<Visitor> v = visit();
  ASSERT_FALSE(HasFailure());

  const int stopped = v[0].home, survivor = 1 - stopped;
  ASSERT_EQ(::kill(gateways[size_t(stopped)]->pid(), SIGTERM), 0);
  gateways[size_t(stopped)]->waitExit();  // it dies of the signal: no status
  ASSERT_FALSE(TestSocket::connect(gatewayPorts[size_t(stopped)], 0ms)) << "still listening";
  // Its guests' connections end with it; each comes back through the proxy
  // at once and finds a guest on the other gateway, where its flows start
  // afresh (the session cookie of the stopped one means nothing there).
  for (Visitor& g : v) {
    if (g.home != stopped) continue;
    EXPECT_TRUE(g.socket.waitClosed()) << g.name;
    BrowserAttempt a = openBrowser(proxyPort, "/" + g.name, g.cookie, browserAddress);
    ASSERT_EQ(a.status, 101) << g.name << "\n" << proxy->err;
    EXPECT_NE(a.cookie, "") << g.name;
    g.socket = std::move(a.socket);
    auto offer = dhcpOffered(g.socket);
    ASSERT_TRUE(offer) << g.name;
    g.flow = std::make_unique<WsTcpFlow>(guestPort + 1, echo.port());
    ASSERT_TRUE(g.flow->open(g.socket)) << g.name;
    std::string ask = "on the other gateway, " + g.name;
    EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask) << g.name;
    EXPECT_TRUE(gateways[size_t(survivor)]->waitForOutput("[bridge] [" + g.name +
                                                          "] browser connected\n"))
        << g.name;
  }
  // The health checks take the stopped gateway out, so that no connection
  // waits on it any more.
  EXPECT_TRUE(proxy->waitForError("Server gateways/gw" + std::to_string(stopped + 1) + " is DOWN"))
      << proxy->err;
  // The survivor's own guests never noticed.
  for (Visitor& g : v) {
    if (g.home != survivor) continue;
    std::string ask = "still here, " + g.name;
    EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask) << g.name;
  }
}

}  // namespace
}  // namespace nb::test
