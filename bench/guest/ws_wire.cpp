#include "guest/ws_wire.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/websocket_frame.hpp"
#include "tapwire/handshake.hpp"
#include "tapwire/options.hpp"

namespace nbguest {

namespace ws = nb::ws;

namespace {

// Socket read buffer: many frames per read under load.
constexpr size_t readBufferLen = 1024 * 1024;
// Largest message payload accepted from the gateway.
constexpr size_t maxMessage = 64 * 1024;
// Time the connect and the handshake may take.
constexpr int handshakeTimeoutMs = 5000;
// A zero masking key leaves the payload as it is, so a frame is masked
// without touching its bytes; the gateway still unmasks every frame.
constexpr std::array<uint8_t, 4> zeroMask{0, 0, 0, 0};

}  // namespace

WsWire::~WsWire() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

ssize_t WsWire::sendSome(const uint8_t* data, size_t len) {
  if (!ssl_) return send(fd_, data, len, MSG_NOSIGNAL);
  size_t n = 0;
  return SSL_write_ex(ssl_, data, len, &n) == 1 ? ssize_t(n) : -1;
}

ssize_t WsWire::receiveSome(uint8_t* into, size_t len) {
  if (!ssl_) return recv(fd_, into, len, 0);
  size_t n = 0;
  return SSL_read_ex(ssl_, into, len, &n) == 1 ? ssize_t(n) : -1;
}

bool WsWire::buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

std::string WsWire::open(const std::string& host, const std::string& port,
                         const std::string& path, SSL_CTX* tls) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::string("resolve: ") + gai_strerror(rc);
  fd_ = socket(res->ai_family, SOCK_STREAM, 0);
  timeval tv{handshakeTimeoutMs / 1000, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = connect(fd_, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) return std::string("connect: ") + strerror(errno);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (SSL_connect(ssl_) != 1) return "TLS handshake failed";
    timeval none{0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }

  auto url = tapwire::parseWsUrl("ws://" + host + ":" + port + path);
  if (!url) return "bad address " + host + ":" + port;
  std::string key = tapwire::newHandshakeKey();
  std::string request = tapwire::upgradeRequest(*url, key, "");
  if (sendSome(reinterpret_cast<const uint8_t*>(request.data()), request.size()) !=
      ssize_t(request.size()))
    return "handshake: send failed";

  in_.resize(readBufferLen);
  auto deadline = Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs);
  for (;;) {
    std::string_view have(reinterpret_cast<const char*>(in_.data()), inEnd_);
    size_t end = have.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string why = tapwire::checkUpgradeResponse(have.substr(0, end + 4), key);
      if (!why.empty()) return "handshake: " + why;
      inStart_ = end + 4;
      return "";
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return "handshake: no answer";
    pollfd p{fd_, POLLIN, 0};
    if (!buffered() && poll(&p, 1, int(left.count())) <= 0) continue;
    ssize_t n = receiveSome(in_.data() + inEnd_, in_.size() - inEnd_);
    if (n <= 0) return "handshake: connection closed";
    inEnd_ += size_t(n);
  }
}

// The span points into out_, so fill it and commit before the next reserve, which may reallocate
// the buffer and moves reservedAt_.
nb::MutableByteSpan WsWire::reserve(size_t maxLen) {
  reservedAt_ = out_.size();
  out_.resize(reservedAt_ + ws::maxHeaderLen + maxLen);
  return nb::MutableByteSpan(out_.data() + reservedAt_ + ws::maxHeaderLen, maxLen);
}

// len may be below the reserved maxLen but not above it. A masked 1500-byte frame needs 2 + 2 + 4
// = 8 header bytes, so its payload moves down to base + 8 and out_ is cut right behind it.
void WsWire::commit(size_t len) {
  uint8_t* base = out_.data() + reservedAt_;
  size_t header = ws::wsHeaderLen(len, true);
  // The frame was built behind room for the longest header; close the gap.
  std::memmove(base + header, base + ws::maxHeaderLen, len);
  ws::wsWriteHeader(base, ws::opBinary, len, &zeroMask);
  out_.resize(reservedAt_ + header + len);
  ++queuedFrames_;
}

void WsWire::queue(nb::ByteSpan frame) {
  nb::MutableByteSpan room = reserve(frame.size());
  std::memcpy(room.data(), frame.data(), frame.size());
  commit(frame.size());
}

bool WsWire::flush() {
  size_t sent = 0;
  while (sent < out_.size()) {
    ssize_t n = sendSome(out_.data() + sent, out_.size() - sent);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    sent += size_t(n);
  }
  out_.clear();
  queuedFrames_ = 0;
  return true;
}

int WsWire::receive(std::chrono::milliseconds timeout, const FrameHandler& onFrame) {
  // Frames left over from the handshake read come first.
  int handled = 0;
  auto parseBuffered = [&]() -> bool {
    for (;;) {
      ws::ParsedFrame f = ws::wsParseFrame(
          nb::MutableByteSpan(in_.data() + inStart_, inEnd_ - inStart_), maxMessage);
      if (f.status == ws::ParseStatus::NeedMore) return true;
      if (f.status == ws::ParseStatus::TooLarge) return false;
      inStart_ += f.consumed;
      if (f.opcode == ws::opClose) return false;
      if (f.opcode == ws::opBinary) {
        onFrame(f.payload);
        ++handled;
      }
    }
  };
  if (!parseBuffered()) return -1;
  if (handled > 0) return handled;

  pollfd p{fd_, POLLIN, 0};
  int rc = buffered() ? 1 : poll(&p, 1, int(timeout.count()));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  if (inStart_ > 0) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  ssize_t n = receiveSome(in_.data() + inEnd_, in_.size() - inEnd_);
  if (n <= 0) return -1;
  inEnd_ += size_t(n);
  if (!parseBuffered()) return -1;
  return handled;
}

}  // namespace nbguest
