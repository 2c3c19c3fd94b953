// One connected UDP socket of the host as the test drives it: it records
// what the flow sent and how it set the socket up, and the test hands in
// datagrams and ICMP errors and makes receives fail.
//
// Readiness is news, as the host reports it: a datagram or an error that
// arrives wakes a waiting flow, through the loop (the test runs it to let
// the flow take what came); what already waits in the socket never wakes a
// new wait, so a flow that stops reading must come back for the rest by
// itself. A socket its owner has destroyed never calls back again, but its
// record stays for the test to read.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "host/host_network.hpp"

namespace nb::test {

class FakeUdpSocket : public std::enable_shared_from_this<FakeUdpSocket> {
 public:
  struct Datagram {
    Bytes data;
    IPv4 from{};
    uint16_t fromPort = 0;
  };

  FakeUdpSocket(boost::asio::io_context& io, const IPv4& ip, uint16_t port)
      : ip(ip), port(port), io_(io) {}

  const IPv4 ip;
  const uint16_t port;

  // --- What the flow did ---
  std::vector<Bytes> sent;  // every datagram sent, in order
  bool closed = false;      // close() was called
  bool destroyed = false;   // the owner dropped the socket object
  bool keepingErrors = false;
  std::optional<uint8_t> ttl;  // as last set; none: the host's default
  // Every wait handler the flow ever gave, so a test can run one late.
  std::vector<HostDatagram::ReadyHandler> allWaiters;

  // --- What waits in the socket ---
  std::deque<Datagram> inbox;
  std::deque<HostIcmpError> errors;  // kept once the flow asked for them

  // --- Knobs ---
  ErrorCode sendError;  // returned by every send() while set

  // --- Controls ---
  // A datagram from the host's network.
  void deliver(ByteSpan data, const IPv4& from, uint16_t fromPort) {
    if (closed || destroyed) return;
    inbox.push_back({Bytes(data.begin(), data.end()), from, fromPort});
    wake({});
  }
  // The next receive fails with `ec` (as after an ICMP port unreachable).
  void fail(ErrorCode ec = boost::asio::error::connection_refused) {
    receiveError_ = ec;
    wake({});
  }
  // An ICMP error about our datagrams, kept when the flow asked for errors
  // (keepErrors()); else the next receive is refused, as the host reports
  // a port unreachable to a connected socket that keeps none.
  void reportError(const HostIcmpError& error) {
    if (!keepingErrors) return fail(boost::asio::error::connection_refused);
    errors.push_back(error);
    wake({});
  }

  // --- The socket's side (called through FakeHostDatagram) ---
  ErrorCode send(ByteSpan data) {
    if (closed) return boost::asio::error::bad_descriptor;
    if (sendError) return sendError;
    sent.emplace_back(data.begin(), data.end());
    return {};
  }
  void waitReadable(HostDatagram::ReadyHandler ready) {
    allWaiters.push_back(ready);
    waiter_ = std::move(ready);
    if (closed) wake(boost::asio::error::operation_aborted);
  }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort, ErrorCode& ec) {
    if (closed) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (receiveError_) {
      ec = *receiveError_;
      receiveError_.reset();
      return 0;
    }
    if (inbox.empty()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    size_t n = std::min(d.data.size(), buffer.size());
    std::copy_n(d.data.begin(), n, buffer.begin());
    from = d.from;
    fromPort = d.fromPort;
    ec = {};
    return n;
  }
  size_t tryReceiveError(HostIcmpError& error, ErrorCode& ec) {
    ec = errors.empty() ? ErrorCode(boost::asio::error::would_block) : ErrorCode();
    if (ec) return 0;
    error = errors.front();
    errors.pop_front();
    return 0;
  }
  void close() {
    if (closed) return;
    closed = true;
    wake(boost::asio::error::operation_aborted);
  }
  void destroy() {
    destroyed = true;
    waiter_ = nullptr;
  }

 private:
  // Ends the wait in flight, if any, on the loop.
  void wake(ErrorCode ec) {
    if (!waiter_) return;
    boost::asio::post(io_, [self = shared_from_this(), ready = std::move(waiter_), ec] {
      if (!self->destroyed) ready(ec);
    });
    waiter_ = nullptr;
  }

  boost::asio::io_context& io_;
  std::optional<ErrorCode> receiveError_;
  HostDatagram::ReadyHandler waiter_;
};

class FakeHostDatagram final : public HostDatagram {
 public:
  explicit FakeHostDatagram(std::shared_ptr<FakeUdpSocket> s) : s_(std::move(s)) {}
  ~FakeHostDatagram() override { s_->destroy(); }
  ErrorCode send(ByteSpan data) override { return s_->send(data); }
  void waitReadable(ReadyHandler ready) override { s_->waitReadable(std::move(ready)); }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort,
                    ErrorCode& ec) override {
    return s_->tryReceive(buffer, from, fromPort, ec);
  }
  void close() override { s_->close(); }
  ErrorCode keepErrors() override {
    s_->keepingErrors = true;
    return {};
  }
  ErrorCode setTtl(uint8_t ttl) override {
    s_->ttl = ttl;
    return {};
  }
  size_t tryReceiveError(MutableByteSpan, HostIcmpError& error, ErrorCode& ec) override {
    return s_->tryReceiveError(error, ec);
  }

 private:
  std::shared_ptr<FakeUdpSocket> s_;
};

}  // namespace nb::test
