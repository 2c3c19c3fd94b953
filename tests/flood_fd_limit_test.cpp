// Running out of file descriptors, on real host sockets: the process's
// limit is lowered for the test, the guest opens UDP flows until the host
// refuses a socket, and TCP connections are then refused at once. Every
// refusal is clean (a counted drop, a RST-ACK), and once the flows have
// ended the descriptors come back and ordinary traffic works.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio.hpp>

#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "support/figures.hpp"
#include "support/loopback_rig.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_usage.hpp"
#include "support/open_descriptors.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using test::bytesOf;
using test::openDescriptors;
using test::runUntil;

// Lowers the soft descriptor limit for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Answers every datagram with itself, to where it came from.
class UdpEcho {
 public:
  explicit UdpEcho(boost::asio::io_context& io)
      : socket_(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)), buffer_(2048) {
    receive();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return;
                                 boost::system::error_code ignored;
                                 socket_.send_to(boost::asio::buffer(buffer_.data(), n), from_, 0,
                                                 ignored);
                                 receive();
                               });
  }
  udp::socket socket_;
  Bytes buffer_;
  udp::endpoint from_;
};

TEST(FdLimit, out_of_descriptors_refuses_new_flows_cleanly_and_recovers) {
  // The sanitizers' runtime opens descriptors of its own to check memory,
  // and reports false errors when there are none left.
  if (test::addressSanitizer) GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
  constexpr size_t headroom = 64;  // descriptors left for flows
  constexpr size_t udpTried = 200;
  constexpr size_t tcpTried = 50;

  test::LoopbackRig<> rig;
  boost::asio::io_context& io = rig.io;
  test::ManualClock& clock = rig.clock;
  UdpEcho echo(io);
  test::StreamServer server(io, 3000, 9);
  size_t baselineFds = openDescriptors();
  size_t baselineRss = test::residentBytes();

  size_t opened = 0, tcpRefused = 0;
  {
    DescriptorLimit limit(baselineFds + headroom);
    ASSERT_TRUE(limit.ok());
    for (size_t i = 0; i < udpTried; ++i) {
      rig.guest.sendUDP(uint16_t(30000 + i), test::loopbackIP, echo.port(), bytesOf("ping"));
    }
    opened = rig.br.udpFlows().size();
    ASSERT_GT(rig.br.drops[Drop::UdpDialFailed], 0u) << "the limit was never reached";
    EXPECT_EQ(opened + rig.br.drops[Drop::UdpDialFailed], udpTried);
    // The flows that got a socket carry their traffic.
    ASSERT_TRUE(runUntil(io, [&] { return rig.guest.datagrams.size() == opened; }, 10s));

    std::vector<test::GuestTcp*> refused;
    for (size_t i = 0; i < tcpTried; ++i) refused.push_back(&rig.guest.connect(test::loopbackIP, server.port()));
    ASSERT_TRUE(runUntil(io, [&] {
      for (auto* c : refused)
        if (!c->wasReset()) return false;
      return true;
    }, 10s));
    for (auto* c : refused) tcpRefused += c->wasReset();
    EXPECT_EQ(rig.br.drops[Drop::TcpNoSocket], tcpTried);
    EXPECT_EQ(rig.br.tcpFlows().size(), 0u);
    EXPECT_EQ(rig.guest.stats.badFrames, 0u);

    // The UDP flows end when idle and give their descriptors back.
    clock.advance(udpIdleTimeout);
    ASSERT_TRUE(runUntil(io, [&] { return rig.br.udpFlows().size() == 0; }, 10s));
    rig.settle();
    EXPECT_LE(openDescriptors(), baselineFds);

    // Ordinary traffic, still under the lowered limit.
    test::GuestTcp& c = rig.guest.connect(test::loopbackIP, server.port());
    ASSERT_TRUE(runUntil(io, [&] { return c.peerFinished() || c.wasReset(); }, 10s));
    EXPECT_FALSE(c.wasReset());
    EXPECT_EQ(c.received.size(), 3000u);
    size_t before = rig.guest.datagrams.size();
    rig.guest.sendUDP(31000, test::loopbackIP, echo.port(), bytesOf("again"));
    ASSERT_TRUE(runUntil(io, [&] { return rig.guest.datagrams.size() == before + 1; }, 10s));
    EXPECT_EQ(rig.guest.datagrams.back().data, bytesOf("again"));
  }

  size_t failedLines = 0, limitLines = 0;
  for (const auto& l : rig.log.lines) {
    failedLines += l.rfind("UDP dial failed", 0) == 0;
    limitLines += l.rfind("limit reached: tcp-no-socket", 0) == 0;
  }
  // Failed UDP dials and refused TCP sockets are each said once a second
  // at most, however many there were; these all came within one (manual)
  // second.
  EXPECT_EQ(failedLines, 1u);
  EXPECT_EQ(limitLines, 1u);

  test::figure("fd_limit.descriptors_for_flows", headroom);
  test::figure("fd_limit.udp_flows_opened", double(opened));
  test::figure("fd_limit.udp_dials_refused", double(rig.br.drops[Drop::UdpDialFailed]));
  test::figure("fd_limit.tcp_refused_with_rst_ack", double(tcpRefused));
  test::figure("fd_limit.log_lines", double(rig.log.lines.size()));
  test::figure("fd_limit.rss_baseline", test::inMiB(baselineRss), "MiB");
  size_t afterRss = test::residentBytes();
  EXPECT_TRUE(test::memoryCameBack(baselineRss, afterRss, 8 * test::MiB));
  test::figure("fd_limit.rss_after", test::inMiB(afterRss), "MiB");
}

}  // namespace
}  // namespace nb
