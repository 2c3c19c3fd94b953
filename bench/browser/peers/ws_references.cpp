// The two WebSocket references: an echo, and a stream as fast as the page
// takes it (the socket's back-pressure paces it, as it paces the gateway).
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

#include "browser/peers/ws_listener.hpp"
#include "link/websocket_frame.hpp"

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

// Writes frame-sized messages as fast as the socket takes them, many to a
// write: after the handshake the session writes ready-made WebSocket
// frames straight to the socket, as the gateway writes its queue, so that
// the reference pays no system call per message. What the page sends is
// read and dropped (so that a page that answers its messages, as a TCP
// receiver acknowledges, can be measured too), but for its Close, which is
// answered once the write under way is done; the stream stops there, so
// that the page's next workload does not find this one still pouring in.
struct StreamSession : std::enable_shared_from_this<StreamSession> {
  static constexpr size_t framesPerWrite = 43;  // about 64 KiB
  static constexpr size_t readBuffer = 64 * 1024;

  explicit StreamSession(std::shared_ptr<WsStream> s) : ws(std::move(s)) {
    uint8_t header[nb::ws::maxHeaderLen];
    size_t headerLen = nb::ws::wsWriteHeader(header, nb::ws::opBinary, frameLen);
    for (size_t i = 0; i < framesPerWrite; ++i) {
      batch.insert(batch.end(), header, header + headerLen);
      batch.insert(batch.end(), frameLen, 0x5a);
    }
  }
  std::shared_ptr<WsStream> ws;
  std::vector<uint8_t> batch;
  std::vector<uint8_t> incoming = std::vector<uint8_t>(readBuffer);
  size_t held = 0;
  bool closing = false;

  void start() {
    write();
    read();
  }
  void read() {
    ws->next_layer().async_read_some(
        asio::buffer(incoming.data() + held, incoming.size() - held),
        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (ec) {
            self->closing = true;
            return;
          }
          self->held += n;
          if (self->takeFrames()) self->read();
        });
  }
  // Drops the page's whole frames; false once its Close (or a frame
  // larger than the buffer) has come.
  bool takeFrames() {
    for (;;) {
      auto f = nb::ws::wsParseFrame({incoming.data(), held}, readBuffer - nb::ws::maxHeaderLen);
      if (f.status == nb::ws::ParseStatus::NeedMore) return true;
      if (f.status == nb::ws::ParseStatus::TooLarge || f.opcode == nb::ws::opClose) {
        closing = true;
        return false;
      }
      std::memmove(incoming.data(), incoming.data() + f.consumed, held - f.consumed);
      held -= f.consumed;
    }
  }
  void write() {
    if (closing) return answerClose();
    asio::async_write(ws->next_layer(), asio::buffer(batch), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (!ec) self->write();
    });
  }
  void answerClose() {
    static constexpr uint8_t closeFrame[2] = {0x80 | nb::ws::opClose, 0};
    asio::async_write(ws->next_layer(), asio::buffer(closeFrame), [self = shared_from_this()](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      self->ws->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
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
