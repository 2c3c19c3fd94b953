// A host ICMP echo socket as the test drives it: it records each request
// as the host would send it (the host's identifier and checksum written
// in) with its TTL, and the test hands in replies and ICMP errors.
//
// A wait with something queued completes on the loop, a delivery to a
// waiting socket runs the wait at once (the test is the loop), and a
// socket its owner destroyed never calls back again.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "host/host_network.hpp"
#include "packet/checksum.hpp"

namespace nb::test {

class FakeEchoSocket : public std::enable_shared_from_this<FakeEchoSocket> {
 public:
  FakeEchoSocket(boost::asio::io_context& io, const IPv4& ip) : ip(ip), io_(io) {}

  const IPv4 ip;
  // The identifier the host gives this socket's requests.
  uint16_t hostIdentifier = 0x4242;

  struct Request {
    Bytes message;  // as sent: the host's identifier and checksum in it
    uint8_t ttl;
  };
  std::vector<Request> sent;
  uint8_t ttl = 64;     // the host's default until setTtl()
  ErrorCode sendError;  // returned by every send() while set
  bool closed = false;
  bool destroyed = false;

  bool waitPending() const { return bool(ready_); }

  // The echo reply the destination owes request `i`, from `from`.
  void answer(size_t i, const IPv4& from) {
    Bytes reply = sent.at(i).message;
    reply[0] = 0;
    put16(&reply[2], 0);
    put16(&reply[2], checksum(reply));
    deliver({reply, {}, from, false});
  }
  // An ICMP error about request `i`, quoting its first `quoteLen` bytes.
  void reportError(size_t i, const HostIcmpError& error, size_t quoteLen = 8) {
    const Bytes& m = sent.at(i).message;
    deliver({Bytes(m.begin(), m.begin() + std::min(quoteLen, m.size())), error, {}, true});
  }
  // An error of the host's own, as the error queue reports it.
  void reportLocalError(ErrorCode ec) { deliver({{}, {}, {}, true, ec}); }
  // Anything that is not an echo reply, which a real socket never passes.
  void deliverRaw(Bytes message, const IPv4& from) { deliver({std::move(message), {}, from, false}); }
  // The socket fails: the pending wait gets `ec`.
  void fail(ErrorCode ec) {
    if (!ready_ || destroyed) return;
    auto ready = std::move(ready_);
    ready_ = nullptr;
    ready(ec);
  }

  // --- The socket's side (called through FakeHostEcho) ---
  ErrorCode send(ByteSpan message) {
    if (closed) return boost::asio::error::bad_descriptor;
    if (sendError) return sendError;
    Bytes m(message.begin(), message.end());
    put16(&m[4], hostIdentifier);
    put16(&m[2], 0);
    put16(&m[2], checksum(m));
    sent.push_back({std::move(m), ttl});
    return {};
  }
  void waitReadable(HostEcho::ReadyHandler ready) {
    if (closed) return post([ready = std::move(ready)] { ready(boost::asio::error::operation_aborted); });
    if (!queue_.empty()) return post([ready = std::move(ready)] { ready({}); });
    ready_ = std::move(ready);
  }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, ErrorCode& ec) {
    return take(false, buffer, ec, [&](const Item& item) { from = item.from; });
  }
  size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) {
    return take(true, quoted, ec, [&](const Item& item) {
      error = item.error;
      ec = item.local;
    });
  }
  void close() {
    if (closed) return;
    closed = true;
    queue_.clear();
    if (ready_) post([ready = std::move(ready_)] { ready(boost::asio::error::operation_aborted); });
    ready_ = nullptr;
  }
  void destroy() {
    destroyed = true;
    ready_ = nullptr;
  }

 private:
  struct Item {
    Bytes data;
    HostIcmpError error;
    IPv4 from;
    bool isError;
    ErrorCode local = {};
  };

  void deliver(Item item) {
    if (destroyed || closed) return;
    queue_.push_back(std::move(item));
    if (!ready_) return;
    auto ready = std::move(ready_);
    ready_ = nullptr;
    ready({});
  }
  // Takes the oldest item of its kind, as the host keeps replies and
  // errors in queues of their own.
  template <class Fill>
  size_t take(bool errors, MutableByteSpan buffer, ErrorCode& ec, Fill fill) {
    ec = closed ? ErrorCode(boost::asio::error::bad_descriptor) : ErrorCode(boost::asio::error::would_block);
    if (closed) return 0;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->isError != errors) continue;
      Item item = std::move(*it);
      queue_.erase(it);
      ec = {};
      fill(item);
      size_t n = std::min(item.data.size(), buffer.size());
      if (n) std::memcpy(buffer.data(), item.data.data(), n);
      return n;
    }
    return 0;
  }
  template <class Fn>
  void post(Fn fn) {
    boost::asio::post(io_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (!self->destroyed) fn();
    });
  }

  boost::asio::io_context& io_;
  std::deque<Item> queue_;
  HostEcho::ReadyHandler ready_;
};

class FakeHostEcho final : public HostEcho {
 public:
  explicit FakeHostEcho(std::shared_ptr<FakeEchoSocket> s) : s_(std::move(s)) {}
  ~FakeHostEcho() override { s_->destroy(); }
  ErrorCode send(ByteSpan message) override { return s_->send(message); }
  ErrorCode setTtl(uint8_t ttl) override {
    s_->ttl = ttl;
    return {};
  }
  void waitReadable(ReadyHandler ready) override { s_->waitReadable(std::move(ready)); }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, ErrorCode& ec) override {
    return s_->tryReceive(buffer, from, ec);
  }
  size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) override {
    return s_->tryReceiveError(quoted, error, ec);
  }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<FakeEchoSocket> s_;
};

}  // namespace nb::test
