// The hosts the page downloads from: a UDP stream paced by the receiver,
// and a TCP source.
//
// The UDP stream: a "GO" datagram starts it towards its sender; datagrams
// of streamPayloadLen bytes follow, each opening with its sequence number
// (32 bits, big-endian, from 1). The receiver answers "ACK" and the
// highest number it has seen; at most `window` datagrams are sent beyond
// that. A datagram lost on the way (a full socket buffer) does not hold
// the stream up, since a later number acknowledges it too; when no
// acknowledgment comes for a tick with the window full (an ACK lost), a
// burst past the window is sent. "END" stops it.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "browser/peers/peers.hpp"

namespace nbpeers {

namespace {

using namespace std::chrono_literals;

constexpr auto stallTick = 10ms;
constexpr uint32_t stallBurst = 32;
constexpr size_t sourceChunk = 64 * 1024;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class UdpStreamer {
 public:
  UdpStreamer(asio::io_context& io, uint32_t window) : socket_(io), tick_(io), window_(window) {}

  bool open(const udp::endpoint& at) {
    boost::system::error_code ec;
    socket_.open(at.protocol(), ec);
    if (!ec) socket_.bind(at, ec);
    if (ec) {
      std::fprintf(stderr, "udp-stream: cannot bind %s:%u: %s\n", at.address().to_string().c_str(),
                   at.port(), ec.message().c_str());
      return false;
    }
    socket_.non_blocking(true, ec);
    receive();
    return true;
  }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(control_), from_, [this](boost::system::error_code ec, size_t n) {
      if (!ec) take(n);
      receive();
    });
  }
  void take(size_t n) {
    const uint8_t* c = control_.data();
    if (n == 2 && std::memcmp(c, "GO", 2) == 0) {
      peer_ = from_;
      streaming_ = true;
      next_ = 1;
      acked_ = 0;
      sent_ = stalls_ = 0;
      ackedSinceTick_ = true;
      startTick();
    } else if (n == 7 && std::memcmp(c, "ACK", 3) == 0 && from_ == peer_) {
      uint32_t seen = be32(c + 3);
      if (int32_t(seen - acked_) > 0) acked_ = seen;
      ackedSinceTick_ = true;
    } else if (n == 3 && std::memcmp(c, "END", 3) == 0 && from_ == peer_ && streaming_) {
      streaming_ = false;
      tick_.cancel();
      std::fprintf(stderr, "udp-stream: %u datagrams sent, %u stalls\n", sent_, stalls_);
    }
    send();
  }
  void send() {
    while (streaming_ && next_ - acked_ <= window_) {
      payload_[0] = uint8_t(next_ >> 24);
      payload_[1] = uint8_t(next_ >> 16);
      payload_[2] = uint8_t(next_ >> 8);
      payload_[3] = uint8_t(next_);
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(payload_), peer_, 0, ec);
      if (ec == asio::error::would_block) {
        socket_.async_wait(udp::socket::wait_write, [this](boost::system::error_code) { send(); });
        return;
      }
      ++next_;
      ++sent_;
    }
  }
  void startTick() {
    tick_.expires_after(stallTick);
    tick_.async_wait([this](boost::system::error_code ec) {
      if (ec || !streaming_) return;
      if (!ackedSinceTick_ && next_ - acked_ > window_) {
        ++stalls_;
        acked_ = next_ - window_ + stallBurst;
        send();
      }
      ackedSinceTick_ = false;
      startTick();
    });
  }

  udp::socket socket_;
  asio::steady_timer tick_;
  uint32_t window_;
  std::array<uint8_t, 64> control_{};
  udp::endpoint from_, peer_;
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(streamPayloadLen, 0x75);
  bool streaming_ = false;
  bool ackedSinceTick_ = false;
  uint32_t next_ = 1, acked_ = 0;
  uint32_t sent_ = 0, stalls_ = 0;
};

// Writes chunk after chunk until the connection fails.
struct SourceSession : std::enable_shared_from_this<SourceSession> {
  explicit SourceSession(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(sourceChunk, 0x73);

  void write() {
    asio::async_write(socket, asio::buffer(chunk), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec) self->write();
    });
  }
};

void acceptSources(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<SourceSession>(std::move(socket))->write();
    acceptSources(acceptor);
  });
}

}  // namespace

int udpStream(const udp::endpoint& at, uint32_t window) {
  asio::io_context io;
  UdpStreamer streamer(io, window);
  if (!streamer.open(at)) return 1;
  io.run();
  return 0;
}

int tcpSource(const tcp::endpoint& at) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (!listenOn(acceptor, at, "tcp-source")) return 1;
  acceptSources(acceptor);
  io.run();
  return 0;
}

}  // namespace nbpeers
