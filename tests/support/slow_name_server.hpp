// A name server of the test's own on a UDP socket, for end-to-end tests of
// the host's resolver in a namespace of the test's own: every A question
// is answered at once with `SlowNameServer::address` (AAAA and other types
// with no records), except names that begin with "slow", which are never
// answered, as by a server that has gone away. It serves on a thread of
// its own until it is destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "services/dns.hpp"

namespace nb::test {

class SlowNameServer {
 public:
  static constexpr IPv4 address{192, 0, 2, 7};

  // Listens on every address of the namespace, at `port`; listening()
  // tells whether it could.
  explicit SlowNameServer(uint16_t port = dnsPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SlowNameServer(const SlowNameServer&) = delete;
  SlowNameServer& operator=(const SlowNameServer&) = delete;

  bool listening() const { return thread_.joinable(); }
  uint64_t answered() const { return answered_; }
  uint64_t ignored() const { return ignored_; }

 private:
  // Polls in short steps so that the destructor is seen soon; at most an
  // hour in all.
  static constexpr int stepMs = 20;
  static constexpr int maxSteps = 3600 * 1000 / stepMs;

  void serve() {
    uint8_t in[512];
    for (int step = 0; step < maxSteps && !stop_; ++step) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, stepMs) != 1) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      ByteSpan query(in, size_t(n));
      DnsQuestion q = dnsQuestion(query);
      if (q.name.rfind("slow", 0) == 0) {
        ++ignored_;
        continue;
      }
      IPv4 one[] = {address};
      Bytes response = dnsResponse(
          query, q.type == dnsTypeA ? std::span<const IPv4>(one) : std::span<const IPv4>(),
          dnsNoError);
      ::sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
      ++answered_;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0}, ignored_{0};
  std::thread thread_;
};

}  // namespace nb::test
