// The byte stream of one HTTP connection of the listener: the accepted
// socket as it is, or, on a TLS listener once the handshake has begun, the
// same socket through its TLS session (tls_session.hpp). Beast's HTTP
// reads and writes run on either: it is an asynchronous stream in Asio's
// sense. A deadline set before an operation ends it with
// beast::error::timeout when it passes.
//
// On the plain socket every call is beast::tcp_stream's own. Through TLS, an
// operation tries at once and waits for the socket's readiness only when
// the session says so; its handler is always posted, never called from
// inside the call that started it.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <utility>

#include "link/tls_session.hpp"

namespace nb {

class LinkStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  explicit LinkStream(tcp::socket socket);

  executor_type get_executor() { return tcp_.get_executor(); }
  tcp::socket& socket() { return tcp_.socket(); }

  // The operations started from now fail with beast::error::timeout once
  // `d` has passed, or at `t`.
  void expires_after(std::chrono::steady_clock::duration d) {
    expires_at(std::chrono::steady_clock::now() + d);
  }
  void expires_at(std::chrono::steady_clock::time_point t);

  // Begins TLS on the socket with `context`'s certificate; `early` holds the
  // bytes already read from it. False when OpenSSL is out of memory.
  bool beginTls(SSL_CTX* context, ByteSpan early);
  // The session, once TLS has begun.
  const TlsSession* tls() const { return tls_.get(); }

  // The server's handshake; `handler(error_code)`.
  template <class Handler>
  void async_handshake(Handler&& handler) {
    startTls([s = tls_.get()] { return s->handshake(); },
             [h = std::forward<Handler>(handler)](const error_code& ec, size_t) mutable { h(ec); });
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!tls_) return tcp_.async_read_some(b, std::move(handler));
          auto first = firstBuffer<boost::asio::mutable_buffer>(b);
          MutableByteSpan into(static_cast<uint8_t*>(first.data()), first.size());
          startTls([s = tls_.get(), into] { return s->read(into); }, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!tls_) return tcp_.async_write_some(b, std::move(handler));
          auto first = firstBuffer<boost::asio::const_buffer>(b);
          ByteSpan from(static_cast<const uint8_t*>(first.data()), first.size());
          startTls([s = tls_.get(), from] { return s->write(from); }, std::move(handler));
        },
        token, buffers);
  }

  // Sends nothing more; through TLS, the close_notify alert goes first.
  void shutdownSend();
  void close();
  // The socket, and its TLS session once TLS has begun: for the browser
  // connection that takes over.
  std::pair<tcp::socket, std::unique_ptr<TlsSession>> release();

 private:
  // What expires_after() set, shared with the timer's handler, which may
  // run after the stream is gone.
  struct Deadline {
    explicit Deadline(const executor_type& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool expired = false;
  };

  // One TLS operation: `step` tried now and after each wait it asks for.
  template <class Step, class Handler>
  struct TlsOp {
    LinkStream* stream;
    Step step;
    Handler handler;

    void operator()(error_code waited = {}) {
      if (stream->deadline_->expired) return finish(boost::beast::error::timeout, 0);
      if (waited) return finish(waited, 0);
      TlsSession::Io io = step();
      if (io.wait == TlsSession::Wait::None) return finish(io.error, io.bytes);
      stream->tcp_.socket().async_wait(io.wait == TlsSession::Wait::Readable
                                           ? tcp::socket::wait_read
                                           : tcp::socket::wait_write,
                                       std::move(*this));
    }
    void finish(const error_code& ec, size_t n) {
      boost::asio::post(stream->get_executor(), boost::asio::append(std::move(handler), ec, n));
    }
  };

  template <class Step, class Handler>
  void startTls(Step step, Handler&& handler) {
    TlsOp<Step, std::decay_t<Handler>>{this, std::move(step), std::forward<Handler>(handler)}();
  }

  // A TLS record carries one buffer: the first that is not empty (an
  // operation on a stream may do less than it was given).
  template <class Buffer, class Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  boost::beast::tcp_stream tcp_;
  std::unique_ptr<TlsSession> tls_;
  std::shared_ptr<Deadline> deadline_;
};

}  // namespace nb
