// The log of the real gateway binary, read through its standard output:
// a reader that stops reading delays no frame and no answer (the probe of
// a shared gateway that lost 300 of 398 pings while its log blocked), and
// the lines each -log level writes for one guest's ordinary traffic.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_service_frames.hpp"
#include "support/metrics_sample.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// What a guest's flood of ARP requests and DHCP DISCOVERs looks like on the
// wire: 20 of each, as one write.
Bytes floodBatch() {
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  Bytes arp = clientFrame(ws::opBinary, guestARP({.target = gatewayIP}));
  Bytes dhcp = clientFrame(ws::opBinary, guestDHCP(discover));
  Bytes batch;
  for (int i = 0; i < 20; ++i) {
    batch.insert(batch.end(), arp.begin(), arp.end());
    batch.insert(batch.end(), dhcp.begin(), dhcp.end());
  }
  return batch;
}

// Reads and forgets what the gateway sent, without waiting for more.
void discardWaiting(TestSocket& s) {
  for (int i = 0; i < 64 && s.readSome(after(0ms)); ++i) s.received.clear();
}

class StalledLogReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      ASSERT_TRUE(proc->start({"-port", std::to_string(port), "-guests", "8", "-metrics"}));
      ASSERT_TRUE(proc->waitForOutput("[bridge] serving up to 8 guests, one per path\n"));
      if (TestSocket::connect(port)) return;
      proc->waitExit();
      ASSERT_NE(proc->err.find("in use"), std::string::npos) << proc->err;
    }
    FAIL() << "no free port";
  }

  std::optional<uint64_t> leftOut() {
    return metricsSample(port, "netbridge_log_lines_left_out_total");
  }

  // Guests /flood1 ... /floodN.
  void openFlooders(int n) {
    for (int i = 1; i <= n; ++i) {
      BrowserAttempt a = openBrowser(port, "/flood" + std::to_string(i));
      ASSERT_EQ(a.status, 101);
      flooders.push_back(std::move(a.socket));
    }
  }
  // One batch from each flooder; false when the gateway stopped reading one.
  bool floodOnce() {
    for (TestSocket& f : flooders) {
      if (!f.sendBy(batch, after(10s))) return false;
      discardWaiting(f);
    }
    return true;
  }

  uint16_t port = 0;
  std::unique_ptr<BridgeProcess> proc;
  std::vector<TestSocket> flooders;
  const Bytes batch = floodBatch();
};

// From here on nobody reads the gateway's standard output (a pipe) until
// the end: seven guests flood it with ARP and DHCP lines, the eighth pings.
TEST_F(StalledLogReader, pings_and_the_status_page_answered_and_the_gap_said_when_it_reads_again) {
  BrowserAttempt pinger = openBrowser(port, "/pinger");
  ASSERT_EQ(pinger.status, 101);
  openFlooders(7);

  // Until the pipe and the log's buffer are full and lines are left out:
  // the limiter lets each guest write some 50 KB of lines a second.
  Deadline d = after(120s);
  std::optional<uint64_t> missed;
  for (int round = 0; round < 1'000'000 && msLeft(d) > 0; ++round) {
    ASSERT_TRUE(floodOnce()) << "the gateway stopped reading a guest";
    if (round % 10 != 9) continue;
    missed = leftOut();
    ASSERT_TRUE(missed) << "the metrics went unanswered";
    if (*missed > 0) break;
  }
  ASSERT_GT(missed.value_or(0), 0u) << "the log never filled";

  // The log is full, and the flood goes on: every ping is answered while
  // lines keep being left out. Before each ping the pinger asks for the
  // gateway's address, a line of its own; once the writer is blocked on
  // the pipe nobody reads, such lines only find the log full.
  const uint64_t before = *missed;
  d = after(120s);
  uint16_t seq = 1;
  for (; seq < 60'000 && msLeft(d) > 0; ++seq) {
    SCOPED_TRACE("ping " + std::to_string(seq));
    ASSERT_TRUE(floodOnce());
    ASSERT_TRUE(pinger.socket.send(clientFrame(ws::opBinary, guestARP({.target = gatewayIP}))));
    ASSERT_TRUE(pinger.socket.send(clientFrame(ws::opBinary, guestPing(seq))));
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
      auto f = nextGuestFrame(pinger.socket);
      if (!f) break;
      answered = isEchoReply(*f, seq);
    }
    ASSERT_TRUE(answered);
    if (seq % 10 != 0) continue;
    missed = leftOut();
    ASSERT_TRUE(missed) << "the metrics went unanswered";
    if (seq >= 50 && *missed >= before + 1000) break;
  }
  EXPECT_GE(*missed, before + 1000) << "no lasting stall";
  auto status = TestSocket::connect(port);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto r = readResponse(*status);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "WQ-583 network bridge is running.\n");

  // The reader is back: the gap is said, and every line came whole.
  ASSERT_TRUE(proc->waitForOutput(" left out\n", 60s));
  size_t notes = 0;
  for (const std::string& l : linesOf(proc->out)) {
    ASSERT_EQ(l.rfind("[bridge] ", 0), 0u) << l;
    notes += l.rfind("[bridge] log: ", 0) == 0;
  }
  EXPECT_GE(notes, 1u);
}

