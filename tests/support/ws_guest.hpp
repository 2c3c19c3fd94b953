// A guest driven over a real gateway's WebSocket, for tests of the binary
// (directly or through a proxy). The pieces go from the bottom up:
// - openBrowser: the upgrade on a chosen path, as a browser makes it;
// - nextGuestFrame and nextSegmentBy: the next Ethernet frame for the
//   guest, and the next TCP segment of one connection, read back as
//   ReceivedTcp;
// - pingAnswered, dhcpOffered: one exchange each with the gateway;
// - WsTcpFlow: one TCP connection small enough to be written by hand;
// - WsGuest: the gateway binary started on a free port with one browser
//   connection to it, every frame sent and received kept in order, so
//   that a test can hold them against what the gateway recorded.
// Every wait has a deadline and every loop a count.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/guest_service_frames.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/received_frames.hpp"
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

// The next binary frame the gateway sent within `within`, skipping any
// other.
inline std::optional<Bytes> nextGuestFrame(TestSocket& s, std::chrono::milliseconds within = 10s) {
  Deadline d = after(within);
  for (int i = 0; i < 10'000; ++i) {
    auto f = readFrame(s, std::chrono::milliseconds(msLeft(d)));
    if (!f) return std::nullopt;
    if (f->opcode == ws::opBinary) return std::move(f->payload);
  }
  return std::nullopt;
}

// The next TCP segment the gateway sends to `guestPort` from `serverPort`
// before `d`; other frames are passed over.
inline std::optional<ReceivedTcp> nextSegmentBy(TestSocket& s, uint16_t guestPort, uint16_t serverPort,
                                                Deadline d) {
  for (int i = 0; i < 100'000 && msLeft(d) > 0; ++i) {
    auto f = nextGuestFrame(s, std::chrono::milliseconds(msLeft(d)));
    if (!f) return std::nullopt;
    auto seg = readTcpFrame(*f);
    if (seg && seg->dstPort == guestPort && seg->srcPort == serverPort) return seg;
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
  constexpr size_t fixedLen = 240, yiaddrAt = 16;
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  if (!s.send(clientFrame(ws::opBinary, guestDHCP(discover)))) return std::nullopt;
  for (int i = 0; i < 20; ++i) {
    auto f = nextGuestFrame(s);
    if (!f) return std::nullopt;
    auto u = readUdpFrame(*f);
    if (!u || u->srcPort != 67 || u->data.size() < fixedLen) continue;
    IPv4 yiaddr;
    std::copy_n(u->data.begin() + yiaddrAt, 4, yiaddr.begin());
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
      if (!seg || seg->has(tcpflag::RST)) break;
      if (seg->data.empty() || seg->seq != rcvNext_) continue;
      got.append(seg->data.begin(), seg->data.end());
      rcvNext_ += uint32_t(seg->data.size());
      if (!send(s, tcpflag::ACK, {})) break;
    }
    return got;
  }

 private:
  bool send(TestSocket& s, uint8_t flags, ByteSpan data) {
    return s.send(clientFrame(ws::opBinary, guestTCP(leaseIP, guestPort_, loopbackIP, serverPort_,
                                                     sndNext_, rcvNext_, flags, data)));
  }
  std::optional<ReceivedTcp> nextSegment(TestSocket& s) {
    return nextSegmentBy(s, guestPort_, serverPort_, after(10s));
  }

  uint16_t guestPort_, serverPort_;
  uint32_t sndNext_ = 0x1000;
  uint32_t rcvNext_ = 0;
};

class WsGuest {
 public:
  // Starts the gateway on a free loopback port with `extra` options and
  // waits until it accepts. False (with the reason in `problem`) when it
  // could not be started.
  bool launch(std::vector<std::string> extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      std::vector<std::string> args{"-port", std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      if (!proc->start(args)) return fail("cannot start the binary");
      if (!proc->waitForOutput("set Bridge URL in the web app to this address\n"))
        return fail("no banner: " + proc->err);
      if (TestSocket::connect(port)) return true;
      proc->waitExit();
      if (proc->err.find("in use") == std::string::npos) return fail("not listening: " + proc->err);
    }
    return fail("no free port");
  }

  // Opens the browser connection.
  bool connect() {
    BrowserAttempt a = openBrowser(port, "/net");
    if (a.status == 0) return fail("no handshake");
    if (a.status != 101) return fail("upgrade refused: status " + std::to_string(a.status));
    ws = std::move(a.socket);
    return true;
  }

  bool send(ByteSpan frame) {
    sent.emplace_back(frame.begin(), frame.end());
    return ws.send(clientFrame(ws::opBinary, frame));
  }

  // The next frame for the guest for which `wanted` holds; every frame read
  // on the way is kept in `received`.
  template <class Pred>
  std::optional<Bytes> receive(Pred wanted, std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    for (int i = 0; i < 10'000 && msLeft(d) > 0; ++i) {
      auto f = nextGuestFrame(ws, std::chrono::milliseconds(msLeft(d)));
      if (!f) return std::nullopt;
      received.push_back(*f);
      if (wanted(*f)) return f;
    }
    return std::nullopt;
  }

  // An HTTP GET on a connection of its own; the response, or nothing.
  std::optional<HttpResponse> get(std::string_view target) {
    auto s = TestSocket::connect(port);
    if (!s) return std::nullopt;
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!s->send(request)) return std::nullopt;
    return readResponse(*s);
  }

  // Stops the gateway as a user would (SIGTERM) and waits for it to end.
  void stop() {
    ::kill(proc->pid(), SIGTERM);
    proc->waitExit();
  }

  uint16_t port = 0;
  std::unique_ptr<BridgeProcess> proc;
  TestSocket ws;
  std::vector<Bytes> sent, received;
  std::string problem;

 private:
  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }
};

}  // namespace nb::test
