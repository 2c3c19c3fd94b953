// The TCP relay end to end: a scripted guest on one side, real host sockets
// and servers on 127.0.0.1 on the other, all on one real io_context.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <set>

#include "tcp/tcp_flows.hpp"
#include "support/loopback_rig.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/manual_clock.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using test::GuestStack;
using test::GuestTcp;
using test::GuestTcpKnobs;
using test::LoopbackServer;
using test::loopbackIP;
using test::runUntil;
using test::Sha256;

constexpr uint64_t MiB = 1024 * 1024;

class TcpRelayLoopback : public ::testing::Test {
 protected:
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return runUntil(io, done, limit);
  }
  // Every flow has ended and left the table.
  bool flowsGone() {
    return run([&] { return rig.br.tcpFlows().size() == 0; }, 10s);
  }

  test::LoopbackRig<AsioClock> rig;
  boost::asio::io_context& io = rig.io;
  GuestStack& guest = rig.guest;
};

// A guest that loses some of our frames and acknowledges late, as a busy
// emulated card and a delayed-ACK stack do.
GuestTcpKnobs lateAcker() {
  GuestTcpKnobs k;
  k.ackEvery = 2;
  k.ackDelay = 40ms;
  return k;
}

// The loss tests run in the fixed format and with options agreed, the
// guest offering what a kernel does (MSS 1460, window scale 7) with a
// 4 MiB receive buffer.
class TcpRelayLoopbackLoss : public TcpRelayLoopback, public ::testing::WithParamInterface<bool> {
 protected:
  TcpRelayLoopbackLoss() { rig.br.tcpOptions = GetParam(); }
  GuestTcpKnobs withFormat(GuestTcpKnobs k) const {
    if (GetParam()) {
      k.windowScale = 7;
      k.window = 4 * MiB;
    }
    return k;
  }
  void expectAgreed(const GuestTcp& c) const {
    EXPECT_EQ(c.peerScale(), GetParam() ? 5 : 0);
    EXPECT_EQ(c.ourScale(), GetParam() ? 7 : 0);
  }
};

INSTANTIATE_TEST_SUITE_P(TcpFormat, TcpRelayLoopbackLoss, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "options" : "fixed"; });

TEST_P(TcpRelayLoopbackLoss, download_100MiB_through_lossy_guest_arrives_intact) {
  constexpr uint64_t total = 100 * MiB;
  test::StreamServer server(io, total, 42);
  guest.dropRate = 0.02;
  GuestTcp& c = guest.connect(loopbackIP, server.port(), withFormat(lateAcker()));
  Sha256 got;
  c.onData = [&](ByteSpan data) { got.update(data); };

  ASSERT_TRUE(run([&] { return c.peerFinished() || c.wasReset(); }, 300s))
      << got.bytes() << " of " << total << " bytes";
  EXPECT_FALSE(c.wasReset());
  c.shutdown();
  ASSERT_TRUE(run([&] { return c.done(); }));
  ASSERT_TRUE(server.sender && server.sender->finished);
  EXPECT_EQ(got.bytes(), total);
  EXPECT_EQ(got.finish(), server.sender->sha.finish());
  EXPECT_GT(guest.stats.framesDropped, 0u);
  EXPECT_EQ(guest.stats.badFrames, 0u);
  expectAgreed(c);
  EXPECT_TRUE(flowsGone());
}

TEST_P(TcpRelayLoopbackLoss, guest_that_discards_data_after_a_gap_still_gets_it_all) {
  // Such a guest acknowledges only retransmitted segments, so no round-trip
  // sample ever ends the backoff; progress itself has to, or the timeout
  // climbs to its ceiling and the transfer crawls.
  constexpr uint64_t total = 2 * MiB;
  test::StreamServer server(io, total, 7);
  guest.dropRate = 0.08;
  GuestTcpKnobs knobs;
  knobs.keepOutOfOrder = false;
  GuestTcp& c = guest.connect(loopbackIP, server.port(), withFormat(knobs));
  Sha256 got;
  c.onData = [&](ByteSpan data) { got.update(data); };

  ASSERT_TRUE(run([&] { return c.peerFinished() || c.wasReset(); }, 120s))
      << got.bytes() << " of " << total << " bytes";
  EXPECT_FALSE(c.wasReset());
  EXPECT_EQ(got.bytes(), total);
  EXPECT_EQ(got.finish(), server.sender->sha.finish());
  expectAgreed(c);
}

