// A host network that the test drives by hand: it records every dial and
// every socket, and each connection or socket can be completed, fed,
// failed, held up or inspected.
//
// As with the real sockets, completions never run inside the call that
// started the operation: the automatic ones (writes, accepted dials, the
// aborts of close()) are posted to the io_context, so the test runs the
// loop (io.poll()) to let them happen. The controls the test calls itself
// (accept, deliver, endStream, releaseWrite, ...) run the handler at once:
// the test is the loop. The one exception is the flows' UDP sockets
// (fake_udp_socket.hpp), whose readiness comes through the loop as the
// host's does. A stream or socket that its owner has destroyed never calls
// back again, but its record stays for the test to read.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "host/host_network.hpp"
#include "support/fake_echo_socket.hpp"
#include "support/fake_udp_port.hpp"
#include "support/fake_udp_socket.hpp"

namespace nb::test {

// One TCP connection as the host sees it.
class FakeConnection : public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(boost::asio::io_context& io, const IPv4& ip, uint16_t port,
                 HostNetwork::ConnectHandler done)
      : ip(ip), port(port), io_(io), connectDone_(std::move(done)) {}

  const IPv4 ip;
  const uint16_t port;

  // --- What the flow did ---
  Bytes written;              // every byte the host has taken, in order
  bool sendShutdown = false;  // shutdownSend() was called
  bool closed = false;        // close() was called
  bool reset = false;         // abort() was called: the host saw a reset
  bool destroyed = false;     // the owner dropped the stream object
  bool connected = false;     // the dial completed successfully
  size_t writeCalls = 0;
  size_t readCalls = 0;

  bool dialPending() const { return bool(connectDone_); }
  // The flow waits for the host to send something.
  bool readPending() const { return bool(readyDone_); }
  bool writePending() const { return bool(writeDone_); }
  // Bytes of the pending write not yet taken.
  size_t writeWaiting() const { return writeDone_ ? writeData_.size() : 0; }

  // Bytes that reached the socket while the flow was not waiting for it:
  // they raise no readiness, and the next read finds them.
  Bytes unannounced;

  // --- Knobs ---
  // Writes stay pending until releaseWrite() (a host that reads slowly).
  bool holdWrites = false;
  // Bytes one write takes at most (partial writes).
  size_t writeChunk = std::numeric_limits<size_t>::max();
  // When set, the bytes the host takes go here instead of into `written`:
  // a stream too long to keep.
  std::function<void(ByteSpan)> sink;

  // --- Controls ---
  void accept() {
    connected = true;
    finishDial({});
  }
  void refuse(ErrorCode ec = boost::asio::error::connection_refused) { finishDial(ec); }

  // Offers host data to the waiting flow; returns how many bytes its reads
  // took while it handled the readiness (0 when it was not waiting). The
  // rest is not kept: the test sees what was taken and offers it again.
  size_t deliver(ByteSpan data) {
    if (!readyDone_ || destroyed) return 0;
    offered_ = data;
    taken_ = 0;
    wake();
    offered_ = {};
    return taken_;
  }
  // The host closes its sending side: the waiting flow reads end of stream.
  void endStream() { failRead(boost::asio::error::eof); }
  // From now on every read that finds no offered data gets `ec`.
  void failRead(ErrorCode ec) {
    if (!readyDone_ || destroyed) return;
    readError_ = ec;
    wake();
  }
  // Completes the pending write with at most `max` bytes taken.
  size_t releaseWrite(size_t max = std::numeric_limits<size_t>::max()) {
    if (!writeDone_ || destroyed) return 0;
    size_t n = std::min({max, writeChunk, writeData_.size()});
    if (sink) {
      sink(writeData_.first(n));
    } else {
      written.insert(written.end(), writeData_.begin(), writeData_.begin() + n);
    }
    auto done = std::move(writeDone_);
    writeDone_ = nullptr;
    done({}, n);
    return n;
  }
  void failWrite(ErrorCode ec = boost::asio::error::connection_reset) {
    if (!writeDone_ || destroyed) return;
    auto done = std::move(writeDone_);
    writeDone_ = nullptr;
    done(ec, 0);
  }

