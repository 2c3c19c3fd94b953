// A stand-in for the gateway's WebSocket endpoint on a loopback port, for
// testing clients. Non-blocking sockets polled from the test's conditions,
// so it runs on the test's thread beside the client's io_context.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "link/websocket_frame.hpp"
#include "packet/bytes.hpp"

namespace nb::test {

class FakeWsGateway {
 public:
  struct Frame {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    std::array<uint8_t, 4> key{};
    Bytes payload;
  };

  FakeWsGateway() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeWsGateway() {
    drop();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

  // Conditions for a bounded run loop: each tries once without blocking.
  bool tryAccept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    drop();
    conn_ = fd;
    in_.clear();
    peerClosed_ = false;
    ++accepted_;
    return true;
  }
  std::optional<std::string> tryRequest() {
    pull();
    std::string_view text(reinterpret_cast<const char*>(in_.data()), in_.size());
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string header(text.substr(0, end + 4));
    in_.erase(in_.begin(), in_.begin() + long(end + 4));
    return header;
  }
  std::optional<Frame> tryFrame() {
    pull();
    if (in_.size() < 2) return std::nullopt;
    Frame f;
    f.masked = in_[1] & 0x80;
    size_t keyAt = (in_[1] & 0x7f) == 126 ? 4 : (in_[1] & 0x7f) == 127 ? 10 : 2;
    if (f.masked && in_.size() >= keyAt + 4) std::memcpy(f.key.data(), in_.data() + keyAt, 4);
    ws::ParsedFrame p = ws::wsParseFrame(in_, 1 << 20);
    if (p.status != ws::ParseStatus::Frame) return std::nullopt;
    f.opcode = p.opcode;
    f.fin = p.fin;
    f.payload.assign(p.payload.begin(), p.payload.end());
    in_.erase(in_.begin(), in_.begin() + long(p.consumed));
    return f;
  }
  // True once the client has closed its side and everything it sent is read.
  bool peerClosed() {
    pull();
    return peerClosed_;
  }

  void send(std::string_view bytes) { send(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())); }
  void send(ByteSpan bytes) {
    size_t off = 0;
    // Loopback with small test payloads: the send buffer takes it at once.
    while (off < bytes.size()) {
      ssize_t n = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Closes the current connection, as a gateway that goes away.
  void drop() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  void pull() {
    if (conn_ < 0) return;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) peerClosed_ = true;
      return;
    }
  }

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
  bool peerClosed_ = false;
  Bytes in_;
};

}  // namespace nb::test
