// Blocking loopback clients for end-to-end tests: a TCP socket whose every
// wait has a deadline (plain, or through TLS once startTls() has shaken
// hands), an HTTP response reader and a WebSocket client that masks its
// frames as a browser does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "link/websocket_frame.hpp"

namespace nb::test {

using namespace std::chrono_literals;
using Deadline = std::chrono::steady_clock::time_point;

inline Deadline after(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

inline int msLeft(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      d - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : int(left.count());
}

class TestSocket {
 public:
  TestSocket() = default;
  explicit TestSocket(int fd) : fd_(fd) {}
  TestSocket(TestSocket&& o) noexcept
      : received(std::move(o.received)), fd_(o.fd_), eof_(o.eof_), ssl_(o.ssl_) {
    o.fd_ = -1;
    o.ssl_ = nullptr;
  }
  TestSocket& operator=(TestSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(received, o.received);
    std::swap(eof_, o.eof_);
    std::swap(ssl_, o.ssl_);
    return *this;
  }
  ~TestSocket() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Shakes hands as a TLS client with `ctx` (which says what to trust) and
  // from then on sends and reads through TLS. `configure` may set the
  // session up first (versions, ALPN). False when the handshake failed.
  template <class Configure>
  bool startTls(SSL_CTX* ctx, Configure configure, std::chrono::milliseconds within = 10s) {
    // OpenSSL writes to the socket itself: a gateway that closes first must
    // make a failed write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    configure(ssl_);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return tlsCall(after(within), [&] { return SSL_connect(ssl_); }) > 0;
  }
  bool startTls(SSL_CTX* ctx) {
    return startTls(ctx, [](SSL*) {});
  }
  // The session, once TLS has begun.
  SSL* tls() const { return ssl_; }

  // Connects to 127.0.0.1:port. A refused connection is tried again until
  // `within` has passed: a freshly started gateway prints its banner before
  // its listener opens.
  static std::optional<TestSocket> connect(uint16_t port, std::chrono::milliseconds within = 10s) {
    return connectFrom(nullptr, port, within);
  }
  // The same from the loopback address `from` ("127.0.0.2"; nullptr: the
  // kernel's choice), so that a test can play several clients.
  static std::optional<TestSocket> connectFrom(const char* from, uint16_t port,
                                               std::chrono::milliseconds within = 10s) {
    Deadline end = after(within);
    for (int attempt = 0; attempt < 10'000; ++attempt) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return std::nullopt;
      if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          ::close(fd);
          return std::nullopt;
        }
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return TestSocket(fd);
      }
      int err = errno;
      ::close(fd);
      if (err != ECONNREFUSED || msLeft(end) == 0) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  bool send(std::string_view data) {
    if (ssl_) return sendTls(data, after(10s));
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  bool send(ByteSpan data) {
    return send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // As send(), but false when the peer has not taken it all by `d`: for a
  // test whose peer might stop reading.
  bool sendBy(ByteSpan data, Deadline d) {
    if (ssl_) return sendTls(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), d);
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(d)) <= 0) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data = data.subspan(size_t(n));
    }
    return true;
  }

  // Reads once, waiting at most until `d`. False at the deadline, the end
  // of the stream or an error.
  bool readSome(Deadline d) {
    if (eof_) return false;
    if (ssl_) {
      char buf[16384];
      int n = tlsCall(d, [&] { return SSL_read(ssl_, buf, sizeof buf); });
      if (n > 0) received.append(buf, size_t(n));
      return n > 0;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(d)) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received.append(buf, size_t(n));
    return true;
  }

  // Reads until `received` holds at least `n` bytes.
  bool readAtLeast(size_t n, Deadline d) {
    while (received.size() < n)
      if (!readSome(d)) return false;
    return true;
  }

  // True when the peer ends the stream (or resets it) before the deadline;
  // bytes that arrive first are kept in `received`.
  bool waitClosed(std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    do {
      readSome(d);
    } while (!eof_ && msLeft(d) > 0);
    return eof_;
  }

  std::string take(size_t n) {
    std::string out = received.substr(0, n);
    received.erase(0, n);
    return out;
  }

