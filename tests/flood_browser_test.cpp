// 1,000 browser connections against the real gateway binary on loopback,
// each replacing the one before (half of them after the old one has gone
// away), while a guest TCP connection and a UDP flow keep running through
// it to servers of this test. The flows outlive every browser: each new
// browser carries the next round of both, and at the end every byte has
// arrived once, in order. The gateway's memory stays flat, and every
// connect and disconnect is either a log line or counted as held back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/bridge_process.hpp"
#include "support/figures.hpp"
#include "support/flood_bridge.hpp"
#include "support/memory_usage.hpp"
#include "support/metrics_sample.hpp"
#include "support/ws_client.hpp"

namespace nb::test {
namespace {

constexpr int cycles = 1000;
constexpr int downloadEvery = 50;  // cycles between pieces of host data
const IPv4 loopback{127, 0, 0, 1};
constexpr uint16_t tcpGuestPort = 40000;
constexpr uint16_t udpGuestPort = 41000;

// A loopback socket of this test bound to an ephemeral port.
int boundSocket(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool readable(int fd, Deadline d) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, msLeft(d)) == 1;
}

// One browser: a WebSocket connection carrying the guest's frames.
class Browser {
 public:
  static std::optional<Browser> open(uint16_t port) {
    auto s = TestSocket::connect(port);
    if (!s || !s->send(upgradeRequest())) return std::nullopt;
    auto r = readResponse(*s);
    if (!r || r->status != 101) return std::nullopt;
    return Browser(std::move(*s));
  }
  bool send(ByteSpan frame) { return socket.send(clientFrame(ws::opBinary, frame)); }
  // The next frame the gateway sent to the guest.
  std::optional<Bytes> next(Deadline d) {
    for (int i = 0; i < 100000 && msLeft(d) > 0; ++i) {
      auto f = readFrame(socket, std::chrono::milliseconds(msLeft(d)));
      if (!f) return std::nullopt;
      if (f->opcode == ws::opBinary) return f->payload;
    }
    return std::nullopt;
  }

  TestSocket socket;

 private:
  explicit Browser(TestSocket s) : socket(std::move(s)) {}
};

class BrowserCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    tcpListener = boundSocket(SOCK_STREAM, tcpPort);
    udpServer = boundSocket(SOCK_DGRAM, udpPort);
    ASSERT_GE(tcpListener, 0);
    ASSERT_GE(udpServer, 0);
    ASSERT_EQ(::listen(tcpListener, 4), 0);
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      ASSERT_TRUE(proc->start({"-port", std::to_string(port), "-metrics"}));
      ASSERT_TRUE(proc->waitForOutput("set Bridge URL in the web app to this address\n"));
      browser = Browser::open(port);
      started = browser.has_value();
    }
    ASSERT_TRUE(started);
  }
  void TearDown() override {
    if (hostConn >= 0) ::close(hostConn);
    if (tcpListener >= 0) ::close(tcpListener);
    if (udpServer >= 0) ::close(udpServer);
  }

  void guestSend(ByteSpan frame) { ASSERT_TRUE(browser->send(frame)); }

  // Waits for a frame to the guest that `match` accepts; others are seen
  // by `match` too and passed over.
  template <class Match>
  bool awaitFrame(Match match, std::chrono::milliseconds within = 5s) {
    Deadline d = after(within);
    while (auto f = browser->next(d)) {
      if (match(*f)) return true;
    }
    return false;
  }

  // Follows the gateway's side of the TCP connection: in-order data is
  // taken, and gatewayNext moves past it.
  bool takeTcp(const Bytes& frame) {
    auto s = readTcpFrame(frame);
    if (!s || s->dstPort != tcpGuestPort) return false;
    if (s->seq == gatewayNext && !s->data.empty()) {
      downloaded.append(s->data.begin(), s->data.end());
      gatewayNext += uint32_t(s->data.size());
      return true;
    }
    return false;
  }

  void TcpSegment(uint8_t flags, ByteSpan data = {}) {
    guestSend(guestTCP(leaseIP, tcpGuestPort, loopback, tcpPort, guestNext, gatewayNext, flags, data));
    guestNext += uint32_t(data.size());
  }

  // Reads what the host side of the TCP connection has received.
  bool hostReceives(size_t total, Deadline d) {
    while (uploaded.size() < total) {
      if (!readable(hostConn, d)) return false;
      char buf[4096];
      ssize_t n = ::recv(hostConn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      uploaded.append(buf, size_t(n));
    }
    return true;
  }

  std::unique_ptr<BridgeProcess> proc;
  uint16_t port = 0;
  bool started = false;
  std::optional<Browser> browser;
  int tcpListener = -1, udpServer = -1, hostConn = -1;
  uint16_t tcpPort = 0, udpPort = 0;
  uint32_t guestNext = 1001;
  uint32_t gatewayNext = 0;
  std::string uploaded, downloaded;
};