// SIGTERM while the reader is away: what waits in the log's buffer is still
// written, once the reader reads again, before the process ends.
TEST_F(StalledLogReader, lines_buffered_at_sigterm_are_written_before_the_end) {
  openFlooders(4);
  // 200 ARP and 200 DHCP exchanges a guest: some 200 KB of lines, more
  // than the pipe holds and less than the log's buffer.
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(floodOnce());
  auto figure = [&](const std::string& series) { return metricsSample(port, series).value_or(0); };
  Deadline d = after(30s);
  for (int i = 0; i < 10'000 && msLeft(d) > 0; ++i)
    if (figure("netbridge_log_events_total{kind=\"dhcp\"}") == 800) break;
  ASSERT_EQ(figure("netbridge_log_events_total{kind=\"arp\"}"), 800u);
  ASSERT_EQ(figure("netbridge_log_events_total{kind=\"dhcp\"}"), 800u);
  const uint64_t arpLines = 800 - figure("netbridge_log_lines_held_back_total{kind=\"arp\"}");
  const uint64_t dhcpLines = 800 - figure("netbridge_log_lines_held_back_total{kind=\"dhcp\"}");
  ASSERT_EQ(figure("netbridge_log_lines_left_out_total"), 0u);

  ::kill(proc->pid(), SIGTERM);
  proc->waitExit(30s);
  size_t arp = 0, dhcp = 0;
  for (const std::string& l : linesOf(proc->out)) {
    arp += l.find("] ARP 10.0.0.254 is at ") != std::string::npos;
    dhcp += l.find("] DHCP OFFER ") != std::string::npos;
  }
  EXPECT_EQ(arp, arpLines);
  EXPECT_EQ(dhcp, dhcpLines);
  EXPECT_EQ(proc->out.back(), '\n');
}

// One guest's ordinary traffic: DHCP, ARP, a name, a TCP connection to a
// closed loopback port, a ping; then its browser goes.
std::vector<std::string> linesOfOrdinaryTraffic(const std::vector<std::string>& options,
                                                uint16_t& gatewayPort, uint16_t& closedPort) {
  WsGuest g;
  EXPECT_TRUE(g.launch(options)) << g.problem;
  EXPECT_TRUE(g.connect()) << g.problem;
  gatewayPort = g.port;
  EXPECT_TRUE(dhcpOffered(g.ws));
  EXPECT_TRUE(g.send(guestARP({.target = gatewayIP})));
  EXPECT_TRUE(g.receive([](const Bytes& f) { return be16(&f[12]) == etherTypeARP; }));
  EXPECT_TRUE(g.send(guestDNS(dnsQuery({.name = "localhost"}))));
  EXPECT_TRUE(g.receive([](const Bytes& f) { return parseIPv4(f) && parseIPv4(f)->proto == protoUDP; }));
  closedPort = freeLoopbackPort();
  EXPECT_TRUE(g.send(guestTCP(leaseIP, 40201, {127, 0, 0, 1}, closedPort, 1000, 0, tcpflag::SYN)));
  EXPECT_TRUE(g.receive([](const Bytes& f) {
    auto p = parseIPv4(f);
    return p && p->proto == protoTCP && (p->payload[13] & tcpflag::RST);
  }));
  EXPECT_TRUE(g.send(guestPing(1)));
  EXPECT_TRUE(g.receive([](const Bytes& f) { return isEchoReply(f, 1); }));
  g.ws = TestSocket();  // the browser goes away
  EXPECT_TRUE(g.proc->waitForOutput("[bridge] browser disconnected\n"));
  return linesOf(g.proc->out);
}

std::vector<std::string> banner(uint16_t port) {
  return {"[bridge] WQ-583 network bridge 20260511e",
          "[bridge] listening on ws://127.0.0.1:" + std::to_string(port),
          "[bridge] set Bridge URL in the web app to this address", "[bridge] browser connected"};
}

// The lines linesOfOrdinaryTraffic's traffic writes at -log events.
std::vector<std::string> ordinaryEventLines(uint16_t closed) {
  return {"[bridge] DHCP OFFER 10.0.0.1 to 02:00:00:00:00:01 msg=1 ciaddr=0.0.0.0 "
          "requested=- server=- dst=255.255.255.255/02:00:00:00:00:01",
          "[bridge] DHCP flags=0x0000 prl=-", "[bridge] ARP 10.0.0.254 is at 60:50:40:30:20:10",
          "[bridge] DNS localhost A via 10.0.0.254 -> 1 A record(s), rcode 0",
          "[bridge] TCP 10.0.0.1:40201 -> 127.0.0.1:" + std::to_string(closed),
          "[bridge] browser disconnected"};
}

TEST(LogLevels, events_writes_todays_lines_quiet_only_start_up_and_the_browser) {
  if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  uint16_t port = 0, closed = 0;
  std::vector<std::string> events = linesOfOrdinaryTraffic({}, port, closed);
  std::vector<std::string> expected = banner(port);
  for (std::string& line : ordinaryEventLines(closed)) expected.push_back(line);
  EXPECT_EQ(events, expected);

  std::vector<std::string> quiet = linesOfOrdinaryTraffic({"-log", "quiet"}, port, closed);
  expected = banner(port);
  expected.push_back("[bridge] browser disconnected");
  EXPECT_EQ(quiet, expected);
}

// A busy-polling loop handles the same traffic the same way: every answer
// comes and every line is the same, with one line at the start saying so.
TEST(LogLevels, busy_polling_gateway_answers_alike_and_says_so_once_at_start) {
  if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  uint16_t port = 0, closed = 0;
  std::vector<std::string> lines = linesOfOrdinaryTraffic({"-busy-poll", "200"}, port, closed);
  std::vector<std::string> expected = banner(port);
  expected.insert(expected.begin() + 3, "[bridge] busy polling for 200 us after each event");
  for (std::string& line : ordinaryEventLines(closed)) expected.push_back(line);
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace nb::test
