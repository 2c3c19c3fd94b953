// A network namespace of the test process's own: loopback up with
// 127.0.0.1, no other device and no route out, so that whatever a test
// makes the gateway dial stays inside. Test addresses go on loopback (there
// is no dummy driver here); a "local" route stands for another machine on
// the network, reached without being an address of this host.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nb::test {

namespace netns_detail {

inline void setAddress(sockaddr& into, const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  std::memcpy(&into, &a, sizeof a);
}

inline uint32_t maskOf(int prefixLen) { return prefixLen == 0 ? 0 : ~uint32_t(0) << (32 - prefixLen); }

inline void setAddress(sockaddr& into, uint32_t hostOrder) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  std::memcpy(&into, &a, sizeof a);
}

// One interface ioctl on a throwaway socket.
inline bool interfaceIoctl(unsigned long request, ifreq& ifr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::ioctl(fd, request, &ifr) == 0;
  int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace netns_detail

// Moves this process into the namespace (once per process). Empty on
// success, else why not (the test skips).
inline std::string enterPrivateNamespace() {
  static std::string outcome = [] {
    if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0)
      return std::string("cannot make a user namespace: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = netns_detail::interfaceIoctl(SIOCGIFFLAGS, ifr);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && netns_detail::interfaceIoctl(SIOCSIFFLAGS, ifr);
    return ok ? std::string() : std::string("cannot bring loopback up: ") + std::strerror(errno);
  }();
  return outcome;
}

// Puts `ip`/`prefixLen` on loopback under `label` ("lo:1"), replacing what
// the label held, with its network's broadcast address when it has one (as
// on a LAN's card; loopback would set none). False (errno says why) on
// failure.
inline bool addAddress(const char* label, const char* ip, int prefixLen = 32) {
  ifreq alias{};
  std::strncpy(alias.ifr_name, label, IFNAMSIZ - 1);
  netns_detail::setAddress(alias.ifr_addr, ip);
  if (!netns_detail::interfaceIoctl(SIOCSIFADDR, alias)) return false;
  uint32_t mask = netns_detail::maskOf(prefixLen);
  netns_detail::setAddress(alias.ifr_netmask, mask);
  if (!netns_detail::interfaceIoctl(SIOCSIFNETMASK, alias)) return false;
  if (prefixLen >= 31) return true;
  in_addr address{};
  ::inet_pton(AF_INET, ip, &address);
  netns_detail::setAddress(alias.ifr_broadaddr, ntohl(address.s_addr) | ~mask);
  return netns_detail::interfaceIoctl(SIOCSIFBRDADDR, alias);
}

// Takes the address under `label` away again.
inline bool removeAddress(const char* label) {
  ifreq alias{};
  std::strncpy(alias.ifr_name, label, IFNAMSIZ - 1);
  if (!netns_detail::interfaceIoctl(SIOCGIFFLAGS, alias)) return false;
  alias.ifr_flags &= ~IFF_UP;  // a label brought down loses its address
  return netns_detail::interfaceIoctl(SIOCSIFFLAGS, alias);
}

// Delivers `prefix`/`prefixLen` to this host through loopback without
// putting any of it on an interface, so that a server on 0.0.0.0 answers
// for the whole block: another machine, as far as the gateway can tell.
inline bool addLocalRoute(const char* prefix, int prefixLen) {
  struct {
    nlmsghdr header;
    rtmsg route;
    rtattr dstAttr;
    in_addr dst;
    rtattr oifAttr;
    int oif;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_NEWROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = uint8_t(prefixLen);
  request.route.rtm_table = RT_TABLE_LOCAL;
  request.route.rtm_protocol = RTPROT_BOOT;
  request.route.rtm_scope = RT_SCOPE_HOST;
  request.route.rtm_type = RTN_LOCAL;
  request.dstAttr = {uint16_t(RTA_LENGTH(sizeof(in_addr))), RTA_DST};
  ::inet_pton(AF_INET, prefix, &request.dst);
  request.oifAttr = {uint16_t(RTA_LENGTH(sizeof(int))), RTA_OIF};
  request.oif = int(::if_nametoindex("lo"));
  static_assert(sizeof request == NLMSG_LENGTH(sizeof(rtmsg)) + 2 * RTA_LENGTH(4));

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  timeval wait{5, 0};  // an answer that never comes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool ok = ::send(fd, &request, sizeof request, 0) == ssize_t(sizeof request);
  struct {
    nlmsghdr header;
    nlmsgerr error;
  } answer{};
  ok = ok && ::recv(fd, &answer, sizeof answer, 0) >= ssize_t(sizeof answer) &&
       answer.header.nlmsg_type == NLMSG_ERROR;
  if (ok && answer.error.error != 0) {
    errno = -answer.error.error;
    ok = false;
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace nb::test
