// The UDP relay end to end: the scripted guest on one side, real host
// sockets and a UDP server on 127.0.0.1 on the other.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <set>

#include "udp/udp_flows.hpp"
#include "support/loopback_rig.hpp"
#include "support/manual_clock.hpp"
#include "support/prng.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using test::runUntil;

const IPv4 loopbackIP{127, 0, 0, 1};

// Answers every datagram with `reply(request)`, to the address it came
// from, and remembers the source ports it has seen.
class UdpServer {
 public:
  using Reply = std::function<Bytes(ByteSpan request)>;
  UdpServer(boost::asio::io_context& io, Reply reply)
      : socket_(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        reply_(std::move(reply)),
        buffer_(65536) {
    receiveNext();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

  std::vector<uint16_t> sourcePorts;

 private:
  void receiveNext() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                               [this](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return;
                                 sourcePorts.push_back(from_.port());
                                 Bytes answer = reply_(ByteSpan(buffer_).first(n));
                                 socket_.send_to(boost::asio::buffer(answer), from_);
                                 receiveNext();
                               });
  }

  udp::socket socket_;
  Reply reply_;
  Bytes buffer_;
  udp::endpoint from_;
};

Bytes echo(ByteSpan request) { return Bytes(request.begin(), request.end()); }

class UdpRelayLoopback : public ::testing::Test {
 protected:
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return runUntil(io, done, limit);
  }

  test::LoopbackRig<AsioClock> rig;
  boost::asio::io_context& io = rig.io;
  test::GuestStack& guest = rig.guest;
};

TEST_F(UdpRelayLoopback, echo_comes_back_from_the_server_address_and_port) {
  UdpServer server(io, echo);
  guest.sendUDP(5000, loopbackIP, server.port(), test::bytesOf("hello"));
  ASSERT_TRUE(run([&] { return !guest.datagrams.empty(); }));
  const test::GuestDatagram& d = guest.datagrams.front();
  EXPECT_EQ(d.src, loopbackIP);
  EXPECT_EQ(d.srcPort, server.port());
  EXPECT_EQ(d.dstPort, 5000);
  EXPECT_EQ(d.data, test::bytesOf("hello"));
  EXPECT_EQ(guest.stats.badFrames, 0u);
}

// Replies larger than one 1500-byte packet reach the guest as IPv4
// fragments, each carrying 1480 bytes of the 8-byte header plus data, and
// reassemble to the very bytes the server sent.
TEST_F(UdpRelayLoopback, large_replies_arrive_whole_in_fragments) {
  struct Case {
    size_t size;
    size_t fragments;
  } cases[] = {{0, 1}, {1472, 1}, {1473, 2}, {9000, 7}, {65507, 45}};
  size_t replySize = 0;
  UdpServer server(io, [&](ByteSpan) {
    Bytes reply(replySize);
    test::Prng(replySize).fill(reply);
    return reply;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    replySize = c.size;
    guest.datagrams.clear();
    guest.sendUDP(5001, loopbackIP, server.port(), test::bytesOf("size?"));
    ASSERT_TRUE(run([&] { return !guest.datagrams.empty(); }));
    Bytes expected(c.size);
    test::Prng(c.size).fill(expected);
    EXPECT_EQ(guest.datagrams.front().data, expected);
    EXPECT_EQ(guest.datagrams.front().fragments, c.fragments);
  }
  EXPECT_EQ(guest.stats.badFrames, 0u);
}

TEST_F(UdpRelayLoopback, ten_thousand_flows_each_get_their_echo) {
  constexpr size_t flows = 10'000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < flows + 1000) {
    GTEST_SKIP() << "descriptor hard limit " << limit.rlim_max << " is below " << flows + 1000;
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  UdpServer server(io, echo);

  // A bounded number in flight, so that the server's socket queue never
  // overflows and loses one (loopback drops rather than blocks).
  constexpr size_t inFlight = 64;
  std::set<uint16_t> answered;
  size_t sent = 0;
  auto sendNext = [&] {
    uint16_t port = uint16_t(30000 + sent++);
    Bytes payload(2);
    put16(payload.data(), port);
    guest.sendUDP(port, loopbackIP, server.port(), payload);
  };
  while (answered.size() < flows) {
    while (sent < flows && sent - answered.size() < inFlight) sendNext();
    ASSERT_TRUE(run([&] { return !guest.datagrams.empty(); }))
        << answered.size() << " of " << flows << " flows answered";
    while (!guest.datagrams.empty()) {
      const test::GuestDatagram& d = guest.datagrams.front();
      EXPECT_EQ(d.data.size(), 2u);
      if (d.data.size() == 2) {
        EXPECT_EQ(be16(d.data.data()), d.dstPort) << "echo delivered to the wrong flow";
      }
      answered.insert(d.dstPort);
      guest.datagrams.pop_front();
    }
  }
  EXPECT_EQ(answered.size(), flows);
  EXPECT_EQ(rig.br.udpFlows().size(), flows);
  std::set<uint16_t> hostPorts(server.sourcePorts.begin(), server.sourcePorts.end());
  EXPECT_EQ(hostPorts.size(), flows) << "flows shared a host socket";
  EXPECT_EQ(rig.br.drops.total(), 0u);
}

// Idle expiry closes the real socket: the next datagram of the same key
// leaves from a new host port.
TEST(UdpRelayLoopbackIdle, expired_flow_comes_back_on_a_new_socket) {
  test::LoopbackRig<> rig;
  boost::asio::io_context& io = rig.io;
  test::ManualClock& clock = rig.clock;
  UdpServer server(io, echo);
  auto exchange = [&] {
    rig.guest.datagrams.clear();
    rig.guest.sendUDP(5002, loopbackIP, server.port(), test::bytesOf("x"));
    return runUntil(io, [&] { return !rig.guest.datagrams.empty(); }, 10s);
  };
  ASSERT_TRUE(exchange());
  clock.advance(59s);
  ASSERT_TRUE(exchange());
  ASSERT_EQ(server.sourcePorts.size(), 2u);
  EXPECT_EQ(server.sourcePorts[0], server.sourcePorts[1]);
  clock.advance(61s);
  EXPECT_EQ(rig.br.udpFlows().size(), 0u);
  ASSERT_TRUE(exchange());
  ASSERT_EQ(server.sourcePorts.size(), 3u);
  EXPECT_NE(server.sourcePorts[2], server.sourcePorts[1]);
}

}  // namespace
}  // namespace nb
