// The floor under every round trip through the gateway: a 64-byte message
// to another process over loopback TCP and back, each side waiting in
// epoll as an event loop does. A guest's ping through tapwire makes this
// trip once (tapwire to netbridge and back) on top of the TAP's own.
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "load/load.hpp"

namespace nbload {
namespace {

constexpr size_t messageLen = 64;

bool waitReadable(int ep) {
  epoll_event ev{};
  return epoll_wait(ep, &ev, 1, 5000) == 1;
}

int watcher(int fd) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return ep;
}

void echo(int fd) {
  int ep = watcher(fd);
  char buf[messageLen];
  while (waitReadable(ep)) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    if (send(fd, buf, size_t(n), 0) != n) break;
  }
  _exit(0);
}

}  // namespace

int hopRtt(double seconds) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror("hop-rtt: listen");
    return 1;
  }
  int one = 1;
  pid_t child = fork();
  if (child == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(1);
    echo(fd);
  }
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int ep = watcher(fd);

  std::vector<double> rtts;
  char buf[messageLen] = {};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (size_t i = 0; i < 10'000'000 && Clock::now() < end; ++i) {
    auto t0 = Clock::now();
    if (send(fd, buf, sizeof buf, 0) != ssize_t(sizeof buf)) break;
    size_t got = 0;
    while (got < sizeof buf && waitReadable(ep)) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, MSG_DONTWAIT);
      if (n <= 0) break;
      got += size_t(n);
    }
    if (got < sizeof buf) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // A pause between trips, as between pings: the other side goes idle.
    usleep(1000);
  }
  close(fd);
  waitpid(child, nullptr, 0);
  if (rtts.empty()) return 1;
  std::sort(rtts.begin(), rtts.end());
  std::printf("hop_rtt_median_us %.1f\n", rtts[rtts.size() / 2]);
  std::printf("hop_rtt_p99_us %.1f\n", rtts[rtts.size() * 99 / 100]);
  std::printf("hop_rtt_trips %zu\n", rtts.size());
  return 0;
}

}  // namespace nbload
