// The real gateway as a shared one (-guests 2, servers on 127.0.0.1 let
// through with -allow), where each guest is held to the default rates: a
// guest over the WebSocket downloads, uploads, sends UDP at twice the rate
// and opens TCP connections at three times the rate of new flows, against
// servers of the test's own on loopback. What passes is measured over the
// seconds after the first one's burst and printed as figures; the tests
// assert only what the rates guarantee whatever the machine's speed: never
// more than the rate over the run and one burst. The line after the banner
// says the limits, and /metrics counts the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "packet/drops.hpp"
#include "config/rate_limits.hpp"
#include "support/figures.hpp"
#include "support/metrics_sample.hpp"
#include "support/ws_guest.hpp"
#include "support/ws_guest_transfer.hpp"

namespace nb::test {
namespace {

using Clock = std::chrono::steady_clock;

// The servers the guest reaches, on a thread of their own: one that sends
// without end, one that takes without end, and a UDP port that takes.
class RateServers {
 public:
  RateServers()
      : work_(boost::asio::make_work_guard(io_)),
        source_(io_, [](std::shared_ptr<LoopbackServer::Socket> s) { pour(std::move(s)); }),
        sink_(io_, [this](std::shared_ptr<LoopbackServer::Socket> s) { drink(std::move(s)); }),
        udp_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        thread_([this] { io_.run(); }) {
    boost::asio::post(io_, [this] { takeDatagram(); });
  }
  ~RateServers() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  uint16_t sourcePort() const { return source_.port(); }
  uint16_t sinkPort() const { return sink_.port(); }
  uint16_t udpPort() const { return udp_.local_endpoint().port(); }
  std::atomic<uint64_t> sunk{0}, datagramBytes{0};

 private:
  static void pour(std::shared_ptr<LoopbackServer::Socket> s) {
    static const std::vector<char> chunk(64 * 1024, 'd');
    boost::asio::async_write(*s, boost::asio::buffer(chunk),
                             [s](const boost::system::error_code& ec, size_t) {
                               if (!ec) pour(s);
                             });
  }
  void drink(std::shared_ptr<LoopbackServer::Socket> s) {
    auto buf = std::make_shared<std::array<char, 65536>>();
    s->async_read_some(boost::asio::buffer(*buf),
                       [this, s, buf](const boost::system::error_code& ec, size_t n) {
                         if (ec) return;
                         sunk += n;
                         drink(s);
                       });
  }
  void takeDatagram() {
    udp_.async_receive(boost::asio::buffer(datagram_), [this](const boost::system::error_code& ec,
                                                              size_t n) {
      if (ec) return;
      datagramBytes += n;
      takeDatagram();
    });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  LoopbackServer source_, sink_;
  boost::asio::ip::udp::socket udp_;
  std::array<char, 65536> datagram_{};
  std::thread thread_;
};

// What a guest did in the seconds measured.
constexpr auto warmUp = 2s;     // the first second's burst, and a second more
constexpr auto measured = 5s;   // then this long

class SharedGatewayRates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    ASSERT_TRUE(g.launch({"-guests", "2", "-allow", "127.0.0.1/32", "-metrics"})) << g.problem;
    ASSERT_TRUE(g.connect()) << g.problem;
  }
  void TearDown() override { g.proc->drainOutput(); }

  // Runs `step` (each a short piece of work) for the warm-up and the time
  // measured; `count` before and after the time measured, and since the
  // start, give the rate measured and the whole run's bound.
  struct Measure {
    double rate;        // bytes (or flows) a second while measured
    uint64_t total;     // over the whole run
    double seconds;     // the whole run
  };
  Measure measure(const std::function<bool(Deadline)>& step, const std::function<uint64_t()>& count) {
    auto start = Clock::now();
    uint64_t first = count();
    for (Deadline end = start + warmUp; Clock::now() < end;)
      if (!step(std::min(end, after(100ms)))) ADD_FAILURE() << "the transfer failed";
    uint64_t atWarm = count();
    auto warm = Clock::now();
    for (Deadline end = warm + measured; Clock::now() < end;)
      if (!step(std::min(end, after(100ms)))) ADD_FAILURE() << "the transfer failed";
    uint64_t atEnd = count();
    auto stop = Clock::now();
    return {double(atEnd - atWarm) / std::chrono::duration<double>(stop - warm).count(),
            atEnd - first, std::chrono::duration<double>(stop - start).count()};
  }
  // Never more than the rate over the run and one burst, with a tenth
  // more for the time between the gateway's start and the run's.
  static void expectWithinRate(const Measure& m, double rate, const char* what) {
    EXPECT_LE(double(m.total), (m.seconds + 1.0) * rate * 1.1) << what;
    EXPECT_GT(m.total, 0u) << what;
  }

