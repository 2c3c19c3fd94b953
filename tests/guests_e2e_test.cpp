// The real gateway binary serving several guests (-guests 4) over loopback:
// each path its own guest with its own address, flows and log lines, a
// reload that keeps the guest's flows, and the refusals of a full gateway,
// of a path that names no guest and of a browser on another's guest.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GuestsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  }

  // Starts the gateway with four guests on a free loopback port. The
  // default deny list of a shared gateway holds 127.0.0.0/8: only the echo
  // server's port is let through.
  void launch() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      ASSERT_TRUE(proc->start({"-port", std::to_string(port), "-guests", "4", "-allow",
                               "127.0.0.1/32:" + std::to_string(echo.port())}));
      ASSERT_TRUE(proc->waitForOutput("[bridge] serving up to 4 guests, one per path\n"));
      if (TestSocket::connect(port)) return;
      proc->waitExit();
      ASSERT_NE(proc->err.find("in use"), std::string::npos) << proc->err;
    }
    FAIL() << "no free port";
  }

  // A browser that drives the guest on `path`, with the cookie it holds
  // for it; the cookie it is given is kept in `cookies`.
  TestSocket browser(std::string_view path, std::string_view cookie = {}) {
    BrowserAttempt a = openBrowser(port, path, cookie);
    EXPECT_EQ(a.status, 101) << path;
    if (!a.cookie.empty()) cookies[std::string(path)] = a.cookie;
    return std::move(a.socket);
  }

  EchoServerThread echo;
  uint16_t port = 0;
  std::unique_ptr<BridgeProcess> proc;
  std::map<std::string, std::string> cookies;  // by path
};

// Every guest uses the same guest port to the same server: the flows clash
// in everything but the guest they belong to.
constexpr uint16_t guestPort = 40000;

struct Visitor {
  std::string path;
  std::string name;  // as the log shows it
  TestSocket socket;
  std::unique_ptr<WsTcpFlow> flow;
};

TEST_F(GuestsEndToEnd, four_paths_four_networks_each_at_10_0_0_1_and_a_reload_keeps_its_flow) {
  launch();
  std::vector<Visitor> v;
  for (auto [path, name] : {std::pair{"/", "default"}, {"/alice", "alice"},
                            {"/b.o_b-2", "b.o_b-2"}, {"/CAROL?x=1", "CAROL"}})
    v.push_back({path, name, browser(path), nullptr});

  for (auto& g : v) {
    auto offer = dhcpOffered(g.socket);
    ASSERT_TRUE(offer) << g.name;
    EXPECT_EQ(*offer, leaseIP) << g.name;
  }
  for (auto& g : v) {
    g.flow = std::make_unique<WsTcpFlow>(guestPort, echo.port());
    ASSERT_TRUE(g.flow->open(g.socket)) << g.name;
  }
  // Each echo comes back to the guest that asked, and only to it.
  for (auto& g : v) {
    std::string ask = "hello from " + g.name;
    EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask);
  }

  const std::string flowLine = "TCP 10.0.0.1:40000 -> 127.0.0.1:" + std::to_string(echo.port());
  for (auto& g : v) {
    std::string prefix = "[bridge] [" + g.name + "] ";
    // A guest's lines come in order: once its flow's is read, all are.
    ASSERT_TRUE(proc->waitForOutput(prefix + flowLine)) << proc->out;
    EXPECT_EQ(count(proc->out, prefix + "browser connected\n"), 1u) << proc->out;
    EXPECT_EQ(count(proc->out, prefix + "DHCP OFFER 10.0.0.1 "), 1u) << proc->out;
    EXPECT_EQ(count(proc->out, prefix + flowLine), 1u) << proc->out;
  }
  // No guest's line goes out without its name.
  EXPECT_EQ(count(proc->out, "[bridge] DHCP"), 0u) << proc->out;
  EXPECT_EQ(count(proc->out, "[bridge] browser"), 0u) << proc->out;

  // A reload of alice's page: the new browser, with the cookie the first
  // was given, replaces the old one and takes over the connection where it
  // was.
  TestSocket reloaded = browser("/alice", cookies["/alice"]);
  EXPECT_TRUE(v[1].socket.waitClosed());
  ASSERT_TRUE(proc->waitForOutput("[bridge] [alice] browser disconnected\n"));
  v[1].socket = std::move(reloaded);
  for (int round = 0; round < 3; ++round) {
    for (auto& g : v) {
      std::string ask = g.name + " again, round " + std::to_string(round);
      EXPECT_EQ(g.flow->exchange(g.socket, ask, ask.size()), ask) << g.name;
    }
  }
  EXPECT_EQ(count(proc->out, "browser disconnected"), 1u) << proc->out;
  EXPECT_EQ(count(proc->out, "[bridge] [alice] browser connected\n"), 2u) << proc->out;
  EXPECT_EQ(count(proc->out, flowLine), 4u) << "the reload opened no new flow\n" << proc->out;
}

