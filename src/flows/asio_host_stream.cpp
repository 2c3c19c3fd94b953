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

#include "flows/asio_host_network.hpp"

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

}  // namespace nb
