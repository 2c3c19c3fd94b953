#include "guest/loopback_servers.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/sha256.hpp"

namespace nbguest {

namespace {

// How often a server thread looks at its stop flag while idle.
constexpr int stopCheckMs = 50;
constexpr size_t ioChunk = 256 * 1024;

// The period of sourceBytes(): prime, so that no segment size divides it.
constexpr size_t patternPeriod = 65521;

// A timeout and a poll error both read as false; callers then go round their loop and check the
// stop flag.
bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, stopCheckMs) > 0;
}

}  // namespace

// The table holds one period plus ioChunk bytes, so a span starting anywhere in the period is
// contiguous and needs no wrapping. Offset 65530 starts at index 9 (65530 % 65521); the last
// start, 65520, plus 262144 bytes still ends inside the table. A longer `len` is cut to ioChunk.
nb::ByteSpan sourceBytes(uint64_t offset, size_t len) {
  static const nb::Bytes pattern = [] {
    nb::Bytes p(patternPeriod + ioChunk);
    uint32_t x = 2463534242u;  // xorshift32
    for (size_t i = 0; i < patternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p[i] = uint8_t(x);
    }
    // ioChunk is longer than the period, so later bytes are copied from earlier copies; this must
    // run in ascending order.
    for (size_t i = patternPeriod; i < p.size(); ++i) p[i] = p[i - patternPeriod];
    return p;
  }();
  return nb::ByteSpan(pattern).subspan(size_t(offset % patternPeriod), std::min(len, ioChunk));
}

LoopbackServer::~LoopbackServer() { stop(); }

// The join comes before the close, so the thread never uses a closed descriptor. A second call
// finds nothing left to do, which matters because the base destructor calls this again after
// HoldServer's.
void LoopbackServer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int LoopbackServer::acceptOne() {
  if (!waitReadable(fd_)) return -1;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode; with flags 0 it
  // blocks, and the timeouts below take effect.
  int c = accept4(fd_, nullptr, nullptr, 0);
  if (c < 0) return -1;
  // Reads and writes give up after stopCheckMs, so the thread sees its
  // stop flag.
  timeval tv{0, stopCheckMs * 1000};
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

bool LoopbackServer::start(int type) {
  // Non-blocking: a thread never waits anywhere but in poll(), where it
  // sees its stop flag.
  fd_ = socket(AF_INET, type | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, which getsockname() reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (type == SOCK_STREAM && listen(fd_, 4096) != 0) return false;
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since run() uses fd_ at once.
  thread_ = std::thread([this] { run(); });
  return true;
}

bool SourceServer::start() { return LoopbackServer::start(SOCK_STREAM); }

void SourceServer::run() {
  while (!stopping()) {
    int c = acceptOne();
    if (c < 0) continue;
    nb::test::Sha256 sha;
    uint64_t offset = 0;
    while (offset < bytes_ && !stopping()) {
      nb::ByteSpan piece =
          sourceBytes(offset, size_t(std::min<uint64_t>(bytes_ - offset, ioChunk)));
      ssize_t n = send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      // EAGAIN here is the send timeout: nothing was taken, so the same offset is tried again
      // unless the server is stopping.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      // send() may take only part of the piece. Hash and offset advance by n alone, and the next
      // piece starts at the first unsent byte.
      if (hash_) sha.update(piece.first(size_t(n)));
      offset += uint64_t(n);
      sent += uint64_t(n);
    }
    if (hash_) {
      digest = sha.finish();
      // The release store follows the digest, so a thread that loads `hashed` with acquire and
      // sees true also sees the whole digest.
      hashed.store(true, std::memory_order_release);
    }
    ::close(c);
  }
}

bool EchoServer::start() { return LoopbackServer::start(SOCK_STREAM); }

void EchoServer::run() {
  std::vector<char> buf(len_);
  while (!stopping()) {
    int c = acceptOne();
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t got = 0;
    while (got < len_ && !stopping()) {
      ssize_t n = recv(c, buf.data() + got, len_ - got, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    // A peer that closes before len_ bytes have come gets nothing back and is not counted, nor is
    // a partial send.
    if (got == len_ && send(c, buf.data(), len_, MSG_NOSIGNAL) == ssize_t(len_)) ++echoed;
    ::close(c);
  }
}

bool SinkServer::start() { return LoopbackServer::start(SOCK_STREAM); }

void SinkServer::run() {
  std::vector<char> block(ioChunk);
  while (!stopping()) {
    int c = acceptOne();
    if (c < 0) continue;
    while (!stopping()) {
      ssize_t n = recv(c, block.data(), block.size(), 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      received += uint64_t(n);
    }
    ::close(c);
    // Also counts connections ended by an error or by stop(), not just those the peer closed.
    ++finished;
  }
}

// The thread must be joined first: it could otherwise add a connection after release() had emptied
// the list.
HoldServer::~HoldServer() {
  stop();
  release();
}

bool HoldServer::start() {
  if (!LoopbackServer::start(SOCK_STREAM)) return false;
  // Accepted connections take the listener's buffer size.
  if (receiveBuffer_ > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  return true;
}

void HoldServer::run() {
  while (!stopping()) {
    if (!waitReadable(fd_)) continue;
    // Empties the accept queue on each wake-up; the non-blocking accept fails once none is left.
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      std::lock_guard lock(mu_);
      held_.push_back(c);
      ++accepted;
    }
  }
}

// May run while the thread is still accepting, hence the lock. Clearing the list keeps a second
// call from closing descriptor numbers that have since been reused.
void HoldServer::release() {
  std::lock_guard lock(mu_);
  for (int c : held_) ::close(c);
  held_.clear();
}

bool UdpEchoServer::start() {
  if (!LoopbackServer::start(SOCK_DGRAM)) return false;
  // A burst of small datagrams from many flows at once must not overflow
  // the default receive buffer (a few hundred datagrams).
  int bytes = 16 * 1024 * 1024;
  // SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN; without it the plain
  // option is used, which the kernel caps at that limit.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return true;
}

void UdpEchoServer::run() {
  std::vector<char> block(65536);
  while (!stopping()) {
    if (!waitReadable(fd_)) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, block.data(), block.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
      // Only a negative result ends the batch: 0 is an empty datagram, which is echoed like the
      // others.
      if (n < 0) break;
      sendto(fd_, block.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++echoed;
    }
  }
}

}  // namespace nbguest
