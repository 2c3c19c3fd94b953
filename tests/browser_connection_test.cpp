// The browser connection in process, over a real loopback socket: the
// bounded outgoing queue, back-pressure towards producers, and endings
// while writes are in flight.
#include <gtest/gtest.h>

#include "guests/guests.hpp"
#include "link/http_server.hpp"
#include "support/guest_rig.hpp"
#include "support/refusing_host_network.hpp"
#include "support/run_until.hpp"
#include "support/ws_client.hpp"

namespace nb::test {
namespace {

class BrowserConnectionTest : public ::testing::Test, public GatewayRig<RefusingHostNetwork> {
 protected:
  void SetUp() override {
    ASSERT_EQ(server.listen("127.0.0.1:0"), "");
    ASSERT_NE(server.port(), 0);
  }

  // Reads whatever the gateway has written so far, without waiting.
  void poll(TestSocket& s) {
    while (s.readSome(after(0ms))) {
    }
  }

  // Connects a browser and runs the loop until it is the bridge's link.
  TestSocket browser() {
    auto s = TestSocket::connect(server.port());
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_TRUE(s->send(upgradeRequest()));
    GuestLink* before = br.link();
    EXPECT_TRUE(runUntil(io, [&] { return br.link() && br.link() != before; }));
    EXPECT_TRUE(runUntil(io, [&] {
      poll(*s);
      return s->received.find("\r\n\r\n") != std::string::npos;
    }));
    s->take(s->received.find("\r\n\r\n") + 4);
    return std::move(*s);
  }

  // A frame whose payload says which one it is.
  static Bytes numbered(uint32_t n, size_t size = 1500) {
    Bytes f(size, uint8_t(n));
    put32(f.data(), n);
    return f;
  }

  // Reads frames until `want` have arrived; each must be the next number.
  void expectNumberedFrames(TestSocket& s, uint32_t want) {
    uint32_t next = 0;
    ASSERT_TRUE(runUntil(io, [&] {
      poll(s);
      while (auto f = readFrame(s, 0ms)) {
        EXPECT_EQ(f->opcode, ws::opBinary);
        EXPECT_EQ(f->payload, numbered(next)) << "frame " << next;
        if (f->payload != numbered(next)) return true;
        ++next;
      }
      return next == want;
    }));
    EXPECT_EQ(next, want);
  }

  Guests guests{io, clock, net, resolver, log, 1, {}};
  Guest& br = *guests.find("default");
  Endpoint endpoint{guests, {}};
  std::string fatal;
  HttpServer server{io, endpoint, [this](const std::string& e) { fatal = e; }};
};

TEST_F(BrowserConnectionTest, producers_pause_while_congested_and_resume_once_read) {
  TestSocket s = browser();
  uint32_t sent = 0;
  while (!br.linkCongested()) {
    br.sendEthernet(numbered(sent++));
    ASSERT_LT(sent, 10'000u);
  }
  // About a megabyte is queued before the link says stop.
  EXPECT_GE(sent * 1504u, 1024u * 1024u);
  bool resumed = false;
  br.whenLinkReady([&] { resumed = true; });
  EXPECT_FALSE(resumed);

  expectNumberedFrames(s, sent);
  EXPECT_TRUE(runUntil(io, [&] { return resumed; }));
  EXPECT_FALSE(br.linkCongested());
  EXPECT_EQ(br.drops[Drop::LinkQueueFull], 0u);
}

TEST_F(BrowserConnectionTest, frames_beyond_the_hard_limit_dropped_and_counted) {
  TestSocket s = browser();
  // Nothing is written while the loop does not run: the queue only grows.
  uint32_t accepted = 0;
  while (br.drops[Drop::LinkQueueFull] == 0) {
    br.sendEthernet(numbered(accepted++));
    ASSERT_LT(accepted, 20'000u);
  }
  --accepted;  // the last one was refused
  EXPECT_LE(accepted * 1504u, 16u * 1024 * 1024);
  EXPECT_GT(accepted * 1504u, 16u * 1024 * 1024 - 2 * 1504u);  // the handshake is queued too
  br.sendEthernet(numbered(99'999));
  EXPECT_EQ(br.drops[Drop::LinkQueueFull], 2u);

  // What was queued arrives whole and in order, nothing of what was not.
  expectNumberedFrames(s, accepted);
  poll(s);
  EXPECT_EQ(s.received, "");
}

TEST_F(BrowserConnectionTest, replaced_while_writing_ends_cleanly) {
  TestSocket first = browser();
  for (uint32_t i = 0; i < 600; ++i) br.sendEthernet(numbered(i));
  // Let the writer start on the backlog, which the first browser never reads.
  io.poll();
  TestSocket second = browser();
  EXPECT_TRUE(runUntil(io, [&] {
    return std::count(log.lines.begin(), log.lines.end(), "browser disconnected") == 1;
  }));
  EXPECT_TRUE(first.waitClosed());

  // Frames go to the second browser only.
  br.sendEthernet(numbered(0, 60));
  ASSERT_TRUE(runUntil(io, [&] {
    poll(second);
    return !second.received.empty();
  }));
  auto f = readFrame(second, 1s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, numbered(0, 60));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"browser connected", "browser connected",
                                                  "browser disconnected"}));
}

TEST_F(BrowserConnectionTest, browser_going_away_detaches_the_link) {
  {
    TestSocket s = browser();
    br.sendEthernet(numbered(1));
  }  // closed by the browser
  ASSERT_TRUE(runUntil(io, [&] { return br.link() == nullptr; }));
  EXPECT_EQ(log.lines.back(), "browser disconnected");
  // With no browser nothing is built, sent or counted.
  br.sendEthernet(numbered(2));
  EXPECT_EQ(br.drops.total(), 0u);
  EXPECT_EQ(fatal, "");
}

}  // namespace
}  // namespace nb::test
