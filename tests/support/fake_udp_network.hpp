// A host network whose UDP sockets are records the test drives: it sees
// what the bridge sent, hands replies in and makes receives fail. TCP dials
// are refused. Readiness is reported through the io_context, as the real
// sockets do, so a test runs `io.poll()` to let the bridge take replies.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "host/host_network.hpp"
#include "support/fake_udp_port.hpp"

namespace nb::test {

// One socket the bridge opened; outlives the bridge's handle of it.
struct FakeUdpSocket {
  struct Datagram {
    Bytes data;
    IPv4 from;
    uint16_t fromPort;
  };

  explicit FakeUdpSocket(boost::asio::io_context& io, const IPv4& ip, uint16_t port)
      : io(io), ip(ip), port(port) {}

  // A datagram arriving from the remote side.
  void deliver(Bytes data, const IPv4& from, uint16_t fromPort) {
    inbox.push_back({std::move(data), from, fromPort});
    wake({});
  }
  // The next receive fails with `ec` (as after an ICMP port unreachable).
  void fail(ErrorCode ec) {
    receiveError = ec;
    wake({});
  }
  // An ICMP error about our datagrams, kept when the bridge asked for
  // errors (keepErrors()); else the next receive is refused, as the host
  // reports a port unreachable to a connected socket that keeps none.
  void reportError(const HostIcmpError& error) {
    if (!keepingErrors) return fail(boost::asio::error::connection_refused);
    errors.push_back(error);
    wake({});
  }
  bool waiting() const { return bool(waiter); }

  void wake(ErrorCode ec) {
    if (!waiter) return;
    boost::asio::post(io, [w = std::move(waiter), ec] { w(ec); });
    waiter = nullptr;
  }

  boost::asio::io_context& io;
  IPv4 ip;
  uint16_t port;
  std::vector<Bytes> sent;
  std::deque<Datagram> inbox;
  std::optional<ErrorCode> receiveError;
  bool closed = false;
  ErrorCode sendError;  // returned by every send() while set
  bool keepingErrors = false;
  std::deque<HostIcmpError> errors;
  std::optional<uint8_t> ttl;  // as last set; none: the host's default
  HostDatagram::ReadyHandler waiter;
  // Every wait handler the bridge ever gave, so a test can run one late.
  std::vector<HostDatagram::ReadyHandler> allWaiters;
};

class FakeDatagram final : public HostDatagram {
 public:
  explicit FakeDatagram(std::shared_ptr<FakeUdpSocket> s) : s_(std::move(s)) {}
  ~FakeDatagram() override { close(); }

  ErrorCode send(ByteSpan data) override {
    if (s_->sendError) return s_->sendError;
    s_->sent.emplace_back(data.begin(), data.end());
    return {};
  }
  void waitReadable(ReadyHandler ready) override {
    s_->allWaiters.push_back(ready);
    s_->waiter = std::move(ready);
    // Like the host's edge-triggered readiness: only what arrives after the
    // wait is queued wakes it, never what already waits in the socket.
    if (s_->closed) return s_->wake(boost::asio::error::operation_aborted);
  }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort,
                    ErrorCode& ec) override {
    if (s_->closed) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (s_->receiveError) {
      ec = *s_->receiveError;
      s_->receiveError.reset();
      return 0;
    }
    if (s_->inbox.empty()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    auto d = std::move(s_->inbox.front());
    s_->inbox.pop_front();
    size_t n = std::min(d.data.size(), buffer.size());
    std::copy_n(d.data.begin(), n, buffer.begin());
    from = d.from;
    fromPort = d.fromPort;
    ec = {};
    return n;
  }
  void close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->wake(boost::asio::error::operation_aborted);
  }
  ErrorCode keepErrors() override {
    s_->keepingErrors = true;
    return {};
  }
  ErrorCode setTtl(uint8_t ttl) override {
    s_->ttl = ttl;
    return {};
  }
  size_t tryReceiveError(MutableByteSpan, HostIcmpError& error, ErrorCode& ec) override {
    ec = s_->errors.empty() ? ErrorCode(boost::asio::error::would_block) : ErrorCode();
    if (ec) return 0;
    error = s_->errors.front();
    s_->errors.pop_front();
    return 0;
  }

 private:
  std::shared_ptr<FakeUdpSocket> s_;
};

class FakeUdpNetwork final : public HostNetwork {
 public:
  explicit FakeUdpNetwork(boost::asio::io_context& io) : udpPorts(io), io_(io) {}

  // Forwarded ports bound so far.
  FakeUdpPorts udpPorts;

  std::unique_ptr<HostStream> dialTCP(const IPv4&, uint16_t, ConnectHandler,
                                      ErrorCode& ec) override {
    ec = boost::asio::error::connection_refused;
    return nullptr;
  }
  std::unique_ptr<HostDatagram> openUDP(const IPv4& ip, uint16_t port, ErrorCode& ec) override {
    if (refuse) {
      ec = *refuse;
      return nullptr;
    }
    sockets.push_back(std::make_shared<FakeUdpSocket>(io_, ip, port));
    return std::make_unique<FakeDatagram>(sockets.back());
  }

  std::unique_ptr<HostUdpPort> bindUDP(const HostPeer& at, ErrorCode& ec) override {
    ec = {};
    return udpPorts.bind(at);
  }

  FakeUdpSocket& last() { return *sockets.back(); }
  size_t openCount() const {
    size_t n = 0;
    for (auto& s : sockets) n += !s->closed;
    return n;
  }

  // When set, every socket is refused with this error.
  std::optional<ErrorCode> refuse;
  std::vector<std::shared_ptr<FakeUdpSocket>> sockets;

 private:
  boost::asio::io_context& io_;
};

}  // namespace nb::test
