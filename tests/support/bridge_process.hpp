// The real gateway binary ($NETBRIDGE_BIN), or another program, as a child
// process, with its standard output and error captured. Every wait is
// bounded; the child is killed (by its own pid) when the object goes away.
// $NETBRIDGE_ARGS (words split on spaces) go before every gateway's own
// arguments, so that a suite runs again with, say, -sandbox.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ws_client.hpp"

extern char** environ;

namespace nb::test {

inline const char* bridgeBinary() { return std::getenv("NETBRIDGE_BIN"); }

inline std::vector<std::string> suiteBridgeArgs() {
  std::vector<std::string> words;
  std::istringstream in(std::getenv("NETBRIDGE_ARGS") ? std::getenv("NETBRIDGE_ARGS") : "");
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// True when the suite runs every gateway with -sandbox.
inline bool suiteSandboxed() {
  auto args = suiteBridgeArgs();
  return std::find(args.begin(), args.end(), "-sandbox") != args.end();
}

// A loopback port that was free a moment ago.
inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A folder of the test's that the gateway makes files in. A gateway that
// the suite runs with -sandbox as root works as nobody, who must be able
// to write there.
inline void letSuiteGatewayWrite(const std::string& dir) {
  if (::geteuid() != 0 || !suiteSandboxed()) return;
  if (const passwd* pw = ::getpwnam("nobody")) [[maybe_unused]] int rc = ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

class BridgeProcess {
 public:
  BridgeProcess() = default;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool start(const std::vector<std::string>& args) {
    const char* bin = bridgeBinary();
    std::vector<std::string> all = suiteBridgeArgs();
    all.insert(all.end(), args.begin(), args.end());
    return bin && startProgram(bin, all);
  }

  // Any other program the test needs beside the gateway.
  bool startProgram(const char* bin, const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv0{bin};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Reads output until `out` contains `text`.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    while (out.find(text) == std::string::npos)
      if (!pump(d)) return false;
    return true;
  }
  bool waitForError(std::string_view text, std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    while (err.find(text) == std::string::npos)
      if (!pump(d)) return false;
    return true;
  }

  // Waits for the process to end on its own; its exit status, or nothing
  // when it is still running at the deadline or died of a signal.
  std::optional<int> waitExit(std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    while (outFd_ >= 0 || errFd_ >= 0)
      if (!pump(d)) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  // Reads whatever output is waiting, without waiting for more, so that a
  // test that makes the child log a lot never leaves it blocked on a full
  // pipe.
  void drainOutput() {
    Deadline now = after(std::chrono::milliseconds(0));
    for (int i = 0; i < 1000; ++i)
      if (!pump(now)) return;
  }

  pid_t pid() const { return pid_; }

  std::string out, err;

 private:
  // One round of reading from whichever pipe has data. False at the
  // deadline or when both pipes have ended.
  bool pump(Deadline d) {
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    if (::poll(p, 2, msLeft(d)) <= 0) return false;
    readPipe(p[0], outFd_, out);
    readPipe(p[1], errFd_, err);
    return true;
  }
  static void readPipe(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, size_t(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// What the real gateway says when it starts with `options` (on a port of
// the kernel's choice), up to the line of a capture into a file of its
// own, which comes after every line of the banner's; empty when it did
// not get that far. `name` tells this caller's capture file from others'.
inline std::string startupLines(const std::vector<std::string>& options, const std::string& name) {
  const std::string capture = "/tmp/netbridge-" + name + "-" + std::to_string(::getpid()) + ".pcap";
  BridgeProcess proc;
  std::vector<std::string> args{"-port", "0", "-pcap", capture};
  args.insert(args.end(), options.begin(), options.end());
  bool said = proc.start(args) && proc.waitForOutput("[bridge] capturing frames to ");
  std::remove(capture.c_str());
  return said ? proc.out : std::string();
}

}  // namespace nb::test
