// Short TCP connections, one after another: the rate a simple client gets
// when every request pays for a whole connection.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "load/load.hpp"

namespace nbload {

namespace {

// A connection that makes no progress for this long counts as failed.
constexpr int ioTimeoutMs = 2000;

void setTimeouts(int fd) {
  timeval tv{ioTimeoutMs / 1000, (ioTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool readExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += size_t(r);
  }
  return true;
}

bool writeAll(int fd, const char* buf, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    sent += size_t(r);
  }
  return true;
}

}  // namespace

int crrServer(const sockaddr_in& at, size_t requestLen, size_t answerLen) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(l, 1024) != 0) {
    std::perror("crr-server");
    return 1;
  }
  std::vector<char> request(requestLen);
  std::vector<char> answer(answerLen, 'a');
  for (;;) {
    int c = accept(l, nullptr, nullptr);
    if (c < 0) continue;
    setTimeouts(c);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The server closes first, as an HTTP/1.0 server does: the time-wait
    // state stays on this side, not on the client's ports.
    // Answers as long as the request are an echo of it.
    if (readExactly(c, request.data(), requestLen))
      writeAll(c, answerLen == requestLen ? request.data() : answer.data(), answerLen);
    close(c);
  }
}

int crrClient(const sockaddr_in& to, double seconds, size_t requestLen, size_t answerLen) {
  std::vector<char> request(requestLen, 'q');
  std::vector<char> answer(answerLen);
  std::vector<double> micros;
  long done = 0, failed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setTimeouts(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              writeAll(fd, request.data(), requestLen) && readExactly(fd, answer.data(), answerLen);
    close(fd);
    ok ? ++done : ++failed;
    if (ok) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // A stack that refuses at once must not turn this into a busy loop.
    if (!ok) usleep(10000);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("crr_per_s %.1f\ncrr_failed %ld\n", double(done) / elapsed, failed);
  if (!micros.empty()) {
    std::printf("crr_us_median %.1f\n", percentile(micros, 0.5));
    std::printf("crr_us_p99 %.1f\n", percentile(micros, 0.99));
  }
  return done > 0 ? 0 : 1;
}

}  // namespace nbload
