// The hosts the synthetic guest talks to through the gateway: small
// servers on 127.0.0.1, each on its own thread and an ephemeral port.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "packet/bytes.hpp"

namespace nbguest {

// The bytes a SourceServer sends: a pseudo-random block of a prime length,
// repeated, so a byte out of place, lost or doubled shows. The span of
// `len` bytes (at most 256 KiB) from stream offset `offset`.
nb::ByteSpan sourceBytes(uint64_t offset, size_t len);

class LoopbackServer {
 public:
  virtual ~LoopbackServer();
  uint16_t port() const { return port_; }
  // Ends the thread and closes every socket.
  void stop();

 protected:
  // Opens the listening (or UDP) socket and starts `run` on a thread.
  bool start(int type);
  virtual void run() = 0;
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  // Waits a short while for a connection: its blocking socket, whose reads
  // and writes give up after that while too, or -1.
  int acceptOne();
  int fd_ = -1;

 private:
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `bytes` of sourceBytes() on every accepted connection, then
// closes it. With `hash`, it takes the SHA-256 of what one connection was
// sent, readable once `hashed` holds.
class SourceServer final : public LoopbackServer {
 public:
  explicit SourceServer(uint64_t bytes, bool hash = false) : bytes_(bytes), hash_(hash) {}
  bool start();
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> hashed{false};
  std::array<uint8_t, 32> digest{};

 private:
  void run() override;
  uint64_t bytes_;
  bool hash_;
};

// Reads every accepted connection to its end and counts the bytes.
class SinkServer final : public LoopbackServer {
 public:
  bool start();
  std::atomic<uint64_t> received{0};
  std::atomic<int> finished{0};

 private:
  void run() override;
};

// Reads `len` bytes of every accepted connection, sends them back and
// closes it (the server's FIN first, as an HTTP/1.0 server does).
class EchoServer final : public LoopbackServer {
 public:
  explicit EchoServer(size_t len) : len_(len) {}
  bool start();
  std::atomic<int> echoed{0};

 private:
  void run() override;
  size_t len_;
};

// Accepts connections and keeps them open until release(). With
// `receiveBuffer`, each connection's kernel buffer is that small (bytes),
// so that one that is never read holds little beside what sends to it.
class HoldServer final : public LoopbackServer {
 public:
  explicit HoldServer(int receiveBuffer = 0) : receiveBuffer_(receiveBuffer) {}
  ~HoldServer() override;
  bool start();
  std::atomic<int> accepted{0};
  void release();

 private:
  void run() override;
  const int receiveBuffer_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Sends every datagram back to where it came from.
class UdpEchoServer final : public LoopbackServer {
 public:
  bool start();
  std::atomic<uint64_t> echoed{0};

 private:
  void run() override;
};

}  // namespace nbguest
