// A guest driven over a real gateway's WebSocket, for tests of the binary
// (directly or through a proxy): the upgrade on a chosen path, a DHCP
// exchange, and one TCP connection small enough to be written by hand, to
// an echo server on 127.0.0.1 that runs on a thread of its own.
#pragma once

#include <boost/asio.hpp>

#include <optional>
#include <string>
#include <thread>

#include "support/guest_service_frames.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/ws_client.hpp"

namespace nb::test {

// A browser connection to ws://127.0.0.1:port/path: the status of the
// answer (101 when upgraded), the cookie it set ("name=value", as a
// browser keeps it and sends it back), and the socket, its handshake
// consumed. The head is not compared byte for byte, so that a proxy may
// rewrite it.
struct BrowserAttempt {
  int status = 0;
  std::string cookie;
  TestSocket socket;
};

// `from`: the loopback address to connect from; nullptr: the kernel's choice.
// `tls`: through TLS with this client context (wss://); nullptr: plain.
inline BrowserAttempt openBrowser(uint16_t port, std::string_view path,
                                  std::string_view cookie = {}, const char* from = nullptr,
                                  SSL_CTX* tls = nullptr) {
  BrowserAttempt a;
  auto s = TestSocket::connectFrom(from, port);
  std::string cookieLine = cookie.empty() ? "" : "Cookie: " + std::string(cookie) + "\r\n";
  if (s && tls && !s->startTls(tls)) return a;
  if (!s || !s->send(upgradeRequestFor(path, cookieLine))) return a;
  if (auto r = readResponse(*s)) {
    a.status = r->status;
    const std::string& set = r->headers["set-cookie"];
    a.cookie = set.substr(0, set.find(';'));
  }
  a.socket = std::move(*s);
  return a;
}

// The next binary frame the gateway sent, skipping any other.
inline std::optional<Bytes> nextGuestFrame(TestSocket& s) {
  for (int i = 0; i < 100; ++i) {
    auto f = readFrame(s);
    if (!f) return std::nullopt;
    if (f->opcode == ws::opBinary) return f->payload;
  }
  return std::nullopt;
}

// A ping of the gateway from the guest behind `browser`, answered.
inline bool pingAnswered(TestSocket& browser, uint16_t seq) {
  if (!browser.send(clientFrame(ws::opBinary, guestPing(seq)))) return false;
  for (int i = 0; i < 20; ++i) {
    auto f = nextGuestFrame(browser);
    if (!f) return false;
    if (isEchoReply(*f, seq)) return true;
  }
  return false;
}

// Sends a DHCP DISCOVER; the address offered, or nothing.
inline std::optional<IPv4> dhcpOffered(TestSocket& s) {
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  if (!s.send(clientFrame(ws::opBinary, guestDHCP(discover)))) return std::nullopt;
  for (int i = 0; i < 20; ++i) {
    auto f = nextGuestFrame(s);
    if (!f) return std::nullopt;
    // An IPv4/UDP frame from port 67 with the 240-byte fixed part.
    if (f->size() < 42 + 240 || be16(&(*f)[12]) != etherTypeIPv4 || (*f)[23] != protoUDP ||
        be16(&(*f)[34]) != 67)
      continue;
    IPv4 yiaddr;
    std::copy(f->begin() + 58, f->begin() + 62, yiaddr.begin());
    return yiaddr;
  }
  return std::nullopt;
}

// One guest TCP connection to 127.0.0.1:serverPort. Requests are small and
// answered in full before the next, so nothing is ever in flight at a
// reconnect, and nothing needs resending: the WebSocket does not lose frames.
class WsTcpFlow {
 public:
  WsTcpFlow(uint16_t guestPort, uint16_t serverPort) : guestPort_(guestPort), serverPort_(serverPort) {}