  // --- The stream's side (called through FakeHostStream) ---
  void startWait(HostStream::ReadyHandler ready) {
    if (closed) {
      return post([ready = std::move(ready)] { ready(boost::asio::error::operation_aborted); });
    }
    readyDone_ = std::move(ready);
  }
  size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) {
    ec = {};
    ++readCalls;
    if (offered_.empty() && !unannounced.empty()) {
      size_t n = 0;
      for (MutableByteSpan b : buffers) {
        size_t k = std::min(b.size(), unannounced.size() - n);
        if (k) std::memcpy(b.data(), unannounced.data() + n, k);
        n += k;
      }
      unannounced.erase(unannounced.begin(), unannounced.begin() + ptrdiff_t(n));
      return n;
    }
    if (offered_.empty()) {
      ec = readError_ ? readError_ : ErrorCode(boost::asio::error::would_block);
      return 0;
    }
    size_t n = 0;
    for (MutableByteSpan b : buffers) {
      size_t k = std::min(b.size(), offered_.size());
      if (k) std::memcpy(b.data(), offered_.data(), k);
      offered_ = offered_.subspan(k);
      n += k;
    }
    taken_ += n;
    return n;
  }
  void startWrite(ByteSpan data, HostStream::IoHandler done) {
    ++writeCalls;
    if (closed) return abort(std::move(done));
    writeData_ = data;
    writeDone_ = std::move(done);
    if (!holdWrites) {
      boost::asio::post(io_, [self = shared_from_this()] {
        if (!self->holdWrites) self->releaseWrite();
      });
    }
  }
  void close() {
    if (closed) return;
    closed = true;
    if (connectDone_) {
      auto done = std::move(connectDone_);
      connectDone_ = nullptr;
      post([done = std::move(done)] { done(boost::asio::error::operation_aborted); });
    }
    if (readyDone_) {
      post([ready = std::move(readyDone_)] { ready(boost::asio::error::operation_aborted); });
    }
    if (writeDone_) abort(std::move(writeDone_));
    readyDone_ = nullptr;
    writeDone_ = nullptr;
  }
  void destroy() {
    destroyed = true;
    connectDone_ = nullptr;
    readyDone_ = nullptr;
    writeDone_ = nullptr;
  }

  void postAccept() {
    post([self = shared_from_this()] {
      if (self->connectDone_) self->accept();
    });
  }

 private:
  void wake() {
    auto ready = std::move(readyDone_);
    readyDone_ = nullptr;
    ready({});
  }
  void finishDial(ErrorCode ec) {
    if (!connectDone_ || destroyed) return;
    auto done = std::move(connectDone_);
    connectDone_ = nullptr;
    done(ec);
  }
  void abort(HostStream::IoHandler done) {
    post([done = std::move(done)] { done(boost::asio::error::operation_aborted, 0); });
  }
  // Runs `fn` later on the loop unless the stream object is gone by then.
  template <class Fn>
  void post(Fn fn) {
    boost::asio::post(io_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      if (!self->destroyed) fn();
    });
  }

  boost::asio::io_context& io_;
  HostNetwork::ConnectHandler connectDone_;
  HostStream::ReadyHandler readyDone_;
  ByteSpan offered_;  // what deliver() offers to the reads it wakes
  size_t taken_ = 0;
  ErrorCode readError_;
  ByteSpan writeData_;
  HostStream::IoHandler writeDone_;
};

class FakeHostStream final : public HostStream {
 public:
  explicit FakeHostStream(std::shared_ptr<FakeConnection> c) : c_(std::move(c)) {}
  ~FakeHostStream() override { c_->destroy(); }
  void waitReadable(ReadyHandler ready) override { c_->startWait(std::move(ready)); }
  size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) override {
    return c_->tryRead(buffers, ec);
  }
  void write(ByteSpan data, IoHandler done) override { c_->startWrite(data, std::move(done)); }
  void shutdownSend() override { c_->sendShutdown = true; }
  void close() override { c_->close(); }
  void abort() override {
    c_->reset = true;
    c_->close();
  }

 private:
  std::shared_ptr<FakeConnection> c_;
};