TEST_F(BrowserCycles, thousand_browser_replacements_while_flows_run) {
  // The TCP connection through the gateway to the test's host.
  guestSend(guestTCP(leaseIP, tcpGuestPort, loopback, tcpPort, 1000, 0, tcpflag::SYN));
  ASSERT_TRUE(awaitFrame([&](const Bytes& f) {
    auto s = readTcpFrame(f);
    if (!s || s->flags != (tcpflag::SYN | tcpflag::ACK)) return false;
    gatewayNext = s->seq + 1;
    return true;
  }));
  ASSERT_TRUE(readable(tcpListener, after(5s)));
  hostConn = ::accept4(tcpListener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(hostConn, 0);
  TcpSegment(tcpflag::ACK);

  size_t rssEarly = 0;
  std::string expectUploaded, expectDownloaded;
  int replaced = 0, reconnected = 0, udpEchoes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // A new browser: half the time the old one is still there and is
    // replaced (the gateway closes it), half the time it went away first.
    if (i % 2 == 0) {
      auto next = Browser::open(port);
      ASSERT_TRUE(next);
      ASSERT_TRUE(browser->socket.waitClosed(5s)) << "the replaced browser was not closed";
      browser = std::move(next);
      ++replaced;
    } else {
      browser.reset();
      browser = Browser::open(port);
      ASSERT_TRUE(browser);
      ++reconnected;
    }

    // The UDP flow: a datagram out, its echo back to the new browser.
    std::string text = "cycle " + std::to_string(i) + "\n";
    guestSend(guestUDP(leaseIP, udpGuestPort, loopback, udpPort, bytesOf(text)));
    ASSERT_TRUE(readable(udpServer, after(5s)));
    char buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(udpServer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), text);
    ::sendto(udpServer, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    ASSERT_TRUE(awaitFrame([&](const Bytes& f) {
      takeTcp(f);
      auto u = readUdpFrame(f);
      return u && u->dstPort == udpGuestPort && u->data == bytesOf(text);
    }));
    ++udpEchoes;

    // The TCP connection: the next piece of the upload.
    TcpSegment(tcpflag::PSH | tcpflag::ACK, bytesOf(text));
    expectUploaded += text;
    ASSERT_TRUE(hostReceives(expectUploaded.size(), after(5s)));

    // Now and then the host answers; the new browser carries it.
    if (i % downloadEvery == 0) {
      std::string down = "down " + std::to_string(i) + "\n";
      ASSERT_EQ(::send(hostConn, down.data(), down.size(), MSG_NOSIGNAL), ssize_t(down.size()));
      expectDownloaded += down;
      ASSERT_TRUE(awaitFrame([&](const Bytes& f) {
        takeTcp(f);
        return downloaded.size() == expectDownloaded.size();
      }));
      TcpSegment(tcpflag::ACK);
    }
    proc->drainOutput();
    if (i == 99) rssEarly = residentBytesOf(proc->pid());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t rssLate = residentBytesOf(proc->pid());

  EXPECT_EQ(uploaded, expectUploaded);
  EXPECT_EQ(downloaded, expectDownloaded);
  // The gateway holds nothing per browser that has gone.
  EXPECT_TRUE(memoryCameBack(rssEarly, rssLate, 2 * MiB));
  // Thousands of browsers a second are a flood: beyond the limiter's share
  // of each second, lines are held back and counted, never lost unsaid.
  auto count = [&](std::string_view what) {
    size_t c = 0;
    for (size_t at = proc->out.find(what); at != std::string::npos; at = proc->out.find(what, at + 1)) ++c;
    return c;
  };
  struct Kind {
    std::string_view line, name;
    uint64_t events;
  } kinds[] = {{"browser connected", "browser-connected", uint64_t(cycles + 1)},
               {"browser disconnected", "browser-disconnected", uint64_t(cycles)}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string(k.name));
    std::string kind = "{kind=\"" + std::string(k.name) + "\"}";
    Deadline d = after(5s);
    std::optional<uint64_t> events, heldBack;
    for (int i = 0; i < 1000 && msLeft(d) > 0; ++i) {
      events = metricsSample(port, "netbridge_log_events_total" + kind);
      if (events == k.events) break;
    }
    EXPECT_EQ(events, k.events);
    heldBack = metricsSample(port, "netbridge_log_lines_held_back_total" + kind);
    ASSERT_TRUE(heldBack);
    while (count(k.line) < k.events - *heldBack && msLeft(d) > 0)
      proc->waitForOutput("\x01", std::chrono::milliseconds(std::min(msLeft(d), 50)));
    EXPECT_EQ(count(k.line), k.events - *heldBack);
  }

  figure("browser_cycles.cycles", cycles);
  figure("browser_cycles.replaced_while_open", replaced);
  figure("browser_cycles.reconnected_after_close", reconnected);
  figure("browser_cycles.udp_echoes", udpEchoes);
  figure("browser_cycles.tcp_bytes_up", double(uploaded.size()));
  figure("browser_cycles.tcp_bytes_down", double(downloaded.size()));
  figure("browser_cycles.seconds", seconds, "s");
  figure("browser_cycles.gateway_rss_after_100", inMiB(rssEarly), "MiB");
  figure("browser_cycles.gateway_rss_after_1000", inMiB(rssLate), "MiB");
  figure("browser_cycles.gateway_peak_rss", inMiB(peakResidentBytesOf(proc->pid())), "MiB");
}