TEST_P(TcpRelayLoopbackLoss, upload_20MiB_with_lost_acks_arrives_intact) {
  constexpr uint64_t total = 20 * MiB;
  std::shared_ptr<test::StreamSink> sink;
  LoopbackServer server(io, [&](auto socket) {
    sink = std::make_shared<test::StreamSink>(socket);
    sink->start();
  });
  guest.dropRate = 0.02;
  GuestTcp& c = guest.connect(loopbackIP, server.port(), withFormat(lateAcker()));
  Sha256 sent;
  test::Prng data(99);
  c.onWritable = [&](GuestTcp& conn) {
    if (sent.bytes() == total) return conn.shutdown();
    Bytes chunk(size_t(std::min<uint64_t>(64 * 1024, total - sent.bytes())));
    data.fill(chunk);
    sent.update(chunk);
    conn.send(chunk);
  };

  ASSERT_TRUE(run([&] { return (c.peerFinished() && c.finAcknowledged()) || c.wasReset(); }, 300s))
      << (sink ? sink->sha.bytes() : 0) << " of " << total << " bytes at the host";
  EXPECT_FALSE(c.wasReset());
  ASSERT_TRUE(sink && sink->finished);
  EXPECT_EQ(sink->sha.bytes(), total);
  EXPECT_EQ(sink->sha.finish(), sent.finish());
  EXPECT_EQ(guest.stats.badFrames, 0u);
  expectAgreed(c);
  EXPECT_TRUE(flowsGone());
}

// Many flows share a browser link that is often congested and loses
// frames: every flow pauses and resumes with the link, and each stream
// arrives whole.
TEST_F(TcpRelayLoopback, concurrent_downloads_over_a_congested_link_arrive_intact) {
  constexpr size_t flows = 16;
  constexpr uint64_t each = 2 * MiB;
  guest.highWater = 24;
  guest.lowWater = 8;
  guest.dropRate = 0.01;
  std::vector<std::shared_ptr<test::StreamSender>> senders;
  LoopbackServer server(io, [&](auto socket) {
    senders.push_back(std::make_shared<test::StreamSender>(socket, each, 1000 + senders.size()));
    senders.back()->start();
  });
  std::vector<GuestTcp*> conns;
  std::vector<Sha256> got(flows);
  for (size_t i = 0; i < flows; ++i) {
    GuestTcp& c = guest.connect(loopbackIP, server.port(), lateAcker());
    c.onData = [&got, i](ByteSpan d) { got[i].update(d); };
    conns.push_back(&c);
  }
  ASSERT_TRUE(run([&] {
    return std::all_of(conns.begin(), conns.end(),
                       [](GuestTcp* c) { return c->peerFinished() || c->wasReset(); });
  }, 120s));
  // Senders are numbered in the order the host accepted the connections;
  // match each guest stream to its sender by content.
  std::multiset<std::array<uint8_t, 32>> sent, received;
  for (auto& s : senders) sent.insert(s->sha.finish());
  for (size_t i = 0; i < flows; ++i) {
    EXPECT_FALSE(conns[i]->wasReset());
    EXPECT_EQ(got[i].bytes(), each);
    received.insert(got[i].finish());
  }
  EXPECT_EQ(received, sent);
  EXPECT_GT(guest.stats.framesDropped, 0u);
  EXPECT_GE(guest.stats.maxQueued, guest.highWater) << "the link was never congested";
  EXPECT_EQ(rig.br.drops[Drop::LinkQueueFull], 0u) << "frames built into a full link queue";
}

