// The trivial relay: the gateway's host hop for UDP and nothing else. Each
// message is an Ethernet frame of a UDP datagram; its payload leaves by one
// connected host UDP socket, and each datagram that comes back returns as
// a message behind the request's headers turned round. No ARP, DHCP,
// flows or checksums: what is left is what the hop itself costs.
#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "browser/peers/ws_listener.hpp"

namespace nbpeers {

namespace {

// Answers waiting for the WebSocket while one is written.
constexpr size_t maxQueued = 64;
constexpr size_t maxDatagram = 65507;

void put16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

struct RelaySession : std::enable_shared_from_this<RelaySession> {
  RelaySession(std::shared_ptr<WsStream> s, udp::socket u) : ws(std::move(s)), host(std::move(u)) {}
  std::shared_ptr<WsStream> ws;
  udp::socket host;
  beast::flat_buffer incoming;
  // The last request's headers, as the answers' template.
  std::array<uint8_t, udpFrameHeaderLen> request{};
  std::vector<uint8_t> datagram = std::vector<uint8_t>(maxDatagram);
  std::deque<std::vector<uint8_t>> queued;
  bool writing = false;

  void start() {
    readMessage();
    receiveDatagram();
  }
  void readMessage() {
    ws->async_read(incoming, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->host.close();
      auto data = self->incoming.cdata();
      if (data.size() >= udpFrameHeaderLen) {
        std::memcpy(self->request.data(), data.data(), udpFrameHeaderLen);
        boost::system::error_code ignored;
        self->host.send(asio::buffer(data + udpFrameHeaderLen), 0, ignored);
      }
      self->incoming.consume(self->incoming.size());
      self->readMessage();
    });
  }
  void receiveDatagram() {
    host.async_receive(asio::buffer(datagram), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted || !self->host.is_open()) return;
      if (!ec && self->queued.size() < maxQueued) self->queue(n);
      self->receiveDatagram();
    });
  }
  // The answer's frame: addresses and ports swapped, lengths its own.
  void queue(size_t n) {
    std::array<uint8_t, udpFrameHeaderLen> h;
    const uint8_t* r = request.data();
    std::memcpy(&h[0], r + 6, 6);
    std::memcpy(&h[6], r, 6);
    std::memcpy(&h[12], r + 12, 2 + 20);
    put16(&h[16], 20 + 8 + n);
    std::memcpy(&h[26], r + 30, 4);
    std::memcpy(&h[30], r + 26, 4);
    std::memcpy(&h[34], r + 36, 2);
    std::memcpy(&h[36], r + 34, 2);
    put16(&h[38], 8 + n);
    put16(&h[40], 0);
    std::vector<uint8_t> message(h.begin(), h.end());
    message.insert(message.end(), datagram.begin(), datagram.begin() + ptrdiff_t(n));
    queued.push_back(std::move(message));
    writeNext();
  }
  void writeNext() {
    if (writing || queued.empty()) return;
    writing = true;
    ws->async_write(asio::buffer(queued.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->writing = false;
      self->queued.pop_front();
      if (!ec) self->writeNext();
    });
  }
};

}  // namespace

int wsUdpRelay(const tcp::endpoint& at, const udp::endpoint& to) {
  asio::io_context io;
  return serveWebSockets(at, "ws-udp-relay", io, [&io, to](std::shared_ptr<WsStream> ws) {
    udp::socket host(io);
    boost::system::error_code ec;
    host.open(udp::v4(), ec);
    if (!ec) host.connect(to, ec);
    if (ec) return;
    std::make_shared<RelaySession>(std::move(ws), std::move(host))->start();
  });
}

}  // namespace nbpeers
