// A forwarded UDP port's socket as the test drives it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "host/host_network.hpp"

namespace nb::test {

// A forwarded UDP port's socket: what it sent to whom, and datagrams the
// test delivers from clients.
class FakeUdpPort : public std::enable_shared_from_this<FakeUdpPort> {
 public:
  struct Datagram {
    Bytes data;
    HostPeer peer;
  };
  explicit FakeUdpPort(boost::asio::io_context& io, const HostPeer& at) : at(at), io_(io) {}

  const HostPeer at;
  std::vector<Datagram> sent;
  bool closed = false;

  // The datagram is queued before the handler runs, so the handler can take it with tryReceive()
  // inside this very call; no loop turn is needed.
  void deliver(ByteSpan data, const HostPeer& from) {
    if (closed) return;
    incoming_.push_back({Bytes(data.begin(), data.end()), from});
    if (ready_) {
      // Emptied before the call, because the handler may call waitReadable() again and that new
      // wait must not be wiped.
      auto ready = std::move(ready_);
      ready_ = nullptr;
      ready({});
    }
  }

  // --- The socket's side ---
  ErrorCode sendTo(ByteSpan data, const HostPeer& to) {
    if (closed) return boost::asio::error::bad_descriptor;
    sent.push_back({Bytes(data.begin(), data.end()), to});
    return {};
  }
  void waitReadable(HostUdpPort::ReadyHandler ready) {
    if (!incoming_.empty()) {
      // Posted, so the handler never runs inside waitReadable() itself. The captured pointer keeps
      // this object alive until then, and closed is tested when the handler runs because close()
      // may come in between.
      boost::asio::post(io_, [self = shared_from_this(), ready = std::move(ready)] {
        if (!self->closed) ready({});
      });
      return;
    }
    // Holds one wait at a time: a second call replaces the first handler, which is then never run.
    ready_ = std::move(ready);
  }
  size_t tryReceive(MutableByteSpan buffer, HostPeer& from, ErrorCode& ec) {
    if (incoming_.empty()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    Datagram d = std::move(incoming_.front());
    incoming_.pop_front();
    // A datagram longer than the buffer is cut and its rest lost: 100 bytes read into 60 return
    // 60, and the next call starts on the next datagram.
    size_t n = std::min(d.data.size(), buffer.size());
    if (n) std::memcpy(buffer.data(), d.data.data(), n);
    from = d.peer;
    ec = {};
    return n;
  }
  // Drops a waiting handler without calling it, so no wait ends with an error here.
  void close() {
    closed = true;
    ready_ = nullptr;
  }

 private:
  boost::asio::io_context& io_;
  std::deque<Datagram> incoming_;
  HostUdpPort::ReadyHandler ready_;
};

class FakeUdpPortHandle final : public HostUdpPort {
 public:
  explicit FakeUdpPortHandle(std::shared_ptr<FakeUdpPort> p) : p_(std::move(p)) {}
  ~FakeUdpPortHandle() override { p_->close(); }
  ErrorCode sendTo(ByteSpan data, const HostPeer& to) override { return p_->sendTo(data, to); }
  void waitReadable(ReadyHandler ready) override { p_->waitReadable(std::move(ready)); }
  size_t tryReceive(MutableByteSpan buffer, HostPeer& from, ErrorCode& ec) override {
    return p_->tryReceive(buffer, from, ec);
  }
  void close() override { p_->close(); }

 private:
  std::shared_ptr<FakeUdpPort> p_;
};

// Listens nowhere: binds a FakeUdpPort for each call and keeps them.
struct FakeUdpPorts {
  explicit FakeUdpPorts(boost::asio::io_context& io) : io(io) {}
  std::unique_ptr<HostUdpPort> bind(const HostPeer& at) {
    // Shared with the handle, so what was sent can still be read after the handle is destroyed.
    ports.push_back(std::make_shared<FakeUdpPort>(io, at));
    return std::make_unique<FakeUdpPortHandle>(ports.back());
  }
  boost::asio::io_context& io;
  std::vector<std::shared_ptr<FakeUdpPort>> ports;
};

}  // namespace nb::test