// A host that stops reading fills its own flow's buffers only: the guest's
// upload stalls on a closing window while a download on another flow runs to
// its end. Once the host reads again, every byte arrives.
TEST_F(TcpRelayLoopback, stuck_host_holds_up_only_its_own_flow) {
  constexpr uint64_t uploadTotal = 16 * MiB;
  constexpr uint64_t downloadTotal = 8 * MiB;
  std::shared_ptr<test::StreamSink> sink;
  LoopbackServer slow(
      io,
      [&](auto socket) {
        sink = std::make_shared<test::StreamSink>(socket);
        sink->paused = true;
        sink->start();
      },
      16, 16 * 1024);
  test::StreamServer fast(io, downloadTotal, 5);

  GuestTcp& up = guest.connect(loopbackIP, slow.port());
  Sha256 sent;
  test::Prng data(3);
  up.onWritable = [&](GuestTcp& conn) {
    if (sent.bytes() == uploadTotal) return conn.shutdown();
    Bytes chunk(size_t(std::min<uint64_t>(64 * 1024, uploadTotal - sent.bytes())));
    data.fill(chunk);
    sent.update(chunk);
    conn.send(chunk);
  };
  // Let the upload run into the stuck host first.
  ASSERT_TRUE(run([&] { return up.stats.zeroWindowsSeen > 0; }));

  GuestTcp& down = guest.connect(loopbackIP, fast.port());
  Sha256 got;
  down.onData = [&](ByteSpan d) { got.update(d); };
  ASSERT_TRUE(run([&] { return down.peerFinished() || down.wasReset(); }));
  EXPECT_EQ(got.bytes(), downloadTotal);
  EXPECT_EQ(got.finish(), fast.sender->sha.finish());
  EXPECT_GT(up.unacknowledged(), 0u) << "the stuck host took the whole upload";
  EXPECT_FALSE(up.wasReset());

  sink->resume();
  ASSERT_TRUE(run([&] { return (up.peerFinished() && up.finAcknowledged()) || up.wasReset(); }));
  EXPECT_FALSE(up.wasReset());
  EXPECT_EQ(sink->sha.bytes(), uploadTotal);
  EXPECT_EQ(sink->sha.finish(), sent.finish());
}

// A guest that stops reading closes its window; the relay must hold the
// host's data, probe, and carry on once the window opens, never sending
// beyond the window offered.
TEST_F(TcpRelayLoopback, slow_reader_gets_every_byte) {
  constexpr uint64_t total = 8 * MiB;
  test::StreamServer server(io, total, 8);
  GuestTcpKnobs small;
  small.window = 16 * 1024;
  GuestTcp& c = guest.connect(loopbackIP, server.port(), small);
  Sha256 got;
  c.onData = [&](ByteSpan d) { got.update(d); };
  ASSERT_TRUE(run([&] { return got.bytes() >= MiB; }));
  c.pauseReading();
  // Only a probe can reach a closed window.
  ASSERT_TRUE(run([&] { return c.stats.intoZeroWindow >= 2; }));
  EXPECT_LT(got.bytes(), total);
  c.resumeReading();
  ASSERT_TRUE(run([&] { return c.peerFinished() || c.wasReset(); }));
  EXPECT_FALSE(c.wasReset());
  EXPECT_EQ(got.bytes(), total);
  EXPECT_EQ(got.finish(), server.sender->sha.finish());
  EXPECT_EQ(c.stats.windowOverruns, 0u);
}

