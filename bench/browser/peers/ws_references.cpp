// The two WebSocket references: an echo, and a stream as fast as the page
// takes it (the socket's back-pressure paces it, as it paces the gateway).
#include <vector>

#include "browser/peers/ws_listener.hpp"

namespace nbpeers {

namespace {

// Reads a message and writes it back, one at a time.
struct EchoSession : std::enable_shared_from_this<EchoSession> {
  explicit EchoSession(std::shared_ptr<WsStream> s) : ws(std::move(s)) {}
  std::shared_ptr<WsStream> ws;
  beast::flat_buffer buffer;

  void read() {
    ws->async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return;
      self->ws->async_write(self->buffer.data(), [self](boost::system::error_code ec, size_t) {
        if (ec) return;
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    });
  }
};

// Writes the same frame-sized message again as soon as the last one is
// taken. What the page sends is read and dropped, so that a page that
// answers its messages (as a TCP receiver acknowledges) can be measured
// too, and so that the page's close ends the session.
struct StreamSession : std::enable_shared_from_this<StreamSession> {
  explicit StreamSession(std::shared_ptr<WsStream> s) : ws(std::move(s)) {}
  std::shared_ptr<WsStream> ws;
  std::vector<uint8_t> message = std::vector<uint8_t>(frameLen, 0x5a);
  beast::flat_buffer incoming;
  bool closed = false;

  void start() {
    write();
    read();
  }
  void read() {
    ws->async_read(incoming, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->closed = true;
        return;
      }
      self->incoming.consume(self->incoming.size());
      self->read();
    });
  }
  void write() {
    ws->async_write(asio::buffer(message), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec && !self->closed) self->write();
    });
  }
};

}  // namespace

int wsEcho(const tcp::endpoint& at) {
  asio::io_context io;
  return serveWebSockets(at, "ws-echo", io, [](std::shared_ptr<WsStream> ws) {
    std::make_shared<EchoSession>(std::move(ws))->read();
  });
}

int wsStream(const tcp::endpoint& at) {
  asio::io_context io;
  return serveWebSockets(at, "ws-stream", io, [](std::shared_ptr<WsStream> ws) {
    std::make_shared<StreamSession>(std::move(ws))->start();
  });
}

}  // namespace nbpeers
