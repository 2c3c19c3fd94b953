// Host TCP connections on the loop.
//
// A flow may drop its stream (and with it the buffers it lent us) while a
// connect, read or write is still queued on the loop. Each completion
// therefore checks a shared flag that the destructor clears before it calls
// anything of the flow, and closing the socket in the destructor guarantees
// the kernel side no longer touches the flow's buffers.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/asio_host_network.hpp"

namespace nb {
namespace {

using boost::asio::ip::tcp;

// Dead peers are noticed after about a minute of silence instead of the
// kernel's default of two hours.
constexpr int keepAliveIdle = 15;      // s before the first probe
constexpr int keepAliveInterval = 15;  // s between probes
// Buffers one tryRead() fills at most.
constexpr size_t maxReadBuffers = 16;

struct StreamState {
  bool alive = true;   // the stream object still exists
  bool closed = false;  // close() has been called
  bool connecting = false;  // a connect has not completed yet
};

class AsioHostStream final : public HostStream {
 public:
  AsioHostStream(boost::asio::io_context& io, uint64_t& dialFailures)
      : socket_(io), dialFailures_(dialFailures) {}

  ~AsioHostStream() override {
    if (state_->connecting) ++dialFailures_;  // given up before it completed
    state_->alive = false;
    ErrorCode ignored;
    socket_.close(ignored);
  }

  ErrorCode open() {
    ErrorCode ec;
    socket_.open(tcp::v4(), ec);
    if (ec) return ec;
    return configure();
  }

  // A connection accepted by a listener, in place of open().
  ErrorCode adopt(tcp::socket&& socket) {
    socket_ = std::move(socket);
    return configure();
  }

  ErrorCode configure() {
    ErrorCode ec;
    // Option failures leave a usable socket with default behaviour, which is
    // better than refusing the connection.
    ErrorCode ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    // tryRead() must answer would_block rather than wait.
    socket_.non_blocking(true, ec);
    if (ec) return ec;
    int fd = socket_.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdle, sizeof keepAliveIdle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveInterval, sizeof keepAliveInterval);
    return {};
  }

  void connect(const tcp::endpoint& to, HostNetwork::ConnectHandler done) {
    state_->connecting = true;
    socket_.async_connect(to, [state = state_, &failures = dialFailures_,
                               done = std::move(done)](ErrorCode ec) {
      if (!state->alive) return;
      state->connecting = false;
      if (state->closed) ec = boost::asio::error::operation_aborted;
      if (ec) ++failures;
      done(ec);
    });
  }

  void waitReadable(ReadyHandler ready) override {
    socket_.async_wait(tcp::socket::wait_read,
                       [state = state_, ready = std::move(ready)](ErrorCode ec) {
                         if (!state->alive) return;
                         if (state->closed) ec = boost::asio::error::operation_aborted;
                         ready(ec);
                       });
  }

  size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) override {
    std::array<boost::asio::mutable_buffer, maxReadBuffers> bufs;
    size_t count = std::min(buffers.size(), bufs.size());
    for (size_t i = 0; i < count; ++i) bufs[i] = {buffers[i].data(), buffers[i].size()};
    // A single readv-style receive; the socket is non-blocking.
    return socket_.read_some(std::span(bufs.data(), count), ec);
  }

  void write(ByteSpan data, IoHandler done) override {
    socket_.async_write_some(boost::asio::buffer(data.data(), data.size()),
                             guard(std::move(done)));
  }

  void shutdownSend() override {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  void abort() override {
    // A zero linger time makes the close send a reset.
    ErrorCode ignored;
    if (!state_->closed) socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    close();
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    ErrorCode ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

 private:
  // Wraps a completion so that it never reaches a destroyed stream's owner,
  // and so that an operation finishing just as close() ran still reports
  // the abort the interface promises.
  std::function<void(ErrorCode, size_t)> guard(IoHandler done) {
    return [state = state_, done = std::move(done)](ErrorCode ec, size_t n) {
      if (!state->alive) return;
      if (state->closed) {
        ec = boost::asio::error::operation_aborted;
        n = 0;
      }
      done(ec, n);
    };
  }

  tcp::socket socket_;
  uint64_t& dialFailures_;  // the network's, which outlives its streams
  std::shared_ptr<StreamState> state_ = std::make_shared<StreamState>();
};

}  // namespace

std::unique_ptr<HostStream> AsioHostNetwork::dialTCP(const IPv4& ip, uint16_t port,
                                                     ConnectHandler done, ErrorCode& ec) {
  auto stream = std::make_unique<AsioHostStream>(io_, tcpDialFailures_);
  ec = stream->open();
  if (ec) {
    ++tcpDialFailures_;
    return nullptr;
  }
  stream->connect(tcp::endpoint(boost::asio::ip::address_v4(ip), port), std::move(done));
  return stream;
}

namespace {

// Waits after a failed accept (out of descriptors, most likely) before the
// next, so that a full table does not spin the loop.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

class AsioHostListener final : public HostListener {
 public:
  AsioHostListener(boost::asio::io_context& io, uint64_t& dialFailures,
                   HostNetwork::AcceptHandler accepted)
      : io_(io), dialFailures_(dialFailures), acceptor_(io), retry_(io), accepted_(std::move(accepted)) {}
  ~AsioHostListener() override { close(); }

  ErrorCode listen(const tcp::endpoint& at) {
    ErrorCode ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
    if (!ec) acceptNext();
    return ec;
  }

  void close() override {
    *alive_ = false;
    ErrorCode ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  void acceptNext() {
    acceptor_.async_accept([this, alive = alive_](ErrorCode ec, tcp::socket socket) {
      if (!*alive) return;
      if (ec) {
        retry_.expires_after(acceptRetryDelay);
        retry_.async_wait([this, alive](ErrorCode ec) {
          if (*alive && !ec) acceptNext();
        });
        return;
      }
      ErrorCode peerError;
      tcp::endpoint peer = socket.remote_endpoint(peerError);
      auto stream = std::make_unique<AsioHostStream>(io_, dialFailures_);
      if (!peerError && !stream->adopt(std::move(socket)))
        accepted_(std::move(stream), HostPeer{peer.address(), peer.port()});
      acceptNext();
    });
  }

  boost::asio::io_context& io_;
  uint64_t& dialFailures_;  // the streams' counter; accepted ones never dial
  tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  HostNetwork::AcceptHandler accepted_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<HostListener> AsioHostNetwork::listenTCP(const HostPeer& at, AcceptHandler accepted,
                                                         ErrorCode& ec) {
  auto listener = std::make_unique<AsioHostListener>(io_, tcpDialFailures_, std::move(accepted));
  ec = listener->listen(tcp::endpoint(at.ip, at.port));
  if (ec) return nullptr;
  return listener;
}

}  // namespace nb