  // For a test that waits on many sockets at once.
  int fd() const { return fd_; }
  // True once the peer has ended the stream (or reset it).
  bool ended() const { return eof_; }

  // Everything read and not yet taken.
  std::string received;

 private:
  // Calls `op` (an SSL call) until it no longer asks to wait or `d` has
  // passed; its last result. A failure other than waiting ends the stream.
  template <class Op>
  int tlsCall(Deadline d, Op op) {
    for (int i = 0; i < 100'000; ++i) {
      ERR_clear_error();
      int rc = op();
      if (rc > 0) return rc;
      int e = SSL_get_error(ssl_, rc);
      short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (events == 0) {
        eof_ = true;
        return rc;
      }
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, msLeft(d)) <= 0) return 0;
    }
    return 0;
  }
  bool sendTls(std::string_view data, Deadline d) {
    while (!data.empty()) {
      int n = tlsCall(d, [&] { return SSL_write(ssl_, data.data(), int(data.size())); });
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  SSL* ssl_ = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and header lines, CRLFs included
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Reads one response with a Content-Length body (or none) off the socket.
inline std::optional<HttpResponse> readResponse(TestSocket& s,
                                                std::chrono::milliseconds within = 10s) {
  Deadline d = after(within);
  size_t end;
  while ((end = s.received.find("\r\n\r\n")) == std::string::npos)
    if (!s.readSome(d)) return std::nullopt;
  HttpResponse r;
  r.head = s.take(end + 4);
  if (r.head.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  r.status = std::stoi(r.head.substr(9, 3));
  size_t line = r.head.find("\r\n") + 2;
  while (line < end) {
    size_t next = r.head.find("\r\n", line);
    std::string field = r.head.substr(line, next - line);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      size_t v = field.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : field.substr(v);
    }
    line = next + 2;
  }
  size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  if (!s.readAtLeast(length, d)) return std::nullopt;
  r.body = s.take(length);
  return r;
}

inline constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// An upgrade request as a browser sends it; `origin` empty: no Origin.
inline std::string upgradeRequest(std::string_view origin = {}, std::string_view key = sampleKey,
                                  std::string_view upgrade = "websocket") {
  std::string r = "GET /net HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n";
  r += "Upgrade: " + std::string(upgrade) + "\r\n";
  r += "Sec-WebSocket-Version: 13\r\n";
  if (!key.empty()) r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  if (!origin.empty()) r += "Origin: " + std::string(origin) + "\r\n";
  return r + "\r\n";
}

// An upgrade request for `path` ("/alice"), as a browser sends it, with
// `headers` (whole lines, CRLFs included) besides.
inline std::string upgradeRequestFor(std::string_view path, std::string_view headers = {}) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         std::string(sampleKey) + "\r\n" + std::string(headers) + "\r\n";
}

// One frame as a browser sends it: masked.
inline Bytes clientFrame(uint8_t opcode, ByteSpan payload) {
  static const std::array<uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  Bytes f(ws::wsHeaderLen(payload.size(), true) + payload.size());
  size_t h = ws::wsWriteHeader(f.data(), opcode, payload.size(), &key);
  std::copy(payload.begin(), payload.end(), f.begin() + h);
  ws::wsMask(MutableByteSpan(f).subspan(h), key);
  return f;
}

struct WsFrame {
  uint8_t opcode = 0;
  Bytes payload;
};

// Reads the next whole frame the gateway sent.
inline std::optional<WsFrame> readFrame(TestSocket& s, std::chrono::milliseconds within = 10s) {
  Deadline d = after(within);
  while (true) {
    MutableByteSpan in(reinterpret_cast<uint8_t*>(s.received.data()), s.received.size());
    ws::ParsedFrame f = ws::wsParseFrame(in, 1 << 20);
    if (f.status == ws::ParseStatus::Frame) {
      WsFrame out{f.opcode, Bytes(f.payload.begin(), f.payload.end())};
      s.take(f.consumed);
      return out;
    }
    if (f.status == ws::ParseStatus::TooLarge || !s.readSome(d)) return std::nullopt;
  }
}

}  // namespace nb::test