// A browser that stops reading while a host floods the guest with UDP:
// the gateway's outgoing queue reaches its high-water mark, the flow's
// reader pauses and the host's kernel drops the rest, so the gateway's
// memory stays near its queue bound. Once the browser reads again the
// backlog drains and the flow carries new traffic.
TEST_F(BrowserCycles, browser_that_stops_reading_holds_the_gateway_to_its_queue_bound) {
  constexpr int datagrams = 50'000;
  constexpr size_t datagramLen = 1400;
  guestSend(guestUDP(leaseIP, udpGuestPort, loopback, udpPort, bytesOf("open")));
  ASSERT_TRUE(readable(udpServer, after(5s)));
  char buf[2048];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ASSERT_EQ(::recvfrom(udpServer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
  size_t before = residentBytesOf(proc->pid());

  // The browser reads nothing from here on.
  std::string payload(datagramLen, 'u');
  int sent = 0;
  for (int i = 0; i < datagrams; ++i) {
    sent += ::sendto(udpServer, payload.data(), payload.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), fromLen) == ssize_t(payload.size());
  }
  // The browser reads again, through the backlog, while a new datagram
  // makes the round trip: the gateway reads it only once its queue has
  // room again.
  guestSend(guestUDP(leaseIP, udpGuestPort, loopback, udpPort, bytesOf("after")));
  size_t received = 0;
  bool echoed = false, answered = false;
  Deadline d = after(10s);
  while (!answered && msLeft(d) > 0) {
    if (!echoed && readable(udpServer, after(0ms))) {
      ssize_t n = ::recvfrom(udpServer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (std::string(buf, size_t(std::max<ssize_t>(n, 0))) == "after") {
        ::sendto(udpServer, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        echoed = true;
      }
    }
    auto f = browser->next(after(50ms));
    auto u = f ? readUdpFrame(*f) : std::nullopt;
    if (u && u->data.size() == datagramLen) ++received;
    answered = u && u->data == bytesOf("after");
  }
  EXPECT_TRUE(answered);
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, size_t(sent));
  // The most the gateway ever held, whenever that was.
  size_t peak = peakResidentBytesOf(proc->pid());
  EXPECT_TRUE(memoryCameBack(before, peak, 16 * MiB));

  figure("stalled_browser.datagrams_sent_by_host", sent);
  figure("stalled_browser.datagrams_reaching_the_guest", double(received));
  figure("stalled_browser.gateway_rss_before", inMiB(before), "MiB");
  figure("stalled_browser.gateway_peak_rss", inMiB(peak), "MiB");
}

}  // namespace
}  // namespace nb::test
