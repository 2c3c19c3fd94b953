// Several gateways behind HAProxy, keyed on the path: a guest's every
// browser connection, reloads included, reaches the gateway that holds its
// flows. Two gateways and the proxy on loopback, 20 guests, each with a TCP
// connection to an echo server on 127.0.0.1 that must still answer after
// the guest's reconnect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/ws_guest_flows.hpp"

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

// The configuration the README shows: the whole path hashed onto a ring of
// the servers, so a guest's name always picks the same gateway, and a
// tunnel timeout for the WebSocket once upgraded.
std::string haproxyConfig(uint16_t front, const std::array<uint16_t, 2>& gateways) {
  std::string c =
      "global\n"
      "  maxconn 256\n"
      "defaults\n"
      "  mode http\n"
      "  timeout connect 5s\n"
      "  timeout client 30s\n"
      "  timeout server 30s\n"
      "  timeout tunnel 1h\n"
      "frontend browsers\n"
      "  bind 127.0.0.1:" +
      std::to_string(front) +
      "\n"
      "  default_backend gateways\n"
      "backend gateways\n"
      "  balance uri\n"
      "  hash-type consistent\n";
  for (size_t i = 0; i < gateways.size(); ++i)
    c += "  server gw" + std::to_string(i + 1) + " 127.0.0.1:" + std::to_string(gateways[i]) + "\n";
  return c;
}

constexpr int guestCount = 20;
constexpr uint16_t guestPort = 40000;

struct Visitor {
  std::string name;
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
  }

  void startGateways() {
    for (size_t i = 0; i < gateways.size(); ++i) {
      gatewayPorts[i] = freeLoopbackPort();
      gateways[i] = std::make_unique<BridgeProcess>();
      ASSERT_TRUE(gateways[i]->start({"-port", std::to_string(gatewayPorts[i]), "-guests",
                                      std::to_string(guestCount), "-allow",
                                      "127.0.0.1/32:" + std::to_string(echo.port())}));
      ASSERT_TRUE(gateways[i]->waitForOutput("guests, one per path\n")) << gateways[i]->err;
      ASSERT_TRUE(TestSocket::connect(gatewayPorts[i])) << "gateway " << i;
    }
  }

  void startProxy() {
    proxyPort = freeLoopbackPort();
    char path[] = "/tmp/netbridge-haproxy-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    configPath = path;
    std::ofstream(configPath) << haproxyConfig(proxyPort, gatewayPorts);
    proxy = std::make_unique<BridgeProcess>();
    // -db: in the foreground, so that it ends with the test.
    ASSERT_TRUE(proxy->startProgram(haproxy, {"-db", "-f", configPath}));
    ASSERT_TRUE(TestSocket::connect(proxyPort)) << proxy->err;
  }

  // Reads the gateways' output as far as it has been written.
  void drainGateways() {
    for (auto& g : gateways) g->drainOutput();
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

  EchoServerThread echo;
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

  std::vector<Visitor> v(guestCount);
  for (int i = 0; i < guestCount; ++i) {
    Visitor& g = v[size_t(i)];
    g.name = "guest-" + std::to_string(i);
    BrowserAttempt a = openBrowser(proxyPort, "/" + g.name);
    ASSERT_EQ(a.status, 101) << g.name << "\n" << proxy->err;
    g.socket = std::move(a.socket);
    auto offer = dhcpOffered(g.socket);
    ASSERT_TRUE(offer) << g.name;
    EXPECT_EQ(*offer, leaseIP);
    g.flow = std::make_unique<WsTcpFlow>(guestPort, echo.port());
    ASSERT_TRUE(g.flow->open(g.socket)) << g.name;
    std::string ask = "first from " + g.name;
    ASSERT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask);
    // Its connection line was written before its DHCP offer was sent.
    g.home = gatewayLogging("[bridge] [" + g.name + "] browser connected\n");
    ASSERT_TRUE(g.home == 0 || g.home == 1) << g.name << " logged by " << g.home;
  }
  // The hash spreads the guests: both gateways serve some.
  size_t onFirst = size_t(std::count_if(v.begin(), v.end(), [](auto& g) { return g.home == 0; }));
  EXPECT_GT(onFirst, 0u);
  EXPECT_LT(onFirst, size_t(guestCount));

  // Every guest reconnects through the proxy, in the reverse order, so
  // that a proxy that merely takes turns sends some elsewhere; each old
  // connection is closed by the gateway its replacement reached.
  std::vector<TestSocket> fresh(guestCount);
  for (int i = guestCount - 1; i >= 0; --i) {
    BrowserAttempt a = openBrowser(proxyPort, "/" + v[size_t(i)].name);
    ASSERT_EQ(a.status, 101) << v[size_t(i)].name;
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
}

}  // namespace
}  // namespace nb::test
