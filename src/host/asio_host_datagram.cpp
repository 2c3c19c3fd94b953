// Host UDP sockets on the loop.
//
// The socket is non-blocking, so a send that the kernel cannot queue fails
// at once with would_block and the datagram is lost, as on a congested
// network, instead of stalling the loop. A readiness wait still queued when the
// flow drops its datagram object must not reach the flow: completions check
// a shared flag that the destructor clears.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/asio_host_network.hpp"

namespace nb {
namespace {

using boost::asio::ip::udp;

struct DatagramState {
  bool alive = true;
  bool closed = false;
};

// The 4-byte form of a source address: an IPv4 address itself, or the
// IPv4 address inside an IPv4-mapped IPv6 one; the zero address otherwise.
IPv4 fourByteForm(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
  }
  return IPv4{};
}

class AsioHostDatagram final : public HostDatagram {
 public:
  explicit AsioHostDatagram(boost::asio::io_context& io) : socket_(io) {}

  ~AsioHostDatagram() override {
    state_->alive = false;
    ErrorCode ignored;
    socket_.close(ignored);
  }

  ErrorCode open(const udp::endpoint& to) {
    ErrorCode ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.connect(to, ec);
    return ec;
  }

  ErrorCode send(ByteSpan data) override {
    ErrorCode ec;
    socket_.send(boost::asio::buffer(data.data(), data.size()), 0, ec);
    return ec;
  }

  void waitReadable(ReadyHandler ready) override {
    socket_.async_wait(udp::socket::wait_read,
                       [state = state_, ready = std::move(ready)](ErrorCode ec) {
                         if (!state->alive) return;
                         if (state->closed) ec = boost::asio::error::operation_aborted;
                         ready(ec);
                       });
  }

  size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort,
                    ErrorCode& ec) override {
    // The socket is non-blocking: an empty queue answers would_block.
    udp::endpoint source;
    size_t n = socket_.receive_from(boost::asio::buffer(buffer.data(), buffer.size()), source, 0, ec);
    if (ec) return 0;
    from = fourByteForm(source.address());
    fromPort = source.port();
    return n;
  }

  ErrorCode keepErrors() override { return keepSocketErrors(socket_.native_handle()); }
  ErrorCode setTtl(uint8_t ttl) override { return setSocketTtl(socket_.native_handle(), ttl); }
  size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) override {
    return receiveQueuedError(socket_.native_handle(), quoted, error, ec);
  }

  void close() override {
    if (state_->closed) return;
    state_->closed = true;
    ErrorCode ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  std::shared_ptr<DatagramState> state_ = std::make_shared<DatagramState>();
};

}  // namespace

std::unique_ptr<HostDatagram> AsioHostNetwork::openUDP(const IPv4& ip, uint16_t port,
                                                       ErrorCode& ec) {
  auto datagram = std::make_unique<AsioHostDatagram>(io_);
  ec = datagram->open(udp::endpoint(boost::asio::ip::address_v4(ip), port));
  if (ec) return nullptr;
  return datagram;
}

}  // namespace nb

namespace nb {
namespace {

class AsioHostUdpPort final : public HostUdpPort {
 public:
  explicit AsioHostUdpPort(boost::asio::io_context& io) : socket_(io) {}
  ~AsioHostUdpPort() override {
    *alive_ = false;
    ErrorCode ignored;
    socket_.close(ignored);
  }

  ErrorCode bind(const udp::endpoint& at) {
    ErrorCode ec;
    socket_.open(at.protocol(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) socket_.bind(at, ec);
    return ec;
  }

  ErrorCode sendTo(ByteSpan data, const HostPeer& to) override {
    ErrorCode ec;
    socket_.send_to(boost::asio::buffer(data.data(), data.size()), udp::endpoint(to.ip, to.port), 0,
                    ec);
    return ec;
  }

  void waitReadable(ReadyHandler ready) override {
    socket_.async_wait(udp::socket::wait_read, [alive = alive_, ready = std::move(ready)](ErrorCode ec) {
      if (*alive) ready(ec);
    });
  }

  size_t tryReceive(MutableByteSpan buffer, HostPeer& from, ErrorCode& ec) override {
    udp::endpoint source;
    size_t n = socket_.receive_from(boost::asio::buffer(buffer.data(), buffer.size()), source, 0, ec);
    if (ec) return 0;
    from = HostPeer{source.address(), source.port()};
    return n;
  }

  void close() override {
    ErrorCode ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<HostUdpPort> AsioHostNetwork::bindUDP(const HostPeer& at, ErrorCode& ec) {
  auto port = std::make_unique<AsioHostUdpPort>(io_);
  ec = port->bind(udp::endpoint(at.ip, at.port));
  if (ec) return nullptr;
  return port;
}

}  // namespace nb
