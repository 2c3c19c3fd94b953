// Network and mount namespaces of the test process's own, in which the
// host's resolver asks name servers on 127.0.0.1 and 127.0.0.2 and nothing
// else: the loopback device is up and there is no other device and no
// route out; /etc/resolv.conf and /etc/nsswitch.conf are covered, for this
// process and the programs it starts only, by files that say so. Set up as
// many hosts are, with two servers and a search domain, and the resolver's
// own time-outs and retries at their defaults (5 s, 2 tries), a name that
// is never answered holds a lookup for 40 s.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nb::test {

namespace detail {

inline std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Covers `target` with a file holding `text`. The file is unlinked at once:
// the mount keeps it for as long as the namespace lives.
inline std::string coverFile(const char* target, const std::string& text) {
  char path[] = "/tmp/netbridge-dns-pool-etc.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return why("mkstemp");
  bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  std::string problem;
  if (!written)
    problem = why("write");
  else if (::mount(path, target, nullptr, MS_BIND, nullptr) != 0)
    problem = why(target);
  ::unlink(path);
  return problem;
}

}  // namespace detail

// Empty on success, else why not (the test skips). Once per process.
inline std::string enterNameServerNamespace() {
  static std::string outcome = [] {
    if (::geteuid() != 0) return std::string("needs root, to make namespaces and bind mounts");
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return detail::why("unshare");
    // Nothing mounted here may reach the namespaces of the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return detail::why("making / private");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    std::string problem = up ? "" : detail::why("loopback up");
    ::close(fd);
    if (problem.empty())
      problem = detail::coverFile(
          "/etc/resolv.conf", "nameserver 127.0.0.1\nnameserver 127.0.0.2\nsearch probe.test\n");
    if (problem.empty()) problem = detail::coverFile("/etc/nsswitch.conf", "hosts: files dns\n");
    return problem;
  }();
  return outcome;
}

}  // namespace nb::test