TEST_F(TcpRelayLoopback, refused_port_answers_rst_ack) {
  // Bound but never listening: the host refuses the connection.
  tcp::socket closed(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  GuestTcp& c = guest.connect(loopbackIP, closed.local_endpoint().port());
  ASSERT_TRUE(run([&] { return c.wasReset(); }, 10s));
  ASSERT_EQ(c.synAckSeqs.size(), 1u);
  EXPECT_EQ(c.resetSeq(), c.synAckSeqs[0] + 1);
  EXPECT_EQ(c.resetAck(), c.iss() + 1);
  EXPECT_TRUE(c.received.empty());
}

// The host answers only once it has read the end of the request, so the
// guest's FIN must reach it as a half-close, and the answer must still
// come back.
TEST_F(TcpRelayLoopback, half_close_gets_the_answer) {
  std::shared_ptr<test::AnswerAfterEnd> server;
  LoopbackServer listener(io, [&](auto socket) {
    server = std::make_shared<test::AnswerAfterEnd>(socket, [](const Bytes& request) {
      Bytes answer(request.rbegin(), request.rend());
      answer.insert(answer.end(), request.begin(), request.end());
      return answer;
    });
    server->start();
  });
  Bytes request(100'000);
  test::Prng(11).fill(request);
  GuestTcp& c = guest.connect(loopbackIP, listener.port());
  c.send(request);
  c.shutdown();

  ASSERT_TRUE(run([&] { return c.done(); }, 30s));
  EXPECT_FALSE(c.wasReset());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->request, request);
  Bytes expected(request.rbegin(), request.rend());
  expected.insert(expected.end(), request.begin(), request.end());
  EXPECT_EQ(c.received, expected);
  EXPECT_TRUE(flowsGone());
}

// The host says its piece and closes its side first; the guest's data and
// FIN that follow must still reach it.
TEST_F(TcpRelayLoopback, host_closes_first_and_still_gets_the_guest_data) {
  std::shared_ptr<test::GreetThenListen> server;
  LoopbackServer listener(io, [&](auto socket) {
    server = std::make_shared<test::GreetThenListen>(socket, test::bytesOf("220 ready\r\n"));
    server->start();
  });
  GuestTcp& c = guest.connect(loopbackIP, listener.port());
  ASSERT_TRUE(run([&] { return c.peerFinished() || c.wasReset(); }, 10s));
  EXPECT_EQ(c.received, test::bytesOf("220 ready\r\n"));
  Bytes data(MiB);
  test::Prng(21).fill(data);
  c.send(data);
  c.shutdown();
  ASSERT_TRUE(run([&] { return c.done(); }, 30s));
  EXPECT_FALSE(c.wasReset());
  ASSERT_TRUE(run([&] { return server->finished; }, 10s));
  Sha256 expected;
  expected.update(data);
  EXPECT_EQ(server->sha.bytes(), data.size());
  EXPECT_EQ(server->sha.finish(), expected.finish());
  EXPECT_TRUE(flowsGone());
}

// A guest that lost its connection without a word opens a new one from the
// same port with a new initial sequence number: the old host connection is
// closed and the new one carries the new stream.
TEST_F(TcpRelayLoopback, new_syn_on_the_same_port_replaces_the_flow) {
  std::vector<std::shared_ptr<test::StreamSink>> sinks;
  LoopbackServer server(io, [&](auto socket) {
    sinks.push_back(std::make_shared<test::StreamSink>(socket));
    sinks.back()->start();
  });
  GuestTcp& first = guest.connect(loopbackIP, server.port(), {}, 40000);
  first.send(test::bytesOf("first"));
  ASSERT_TRUE(run([&] { return sinks.size() == 1 && sinks[0]->sha.bytes() == 5; }, 10s));

  GuestTcp& second = guest.connect(loopbackIP, server.port(), {}, 40000);
  second.send(test::bytesOf("second"));
  second.shutdown();
  ASSERT_TRUE(run([&] { return sinks.size() == 2 && sinks[1]->finished && sinks[0]->finished; },
                  10s));
  EXPECT_EQ(sinks[0]->sha.bytes(), 5u) << "the old stream got bytes of the new one";
  EXPECT_EQ(sinks[1]->sha.bytes(), 6u);
  ASSERT_TRUE(run([&] { return second.peerFinished(); }, 10s));
  EXPECT_FALSE(second.wasReset());
}

// A guest RST ends the flow at once and closes the host connection, which
// the host sees as a failed write.
TEST_F(TcpRelayLoopback, guest_reset_closes_the_host_connection) {
  test::StreamServer server(io, 1024 * MiB, 1);
  GuestTcp& c = guest.connect(loopbackIP, server.port());
  size_t got = 0;
  c.onData = [&](ByteSpan d) { got += d.size(); };
  ASSERT_TRUE(run([&] { return got > MiB; }));
  c.abort();
  EXPECT_EQ(rig.br.tcpFlows().size(), 0u);
  ASSERT_TRUE(run([&] { return server.sender->failed; }, 10s));
  EXPECT_FALSE(server.sender->finished);
}

// A dial that never completes is given up after 10 s. The sockets are real
// (a listener whose accept queue is full drops further SYNs), the flow's
// timer runs on a manual clock.
TEST(TcpRelayLoopbackDial, unanswered_dial_answers_rst_ack_after_ten_seconds) {
  test::LoopbackRig<> rig;
  boost::asio::io_context& io = rig.io;
  test::ManualClock& clock = rig.clock;
  test::FullListener full(io);

  GuestTcp& c = rig.guest.connect(loopbackIP, full.port());
  ASSERT_TRUE(runUntil(io, [&] { return c.established(); }, 10s));
  rig.advance(9900ms);
  rig.guest.deliver();
  EXPECT_FALSE(c.wasReset()) << "gave up before 10 s";
  clock.advance(200ms);
  ASSERT_TRUE(runUntil(io, [&] { return c.wasReset(); }, 10s));
  ASSERT_FALSE(c.synAckSeqs.empty());
  EXPECT_EQ(c.resetSeq(), c.synAckSeqs[0] + 1);
  EXPECT_EQ(c.resetAck(), c.iss() + 1);
}

// The idle rule ends a flow whose guest went silent, and the host sees its
// connection close. Time is manual, the sockets real.
TEST(TcpRelayLoopbackIdle, silent_guest_flow_ends_and_closes_the_host_connection) {
  test::LoopbackRig<> rig;
  boost::asio::io_context& io = rig.io;
  test::ManualClock& clock = rig.clock;
  std::shared_ptr<test::StreamSink> sink;
  LoopbackServer server(io, [&](auto socket) {
    sink = std::make_shared<test::StreamSink>(socket);
    sink->start();
  });
  GuestTcp& c = rig.guest.connect(loopbackIP, server.port());
  c.send(test::bytesOf("x"));
  ASSERT_TRUE(runUntil(io, [&] { return sink && sink->sha.bytes() == 1; }, 10s));
  rig.advance(115s);
  rig.guest.deliver();
  EXPECT_FALSE(c.peerFinished()) << "ended before 120 s of silence";
  clock.advance(16s);
  ASSERT_TRUE(runUntil(io, [&] { return c.peerFinished() && sink->finished; }, 10s));
  EXPECT_FALSE(c.wasReset());
  EXPECT_EQ(rig.br.tcpFlows().size(), 0u);
}

// The server for the many-flows test runs in a child process: the relay's
// 10,000 host sockets and the server's 10,000 accepted ones together would
// not fit one process's descriptor limit. Each accepted connection gets two
// bytes, so the guest knows its flow reached the host.
class ForkedGreeter {
 public:
  ForkedGreeter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener_, 4096);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipeFds[1]);
      serve(pipeFds[0]);
    }
    ::close(pipeFds[0]);
    control_ = pipeFds[1];
    ::close(listener_);
  }
  ~ForkedGreeter() {
    // The child ends when the control pipe closes.
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  [[noreturn]] void serve(int control) {
    std::vector<int> held;
    held.reserve(20000);
    pollfd fds[2] = {{listener_, POLLIN, 0}, {control, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) ::_exit(0);
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ssize_t ignored = ::write(fd, "ok", 2);
      (void)ignored;
      held.push_back(fd);
    }
  }

  int listener_ = -1;
  int control_ = -1;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(TcpRelayLoopback, ten_thousand_concurrent_flows_open) {
  constexpr size_t flows = 10'000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < flows + 1000) {
    GTEST_SKIP() << "descriptor hard limit " << limit.rlim_max << " is below " << flows + 1000;
  }
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ForkedGreeter server;
  ASSERT_TRUE(server.running());

  // Open them in waves, as a busy guest would, so the relay's limit on
  // dials in progress is not what is being tested.
  constexpr size_t wave = 1000;
  std::vector<GuestTcp*> conns;
  size_t greeted = 0, resets = 0;
  auto openOne = [&] {
    GuestTcp& c = guest.connect(loopbackIP, server.port());
    c.onData = [&greeted, got = size_t(0)](ByteSpan d) mutable {
      got += d.size();
      if (got == 2) ++greeted;
    };
    conns.push_back(&c);
  };
  while (conns.size() < flows) {
    size_t target = std::min(flows, greeted + wave);
    while (conns.size() < target) openOne();
    ASSERT_TRUE(run([&] { return greeted + wave > conns.size() || greeted == flows; }, 60s))
        << greeted << " of " << conns.size() << " flows greeted";
  }
  ASSERT_TRUE(run([&] { return greeted == flows; }, 60s)) << greeted << " of " << flows;
  for (GuestTcp* c : conns) {
    resets += c->wasReset();
  }
  EXPECT_EQ(resets, 0u);
  EXPECT_EQ(rig.br.tcpFlows().size(), flows);
  EXPECT_EQ(guest.stats.badFrames, 0u);
}

}  // namespace
}  // namespace nb