// A forwarded port's listener: the test connects clients to it.
struct FakeListener {
  HostPeer at;
  HostNetwork::AcceptHandler accepted;
  bool closed = false;
};

class FakeListenerHandle final : public HostListener {
 public:
  explicit FakeListenerHandle(std::shared_ptr<FakeListener> l) : l_(std::move(l)) {}
  ~FakeListenerHandle() override { close(); }
  void close() override { l_->closed = true; }

 private:
  std::shared_ptr<FakeListener> l_;
};

class FakeHostNetwork final : public HostNetwork {
 public:
  explicit FakeHostNetwork(boost::asio::io_context& io) : udpPorts(io), io_(io) {}

  // --- Knobs ---
  // Every dial succeeds by itself (on the loop), as on a fast host.
  bool autoAccept = false;
  // The host refuses new sockets outright (too many open files).
  bool refuseSockets = false;
  // When set, every echo socket is refused with this error (the host
  // forbids them: access_denied).
  ErrorCode refuseEcho;
  // When set, every UDP socket is refused with this error.
  ErrorCode refuseUdp;

  // --- Records, oldest first ---
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::vector<std::shared_ptr<FakeUdpSocket>> sockets;
  std::vector<std::shared_ptr<FakeEchoSocket>> echoSockets;

  std::vector<std::shared_ptr<FakeListener>> listeners;
  FakeUdpPorts udpPorts;

  FakeConnection& lastConnection() { return *connections.back(); }

  // A host client connects to listener `index`: the connection is recorded
  // like a dialled one (already connected) and accepted.
  FakeConnection& connectClient(size_t index, const HostPeer& peer) {
    auto c = std::make_shared<FakeConnection>(io_, IPv4{}, peer.port, nullptr);
    c->connected = true;
    connections.push_back(c);
    listeners.at(index)->accepted(std::make_unique<FakeHostStream>(c), peer);
    return *c;
  }

  std::unique_ptr<HostListener> listenTCP(const HostPeer& at, AcceptHandler accepted,
                                          ErrorCode& ec) override {
    ec = {};
    auto l = std::make_shared<FakeListener>(FakeListener{at, std::move(accepted)});
    listeners.push_back(l);
    return std::make_unique<FakeListenerHandle>(l);
  }

  std::unique_ptr<HostUdpPort> bindUDP(const HostPeer& at, ErrorCode& ec) override {
    ec = {};
    return udpPorts.bind(at);
  }
  FakeUdpSocket& lastSocket() { return *sockets.back(); }
  size_t openUdpSockets() const {
    size_t n = 0;
    for (auto& s : sockets) n += !s->closed;
    return n;
  }
  FakeEchoSocket& lastEcho() { return *echoSockets.back(); }
  size_t openEchoSockets() const {
    size_t n = 0;
    for (auto& s : echoSockets) n += !s->closed;
    return n;
  }

  std::unique_ptr<HostStream> dialTCP(const IPv4& ip, uint16_t port, ConnectHandler done,
                                      ErrorCode& ec) override {
    if (refuseSockets) {
      ec = boost::asio::error::no_descriptors;
      return nullptr;
    }
    ec = {};
    auto c = std::make_shared<FakeConnection>(io_, ip, port, std::move(done));
    connections.push_back(c);
    if (autoAccept) c->postAccept();
    return std::make_unique<FakeHostStream>(c);
  }

  std::unique_ptr<HostEcho> openEcho(const IPv4& ip, ErrorCode& ec) override {
    ec = refuseSockets ? ErrorCode(boost::asio::error::no_descriptors) : refuseEcho;
    if (ec) return nullptr;
    echoSockets.push_back(std::make_shared<FakeEchoSocket>(io_, ip));
    return std::make_unique<FakeHostEcho>(echoSockets.back());
  }

  std::unique_ptr<HostDatagram> openUDP(const IPv4& ip, uint16_t port, ErrorCode& ec) override {
    ec = refuseSockets ? ErrorCode(boost::asio::error::no_descriptors) : refuseUdp;
    if (ec) return nullptr;
    auto s = std::make_shared<FakeUdpSocket>(io_, ip, port);
    sockets.push_back(s);
    return std::make_unique<FakeHostDatagram>(s);
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace nb::test