  // The handshake; false when no SYN-ACK came.
  bool open(TestSocket& s) {
    if (!send(s, tcpflag::SYN, {})) return false;
    ++sndNext_;
    for (int i = 0; i < 50; ++i) {
      auto seg = nextSegment(s);
      if (!seg) return false;
      if ((seg->flags & (tcpflag::SYN | tcpflag::ACK)) == (tcpflag::SYN | tcpflag::ACK) &&
          seg->ack == sndNext_) {
        rcvNext_ = seg->seq + 1;
        return send(s, tcpflag::ACK, {});
      }
    }
    return false;
  }

  // Sends `request` and reads `expected` bytes of answer, acknowledging
  // each segment; what came (shorter on a timeout or a reset).
  std::string exchange(TestSocket& s, std::string_view request, size_t expected) {
    std::string got;
    if (!send(s, tcpflag::ACK | tcpflag::PSH, bytesOf(request))) return got;
    sndNext_ += uint32_t(request.size());
    for (int i = 0; i < 200 && got.size() < expected; ++i) {
      auto seg = nextSegment(s);
      if (!seg || (seg->flags & tcpflag::RST)) break;
      if (seg->data.empty() || seg->seq != rcvNext_) continue;
      got.append(seg->data.begin(), seg->data.end());
      rcvNext_ += uint32_t(seg->data.size());
      if (!send(s, tcpflag::ACK, {})) break;
    }
    return got;
  }

 private:
  struct Segment {
    uint32_t seq, ack;
    uint8_t flags;
    std::string data;
  };

  bool send(TestSocket& s, uint8_t flags, ByteSpan data) {
    return s.send(clientFrame(ws::opBinary, guestTCP(leaseIP, guestPort_, loopbackIP, serverPort_,
                                                     sndNext_, rcvNext_, flags, data)));
  }

  // The next segment of this connection; other frames are skipped.
  std::optional<Segment> nextSegment(TestSocket& s) {
    for (int i = 0; i < 100; ++i) {
      auto f = nextGuestFrame(s);
      if (!f) return std::nullopt;
      const Bytes& b = *f;
      if (b.size() < 34 || be16(&b[12]) != etherTypeIPv4 || b[23] != protoTCP) continue;
      size_t ip = 14, ipLen = size_t(b[ip] & 0x0f) * 4, total = be16(&b[ip + 2]);
      size_t tcp = ip + ipLen;
      if (b.size() < tcp + 20 || b.size() < ip + total) continue;
      if (be16(&b[tcp]) != serverPort_ || be16(&b[tcp + 2]) != guestPort_) continue;
      size_t dataAt = tcp + size_t(b[tcp + 12] >> 4) * 4;
      if (dataAt > ip + total) continue;
      return Segment{be32(&b[tcp + 4]), be32(&b[tcp + 8]), b[tcp + 13],
                     std::string(b.begin() + ptrdiff_t(dataAt), b.begin() + ptrdiff_t(ip + total))};
    }
    return std::nullopt;
  }

  uint16_t guestPort_, serverPort_;
  uint32_t sndNext_ = 0x1000;
  uint32_t rcvNext_ = 0;
};

// A TCP echo server on 127.0.0.1 with a thread of its own, so that the
// test's thread may block on its sockets.
class EchoServerThread {
 public:
  EchoServerThread()
      : work_(boost::asio::make_work_guard(io_)),
        server_(io_, [](std::shared_ptr<LoopbackServer::Socket> s) { echo(std::move(s)); }),
        thread_([this] { io_.run(); }) {}
  ~EchoServerThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  EchoServerThread(const EchoServerThread&) = delete;
  EchoServerThread& operator=(const EchoServerThread&) = delete;

  uint16_t port() const { return server_.port(); }

 private:
  static void echo(std::shared_ptr<LoopbackServer::Socket> s) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(boost::asio::buffer(*buf), [s, buf](const boost::system::error_code& ec,
                                                           size_t n) {
      if (ec) return;
      boost::asio::async_write(*s, boost::asio::buffer(*buf, n),
                               [s, buf](const boost::system::error_code& ec, size_t) {
                                 if (!ec) echo(s);
                               });
    });
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  LoopbackServer server_;
  std::thread thread_;
};

}  // namespace nb::test
