// The real host sockets, against servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "host/asio_host_network.hpp"
#include "packet/checksum.hpp"
#include "support/sanitizers.hpp"
#include "support/guest_frames.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::FullListener;
using test::runUntil;

const IPv4 loopback{127, 0, 0, 1};

// A port on which nothing listens: bound (so no one else takes it during
// the test) but never put into the listening state.
struct ClosedPort {
  explicit ClosedPort(boost::asio::io_context& io) : socket(io, tcp::endpoint(tcp::v4(), 0)) {}
  uint16_t port() const { return socket.local_endpoint().port(); }
  tcp::socket socket;
};

class HostStreamTest : public ::testing::Test {
 protected:
  HostStreamTest()
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
        peer(io) {}

  uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Dials the acceptor and waits for both ends.
  std::unique_ptr<HostStream> dialAndAccept() {
    bool connected = false;
    const uint64_t failuresBefore = net.tcpDialFailures();
    ErrorCode dialError = boost::asio::error::would_block;
    ErrorCode ec;
    auto stream = net.dialTCP(loopback, port(), [&](const ErrorCode& e) {
      dialError = e;
      connected = true;
    }, ec);
    EXPECT_FALSE(ec) << ec.message();
    bool accepted = false;
    acceptor.async_accept(peer, [&](const ErrorCode& e) {
      EXPECT_FALSE(e) << e.message();
      accepted = true;
    });
    EXPECT_TRUE(runUntil(io, [&] { return connected && accepted; }));
    EXPECT_FALSE(dialError) << dialError.message();
    EXPECT_EQ(net.tcpDialFailures(), failuresBefore) << "a dial that completed";
    return stream;
  }

  boost::asio::io_context io;
  AsioHostNetwork net{io};
  tcp::acceptor acceptor;
  tcp::socket peer;
};