TEST_F(GuestsEndToEnd, fifth_name_gets_503_a_path_that_names_no_guest_404) {
  launch();
  std::vector<TestSocket> held;
  for (std::string path : {"/g1", "/g2", "/g3", "/g4"}) held.push_back(browser(path));

  BrowserAttempt fifth = openBrowser(port, "/g5");
  EXPECT_EQ(fifth.status, 503);
  EXPECT_TRUE(proc->waitForOutput("[bridge] refused guest g5: all 4 guests are in use\n"))
      << proc->out;

  struct Case {
    std::string path;
    std::string logged;
  } cases[] = {
      {"/x/y", "/x/y"},
      {"/" + std::string(65, 'a'), "/" + std::string(65, 'a')},
      {"/na%20me?token=secret", "/na%20me"},
      {"//", "//"},
  };
  for (const auto& c : cases) {
    BrowserAttempt a = openBrowser(port, c.path);
    EXPECT_EQ(a.status, 404) << c.path;
    EXPECT_TRUE(proc->waitForOutput("[bridge] refused browser on path " + c.logged +
                                    ": not a guest name\n"))
        << proc->out;
  }
  EXPECT_EQ(proc->out.find("secret"), std::string::npos);

  // A guest that exists is still admitted to its own browser when the
  // gateway is full, and the refused ones left it working.
  TestSocket again = browser("/g2", cookies["/g2"]);
  EXPECT_TRUE(held[1].waitClosed());
  ASSERT_TRUE(proc->waitForOutput("[bridge] [g2] browser disconnected\n"));
  auto offer = dhcpOffered(again);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, leaseIP);
  EXPECT_EQ(count(proc->out, "browser connected"), 5u) << proc->out;
}

TEST_F(GuestsEndToEnd, a_stranger_on_a_live_name_gets_409_and_the_flow_stays_its_owners) {
  launch();
  TestSocket alice = browser("/alice");
  ASSERT_TRUE(dhcpOffered(alice));
  WsTcpFlow flow(guestPort, echo.port());
  ASSERT_TRUE(flow.open(alice));

  // A second browser on the name, without alice's cookie or with a forged
  // one, is refused before it can send a frame.
  for (std::string cookie : {std::string(), "netbridge-guest-alice=" + std::string(64, 'f')}) {
    BrowserAttempt stranger = openBrowser(port, "/alice", cookie);
    EXPECT_EQ(stranger.status, 409) << cookie;
    EXPECT_EQ(stranger.cookie, "");
  }
  ASSERT_TRUE(proc->waitForOutput("[bridge] refused browser from 127.0.0.1 for guest alice: "
                                  "another browser drives it"))
      << proc->out;
  EXPECT_EQ(flow.exchange(alice, "still mine", 10), "still mine");
  EXPECT_EQ(count(proc->out, "browser disconnected"), 0u) << proc->out;
  // The cookie holds no more than its name and 32 random bytes, and the
  // log shows neither it nor the secret.
  const std::string& cookie = cookies["/alice"];
  EXPECT_EQ(cookie.size(), std::string("netbridge-guest-alice=").size() + 64) << cookie;
  proc->drainOutput();
  EXPECT_EQ(proc->out.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
}

}  // namespace
}  // namespace nb::test