  WsGuest g;
  RateServers servers;
  static constexpr double rate = double(sharedGuestRate);
};

TEST_F(SharedGatewayRates, a_shared_gateway_says_its_limits_after_the_banner) {
  EXPECT_TRUE(g.proc->waitForOutput(
      "[bridge] each guest may carry 10 MiB a second each way and open 100 new flows a second "
      "(bursts of one second); set with -guest-rate and -guest-flow-rate\n"))
      << g.proc->out;
}

TEST_F(SharedGatewayRates, download_and_upload_are_held_to_the_rate) {
  WsGuestStream down(g.ws, 40000, servers.sourcePort());
  ASSERT_TRUE(down.open(after(10s)));
  Measure d = measure([&](Deadline until) { return down.download(until); },
                      [&] { return down.received(); });
  figure("e2e_download_rate_ratio", d.rate / rate);
  expectWithinRate(d, rate, "download");
  down.reset();

  WsGuestStream up(g.ws, 40001, servers.sinkPort());
  ASSERT_TRUE(up.open(after(10s)));
  Measure u = measure([&](Deadline until) { return up.upload(until); },
                      [&] { return servers.sunk.load(); });
  figure("e2e_upload_rate_ratio", u.rate / rate);
  expectWithinRate(u, rate, "upload");
  up.reset();
  EXPECT_GE(metricsSample(g.port, "netbridge_drops_total{reason=\"tcp-rate-to-guest\"}").value_or(0), 1u);
  EXPECT_GE(metricsSample(g.port, "netbridge_drops_total{reason=\"tcp-rate-from-guest\"}").value_or(0), 1u);
}

// Twice the rate of 1400-byte datagrams, 10 ms at a time.
TEST_F(SharedGatewayRates, udp_beyond_the_rate_is_dropped_and_counted) {
  const Bytes datagram(1400, 'x');
  const Bytes frame = clientFrame(ws::opBinary, guestUDP(leaseIP, 5000, loopbackIP, servers.udpPort(), datagram));
  const int perTick = int(2 * rate / 100 / double(datagram.size()));
  uint64_t offered = 0;
  Deadline tick = after(0ms);
  Measure m = measure(
      [&](Deadline until) {
        for (int i = 0; i < perTick; ++i, ++offered)
          if (!g.ws.send(frame)) return false;
        tick += 10ms;
        // What the gateway sends is read and let go until the next tick.
        for (int i = 0; i < 1000 && msLeft(std::min(tick, until)) > 0; ++i)
          readFrame(g.ws, std::chrono::milliseconds(msLeft(std::min(tick, until))));
        return true;
      },
      [&] { return servers.datagramBytes.load(); });
  figure("e2e_udp_rate_ratio", m.rate / rate);
  expectWithinRate(m, rate, "udp");
  auto dropped = metricsSample(g.port, "netbridge_drops_total{reason=\"udp-rate-from-guest\"}");
  ASSERT_TRUE(dropped);
  figure("e2e_udp_dropped_share", double(*dropped) / double(offered));
  EXPECT_GE(*dropped + m.total / datagram.size(), offered * 9 / 10) << "datagrams lost uncounted";
}

// Three times the rate of new flows: SYNs from a fresh port each, 3 every
// 10 ms. Each answered SYN-ACK is reset by the guest at once.
TEST_F(SharedGatewayRates, syns_beyond_the_rate_of_new_flows_get_rst_ack) {
  uint64_t accepted = 0, refused = 0;
  uint16_t port = 10000;
  const uint16_t server = servers.sinkPort();
  // Reads the gateway's answers until `d`.
  auto readAnswers = [&](Deadline d) {
    for (int i = 0; i < 1000 && msLeft(d) > 0; ++i) {
      auto f = readFrame(g.ws, std::chrono::milliseconds(msLeft(d)));
      if (!f || f->opcode != ws::opBinary) continue;
      auto p = parseIPv4(f->payload);
      auto seg = p && p->proto == protoTCP ? parseTcpSegment(p->payload) : std::nullopt;
      if (!seg || seg->srcPort != server) continue;
      if (seg->flags == (tcpflag::SYN | tcpflag::ACK)) {
        ++accepted;
        g.ws.send(clientFrame(ws::opBinary, guestTCP(leaseIP, seg->dstPort, loopbackIP, server, 2,
                                                     seg->seq + 1, tcpflag::RST | tcpflag::ACK)));
      } else if (seg->flags == (tcpflag::RST | tcpflag::ACK) && seg->ack == 2) {
        ++refused;
      }
    }
  };
  Deadline tick = after(0ms);
  Measure m = measure(
      [&](Deadline until) {
        for (int i = 0; i < 3; ++i, ++port) {
          if (!g.ws.send(clientFrame(ws::opBinary, guestTCP(leaseIP, port, loopbackIP, server, 1, 0,
                                                            tcpflag::SYN))))
            return false;
        }
        tick += 10ms;
        readAnswers(std::min(tick, until));
        return true;
      },
      [&] { return accepted; });
  // The answers to the last SYNs.
  readAnswers(after(500ms));
  EXPECT_EQ(accepted + refused, uint64_t(port - 10000));
  figure("e2e_flow_rate_ratio", m.rate / double(sharedGuestFlowRate));
  expectWithinRate(m, double(sharedGuestFlowRate), "flows");
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(metricsSample(g.port, "netbridge_drops_total{reason=\"tcp-flow-rate\"}"), refused);
}

// A single guest on loopback keeps its log as it was: no line of limits
// unless they are given.
TEST(GuestRateBanner, said_when_shared_or_given_and_not_otherwise) {
  if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  struct Case {
    std::vector<std::string> args;
    const char* line;  // nullptr: no such line
  } cases[] = {
      {{"-guests", "4"}, "[bridge] each guest may carry 10 MiB a second each way and open 100 new flows"},
      {{"-guest-rate", "2M,off"},
       "[bridge] each guest may carry 2 MiB a second towards it and any number of bytes from it and "
       "open any number of new flows (bursts of one second); set with -guest-rate and "
       "-guest-flow-rate\n"},
      {{"-guests", "4", "-guest-rate", "off", "-guest-flow-rate", "off"},
       "[bridge] each guest may carry any number of bytes and open any number of new flows; set "
       "with -guest-rate and -guest-flow-rate\n"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = startupLines(c.args, "guest-rate-banner");
    ASSERT_FALSE(out.empty());
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("each guest may"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace nb::test
