// Small TCP servers on 127.0.0.1, run on the test's io_context (or, for a
// test that blocks on its own sockets, on a thread of their own), that
// stand for the hosts the guest talks to. Each accepts any number of
// connections and serves them all the same way.
#pragma once

#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "packet/bytes.hpp"
#include "support/prng.hpp"
#include "support/sha256.hpp"

namespace nb::test {

inline const IPv4 loopbackIP{127, 0, 0, 1};

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<void(std::shared_ptr<Socket>)>;

  LoopbackServer(boost::asio::io_context& io, Serve serve, int backlog = 4096,
                 int receiveBuffer = 0)
      : acceptor_(io), serve_(std::move(serve)) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Accepted sockets inherit it: a small buffer keeps a host that does
    // not read from soaking up the whole transfer in the kernel.
    if (receiveBuffer > 0) {
      acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen(backlog);
    acceptNext();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() const { return accepted_; }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, Socket socket) {
      if (ec) return;
      ++accepted_;
      serve_(std::make_shared<Socket>(std::move(socket)));
      acceptNext();
    });
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  size_t accepted_ = 0;
};

// Sends `total` bytes of seeded data, then closes.
class StreamSender : public std::enable_shared_from_this<StreamSender> {
 public:
  StreamSender(std::shared_ptr<LoopbackServer::Socket> s, uint64_t total, uint64_t seed)
      : socket_(std::move(s)), left_(total), rng_(seed), chunk_(64 * 1024) {}
  void start() { fill(); }

  Sha256 sha;
  bool finished = false;
  bool failed = false;  // a write failed: the connection was reset or closed

 private:
  void fill() {
    if (left_ == 0) {
      boost::system::error_code ignored;
      socket_->shutdown(LoopbackServer::Socket::shutdown_send, ignored);
      socket_->close(ignored);
      finished = true;
      return;
    }
    size_t n = size_t(std::min<uint64_t>(left_, chunk_.size()));
    chunk_.resize(n);
    rng_.fill(chunk_);
    sha.update(chunk_);
    left_ -= n;
    boost::asio::async_write(*socket_, boost::asio::buffer(chunk_),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                               if (ec) {
                                 self->failed = true;
                                 return;
                               }
                               self->fill();
                             });
  }

  std::shared_ptr<LoopbackServer::Socket> socket_;
  uint64_t left_;
  Prng rng_;
  Bytes chunk_;
};

// A server that sends each connection it takes `total` bytes of the
// stream seeded `seed`; `sender` is the latest of them.
class StreamServer {
 public:
  StreamServer(boost::asio::io_context& io, uint64_t total, uint64_t seed)
      : server_(io, [this, total, seed](std::shared_ptr<LoopbackServer::Socket> socket) {
          sender = std::make_shared<StreamSender>(std::move(socket), total, seed);
          sender->start();
        }) {}
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;
  uint16_t port() const { return server_.port(); }

  std::shared_ptr<StreamSender> sender;

 private:
  LoopbackServer server_;
};

// Reads until the end of the stream, hashing; then closes. While paused it
// reads nothing, as a stuck host does.
class StreamSink : public std::enable_shared_from_this<StreamSink> {
 public:
  explicit StreamSink(std::shared_ptr<LoopbackServer::Socket> s)
      : socket_(std::move(s)), buffer_(64 * 1024) {}
  void start() {
    if (!paused) readNext();
  }
  void resume() {
    paused = false;
    readNext();
  }

  Sha256 sha;
  bool finished = false;
  bool paused = false;

 private:
  void readNext() {
    socket_->async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->sha.update(ByteSpan(self->buffer_).first(n));
          if (ec) {
            boost::system::error_code ignored;
            self->socket_->close(ignored);
            self->finished = true;
            return;
          }
          self->readNext();
        });
  }

  std::shared_ptr<LoopbackServer::Socket> socket_;
  Bytes buffer_;
};

// Sends `greeting`, shuts down its sending side at once, and then reads
// until the end of the stream, hashing: a host that closes first.
class GreetThenListen : public std::enable_shared_from_this<GreetThenListen> {
 public:
  GreetThenListen(std::shared_ptr<LoopbackServer::Socket> s, Bytes greeting)
      : socket_(std::move(s)), greeting_(std::move(greeting)), buffer_(64 * 1024) {}
  void start() {
    boost::asio::async_write(*socket_, boost::asio::buffer(greeting_),
                             [self = shared_from_this()](const boost::system::error_code&, size_t) {
                               boost::system::error_code ignored;
                               self->socket_->shutdown(LoopbackServer::Socket::shutdown_send,
                                                       ignored);
                               self->readNext();
                             });
  }

  Sha256 sha;
  bool finished = false;

 private:
  void readNext() {
    socket_->async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->sha.update(ByteSpan(self->buffer_).first(n));
          if (ec) {
            boost::system::error_code ignored;
            self->socket_->close(ignored);
            self->finished = true;
            return;
          }
          self->readNext();
        });
  }

  std::shared_ptr<LoopbackServer::Socket> socket_;
  Bytes greeting_;
  Bytes buffer_;
};

// Reads the whole request up to the end of the stream and only then answers
// with `answer(request)` and closes: it needs the client's half-close.
class AnswerAfterEnd : public std::enable_shared_from_this<AnswerAfterEnd> {
 public:
  AnswerAfterEnd(std::shared_ptr<LoopbackServer::Socket> s, std::function<Bytes(const Bytes&)> answer)
      : socket_(std::move(s)), answer_(std::move(answer)), buffer_(16 * 1024) {}
  void start() { readNext(); }

  Bytes request;
  bool answered = false;

 private:
  void readNext() {
    socket_->async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          self->request.insert(self->request.end(), self->buffer_.begin(),
                               self->buffer_.begin() + ptrdiff_t(n));
          if (ec) return self->reply();
          self->readNext();
        });
  }
  void reply() {
    reply_ = answer_(request);
    boost::asio::async_write(*socket_, boost::asio::buffer(reply_),
                             [self = shared_from_this()](const boost::system::error_code&, size_t) {
                               boost::system::error_code ignored;
                               self->socket_->close(ignored);
                               self->answered = true;
                             });
  }

  std::shared_ptr<LoopbackServer::Socket> socket_;
  std::function<Bytes(const Bytes&)> answer_;
  Bytes buffer_;
  Bytes reply_;
};

// A listener whose accept queue is full: with a backlog of 0 the kernel
// keeps one finished connection waiting and drops every further SYN, so a
// dial to it stays in progress.
struct FullListener {
  using tcp = boost::asio::ip::tcp;
  explicit FullListener(boost::asio::io_context& io) : acceptor(io), filler(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  tcp::acceptor acceptor;
  tcp::socket filler;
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
