// UDP request/response round trips, one at a time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "load/load.hpp"

namespace nbload {

namespace {

// The first four bytes carry the sequence number and the rest is filler.
constexpr size_t datagramLen = 64;
// An answer later than this counts as lost and the next request goes out.
constexpr int answerTimeoutMs = 200;

}  // namespace

int udpEchoServer(const sockaddr_in& at) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("udp-server");
    return 1;
  }
  // Larger than any UDP payload, so no datagram is cut short before it is echoed.
  char buf[65536];
  for (;;) {
    sockaddr_in from{};
    // recvfrom overwrites len with the sender's address size, so it is set again on each turn.
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram (n of 0) is echoed too; a failed receive is passed over.
    if (n >= 0) sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int udpRrClient(const sockaddr_in& to, double seconds) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp-rr");
    return 1;
  }
  char out[datagramLen], in[2048];
  std::memset(out, 'r', sizeof out);
  uint32_t seq = 0;
  long done = 0, lost = 0;
  std::vector<double> micros;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    ++seq;
    // Host byte order is enough, as the number is only compared with its own echo.
    std::memcpy(out, &seq, sizeof seq);
    auto t0 = Clock::now();
    send(fd, out, sizeof out, 0);
    bool answered = false;
    // Say request 7 timed out and its echo arrives while 8 is waiting: the numbers differ, so the
    // loop polls again with a full new timeout.
    while (!answered) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, answerTimeoutMs) <= 0) break;
      ssize_t n = recv(fd, in, sizeof in, 0);
      // An echo of an earlier request that was given up on is skipped.
      answered = n >= ssize_t(sizeof seq) && std::memcmp(in, &seq, sizeof seq) == 0;
      // A connected UDP socket reports errors such as an unreachable port through recv. The
      // request then counts as lost at once, without waiting for the timeout.
      if (n < 0) break;
    }
    answered ? ++done : ++lost;
    if (answered)
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The last wait can run past the end, so the rate uses the measured time.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("udp_rr_per_s %.1f\nudp_rr_lost %ld\n", double(done) / elapsed, lost);
  // Lost requests leave no sample, so these figures describe answered ones only.
  if (!micros.empty()) {
    std::printf("udp_rr_us_median %.1f\n", percentile(micros, 0.5));
    std::printf("udp_rr_us_p99 %.1f\n", percentile(micros, 0.99));
  }
  return done > 0 ? 0 : 1;
}

}  // namespace nbload