TEST_F(HostStreamTest, carries_bytes_both_ways) {
  auto stream = dialAndAccept();
  ASSERT_TRUE(stream);
  Bytes request = test::bytesOf("GET / HTTP/1.0\r\n\r\n");
  size_t written = 0;
  stream->write(request, [&](const ErrorCode& ec, size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  ASSERT_TRUE(runUntil(io, [&] { return written > 0; }));
  // Loopback takes a small write whole.
  EXPECT_EQ(written, request.size());
  Bytes got(request.size());
  boost::asio::read(peer, boost::asio::buffer(got));
  EXPECT_EQ(got, request);

  // Nothing waiting: the read answers at once instead of blocking.
  Bytes buffer(4096);
  MutableByteSpan one[] = {MutableByteSpan(buffer)};
  ErrorCode ec;
  EXPECT_EQ(stream->tryRead(one, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::would_block);

  boost::asio::write(peer, boost::asio::buffer("answer", 6));
  bool ready = false;
  stream->waitReadable([&](const ErrorCode& e) {
    EXPECT_FALSE(e);
    ready = true;
  });
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  // One read fills the buffers in turn.
  Bytes head(2);
  MutableByteSpan two[] = {MutableByteSpan(head), MutableByteSpan(buffer)};
  size_t n = stream->tryRead(two, ec);
  EXPECT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(head, test::bytesOf("an"));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), test::bytesOf("swer"));

  // The host's close reads as the end of the stream.
  peer.shutdown(tcp::socket::shutdown_send);
  ready = false;
  stream->waitReadable([&](const ErrorCode&) { ready = true; });
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  EXPECT_EQ(stream->tryRead(one, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// The options are on the dialled socket itself; find it by its local port,
// which the accepting side sees as the remote port.
TEST_F(HostStreamTest, keepalive_fifteen_seconds_and_no_delay) {
  auto stream = dialAndAccept();
  ASSERT_TRUE(stream);
  uint16_t dialledFrom = peer.remote_endpoint().port();
  int found = -1;
  for (int fd = 0; fd < 4096 && found < 0; ++fd) {
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof remote;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != dialledFrom) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) continue;
    if (ntohs(remote.sin_port) == port()) found = fd;
  }
  ASSERT_GE(found, 0);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(found, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(HostStreamTest, refused_port_fails_the_dial) {
  ClosedPort closed(io);
  ErrorCode result;
  bool done = false;
  ErrorCode ec;
  auto stream = net.dialTCP(loopback, closed.port(), [&](const ErrorCode& e) {
    result = e;
    done = true;
  }, ec);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(runUntil(io, [&] { return done; }));
  EXPECT_EQ(result, boost::asio::error::connection_refused);
  EXPECT_EQ(net.tcpDialFailures(), 1u);
}

TEST_F(HostStreamTest, close_abandons_a_dial_in_progress) {
  FullListener full(io);
  int calls = 0;
  ErrorCode result;
  ErrorCode ec;
  auto stream = net.dialTCP(loopback, full.port(), [&](const ErrorCode& e) {
    result = e;
    ++calls;
  }, ec);
  ASSERT_TRUE(stream);
  io.poll();
  EXPECT_EQ(calls, 0) << "the dial to a full accept queue should hang";
  stream->close();
  stream->close();
  ASSERT_TRUE(runUntil(io, [&] { return calls > 0; }));
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
  io.poll();
  EXPECT_EQ(calls, 1);
  stream.reset();
  EXPECT_EQ(net.tcpDialFailures(), 1u) << "an abandoned dial counts once";
}

// A flow that ends drops its stream with operations still queued; their
// handlers (which would touch the flow) must never run.
TEST_F(HostStreamTest, dropped_stream_never_calls_back) {
  {
    FullListener full(io);
    bool called = false;
    ErrorCode ec;
    auto stream = net.dialTCP(loopback, full.port(), [&](const ErrorCode&) { called = true; }, ec);
    io.poll();
    stream.reset();
    io.restart();
    io.poll();
    EXPECT_FALSE(called) << "connect handler ran after the stream was dropped";
    EXPECT_EQ(net.tcpDialFailures(), 1u) << "a dial dropped before it completed";
  }
  auto stream = dialAndAccept();
  ASSERT_TRUE(stream);
  bool called = false;
  stream->waitReadable([&](const ErrorCode&) { called = true; });
  // The data arrives while the wait is queued, then the stream goes away.
  boost::asio::write(peer, boost::asio::buffer("late", 4));
  stream.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(called) << "readiness handler ran after the stream was dropped";
}

TEST_F(HostStreamTest, close_aborts_a_pending_wait_and_is_idempotent) {
  auto stream = dialAndAccept();
  ASSERT_TRUE(stream);
  int calls = 0;
  ErrorCode result;
  stream->waitReadable([&](const ErrorCode& ec) {
    result = ec;
    ++calls;
  });
  stream->close();
  stream->close();
  ASSERT_TRUE(runUntil(io, [&] { return calls > 0; }));
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
  // The host sees the connection end.
  char c;
  ErrorCode ec;
  peer.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

// After shutdownSend the host reads the end of the stream, and its answer
// still comes back.
TEST_F(HostStreamTest, shutdown_send_keeps_the_answer_flowing) {
  auto stream = dialAndAccept();
  ASSERT_TRUE(stream);
  stream->shutdownSend();
  char c;
  ErrorCode ec;
  peer.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  boost::asio::write(peer, boost::asio::buffer("after", 5));
  peer.close();

  Bytes buffer(4096), got;
  bool ended = false;
  std::function<void()> next = [&] {
    stream->waitReadable([&](const ErrorCode& waitError) {
      EXPECT_FALSE(waitError);
      for (int i = 0; i < 100; ++i) {
        ErrorCode e;
        MutableByteSpan room[] = {MutableByteSpan(buffer)};
        size_t n = stream->tryRead(room, e);
        got.insert(got.end(), buffer.begin(), buffer.begin() + ptrdiff_t(n));
        if (e == boost::asio::error::would_block) return next();
        if (e) {
          EXPECT_EQ(e, boost::asio::error::eof);
          ended = true;
          return;
        }
      }
    });
  };
  next();
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  EXPECT_EQ(got, test::bytesOf("after"));
}

// Out of descriptors: the dial fails at once, without a callback, so the
// flow can answer it like a failed dial and everything else goes on.
TEST_F(HostStreamTest, no_descriptor_left_fails_synchronously) {
  if (test::addressSanitizer)
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own to check calls";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  uint16_t to = port();
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  bool called = false;
  ErrorCode ec;
  auto stream = net.dialTCP(loopback, to, [&](const ErrorCode&) { called = true; }, ec);
  ErrorCode udpError;
  auto datagram = net.openUDP(loopback, 9, udpError);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(stream);
  EXPECT_EQ(ec, boost::asio::error::no_descriptors);
  EXPECT_EQ(net.tcpDialFailures(), 1u);
  EXPECT_FALSE(datagram);
  EXPECT_EQ(udpError, boost::asio::error::no_descriptors);
  io.poll();
  EXPECT_FALSE(called);
}

class HostDatagramTest : public ::testing::Test {
 protected:
  HostDatagramTest()
      : server(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  uint16_t port() const { return server.local_endpoint().port(); }

  boost::asio::io_context io;
  AsioHostNetwork net{io};
  udp::socket server;
};

// Waiting lends no buffer; the datagrams are then taken one by one until
// the queue is empty.
TEST_F(HostDatagramTest, readiness_then_non_blocking_receives) {
  ErrorCode ec;
  auto datagram = net.openUDP(loopback, port(), ec);
  ASSERT_TRUE(datagram);
  datagram->send(test::bytesOf("hi"));
  char got[16];
  udp::endpoint client;
  server.receive_from(boost::asio::buffer(got), client);
  server.send_to(boost::asio::buffer("one", 3), client);
  server.send_to(boost::asio::buffer("two!", 4), client);

  bool ready = false;
  datagram->waitReadable([&](const ErrorCode& e) {
    EXPECT_FALSE(e);
    ready = true;
  });
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  Bytes buffer(2048);
  IPv4 from{};
  uint16_t fromPort = 0;
  size_t n = datagram->tryReceive(buffer, from, fromPort, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + ptrdiff_t(n)), test::bytesOf("one"));
  EXPECT_EQ(from, loopback);
  EXPECT_EQ(fromPort, port());
  n = datagram->tryReceive(buffer, from, fromPort, ec);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + ptrdiff_t(n)), test::bytesOf("two!"));
  datagram->tryReceive(buffer, from, fromPort, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);

  // A wait still queued when the flow drops its socket never calls back.
  bool called = false;
  datagram->waitReadable([&](const ErrorCode&) { called = true; });
  server.send_to(boost::asio::buffer("three", 5), client);
  datagram.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(called);
}

// Linux refuses to connect a UDP socket to the broadcast address unless
// broadcasts are allowed; opening one sends nothing.
TEST_F(HostDatagramTest, broadcast_destination_is_allowed) {
  ErrorCode ec;
  auto datagram = net.openUDP(IPv4{255, 255, 255, 255}, 9, ec);
  EXPECT_TRUE(datagram) << ec.message();
}

// A connected UDP socket learns of a closed port from the ICMP answer: the
// socket turns readable and the receive fails, which is how a flow's
// reader sees the error.
TEST_F(HostDatagramTest, closed_port_fails_the_receive) {
  udp::endpoint at = server.local_endpoint();
  server.close();
  ErrorCode ec;
  auto datagram = net.openUDP(loopback, at.port(), ec);
  ASSERT_TRUE(datagram);
  bool ready = false;
  datagram->waitReadable([&](const ErrorCode& e) {
    EXPECT_FALSE(e);
    ready = true;
  });
  datagram->send(test::bytesOf("x"));
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  Bytes buffer(2048);
  IPv4 from{};
  uint16_t fromPort = 0;
  datagram->tryReceive(buffer, from, fromPort, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// With its errors kept (-udp-errors), the socket tells who said the port
// is closed, and the refusal no longer waits for the next receive.
TEST_F(HostDatagramTest, kept_error_of_a_closed_port_names_the_destination_and_clears_the_refusal) {
  udp::endpoint at = server.local_endpoint();
  server.close();
  ErrorCode ec;
  auto datagram = net.openUDP(loopback, at.port(), ec);
  ASSERT_TRUE(datagram);
  EXPECT_FALSE(datagram->keepErrors());
  EXPECT_FALSE(datagram->setTtl(5));
  bool ready = false;
  datagram->waitReadable([&](const ErrorCode& e) {
    EXPECT_FALSE(e);
    ready = true;
  });
  datagram->send(test::bytesOf("x"));
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  Bytes quoted(64);
  HostIcmpError error;
  size_t n = datagram->tryReceiveError(quoted, error, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(error.reporter, loopback);
  EXPECT_EQ(error.type, 3);
  EXPECT_EQ(error.code, 3);
  // What follows the UDP header of our datagram.
  EXPECT_EQ(Bytes(quoted.begin(), quoted.begin() + ptrdiff_t(n)), test::bytesOf("x"));
  datagram->tryReceiveError(quoted, error, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  IPv4 from{};
  uint16_t fromPort = 0;
  datagram->tryReceive(quoted, from, fromPort, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

// An echo socket of the host, where net.ipv4.ping_group_range lets this
// process open one: the request leaves with the host's identifier, and its
// reply comes back with it.
TEST(HostEcho, echo_to_loopback_is_answered_with_the_hosts_identifier) {
  boost::asio::io_context io;
  AsioHostNetwork net{io};
  ErrorCode ec;
  auto echo = net.openEcho(loopback, ec);
  if (!echo && ec == boost::asio::error::access_denied) {
    GTEST_SKIP() << "net.ipv4.ping_group_range leaves out this process's group";
  }
  ASSERT_TRUE(echo) << ec.message();
  EXPECT_FALSE(echo->setTtl(3));
  bool ready = false;
  echo->waitReadable([&](const ErrorCode& e) {
    EXPECT_FALSE(e);
    ready = true;
  });
  Bytes request{8, 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
  put16(&request[2], checksum(request));
  ASSERT_FALSE(echo->send(request));
  ASSERT_TRUE(runUntil(io, [&] { return ready; }));
  Bytes reply(2048);
  IPv4 from{};
  size_t n = echo->tryReceive(reply, from, ec);
  ASSERT_FALSE(ec) << ec.message();
  reply.resize(n);
  EXPECT_EQ(from, loopback);
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(checksum(reply), 0);
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.end()), Bytes(request.begin() + 6, request.end()));
  echo->tryReceive(reply, from, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  HostIcmpError error;
  echo->tryReceiveError(reply, error, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST_F(HostDatagramTest, close_aborts_the_wait) {
  ErrorCode ec;
  auto datagram = net.openUDP(loopback, port(), ec);
  ASSERT_TRUE(datagram);
  int calls = 0;
  ErrorCode result;
  datagram->waitReadable([&](const ErrorCode& e) {
    result = e;
    ++calls;
  });
  datagram->close();
  datagram->close();
  ASSERT_TRUE(runUntil(io, [&] { return calls > 0; }));
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace nb
