#include "tapwire/tap_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tapwire {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens /dev/net/tun, creates the device and configures it, all in the
// namespace the thread is in now.
TapDevice createHere(const TapConfig& config) {
  Fd tun{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (tun.fd < 0) return {-1, failure("open /dev/net/tun")};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (config.offload ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, config.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.fd, TUNSETIFF, &ifr) < 0) return {-1, failure("create TAP " + config.name)};
  // The guest may then leave TCP and UDP checksums to us and hand over TCP
  // sends of up to 64 KiB at once; nothing else (no IPv6, no UDP
  // segmentation), so what arrives is what the relay knows how to cut.
  if (config.offload && ::ioctl(tun.fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0)
    return {-1, failure("enable offloads on " + config.name)};

  // Link settings go through any socket of the namespace the device is in.
  Fd ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.fd < 0) return {-1, failure("socket")};
  if (config.mac) {
    ifreq hw{};
    std::memcpy(hw.ifr_name, ifr.ifr_name, IFNAMSIZ);
    hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(hw.ifr_hwaddr.sa_data, config.mac->data(), 6);
    if (::ioctl(ctl.fd, SIOCSIFHWADDR, &hw) < 0) return {-1, failure("set MAC of " + config.name)};
  }
  if (config.mtu > 0) {
    ifreq mtu{};
    std::memcpy(mtu.ifr_name, ifr.ifr_name, IFNAMSIZ);
    mtu.ifr_mtu = config.mtu;
    if (::ioctl(ctl.fd, SIOCSIFMTU, &mtu) < 0) return {-1, failure("set MTU of " + config.name)};
  }
  ifreq flags{};
  std::memcpy(flags.ifr_name, ifr.ifr_name, IFNAMSIZ);
  if (::ioctl(ctl.fd, SIOCGIFFLAGS, &flags) < 0) return {-1, failure("read flags of " + config.name)};
  flags.ifr_flags |= IFF_UP;
  if (::ioctl(ctl.fd, SIOCSIFFLAGS, &flags) < 0) return {-1, failure("bring up " + config.name)};
  return {tun.release(), ""};
}

}  // namespace

TapDevice openTap(const TapConfig& config) {
  if (config.netns.empty()) return createHere(config);

  Fd home{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
  if (home.fd < 0) return {-1, failure("open /proc/self/ns/net")};
  std::string path = "/var/run/netns/" + config.netns;
  Fd target{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) return {-1, failure("open " + path)};
  if (::setns(target.fd, CLONE_NEWNET) < 0) return {-1, failure("enter namespace " + config.netns)};

  TapDevice tap = createHere(config);

  // The TAP stays in its namespace; its descriptor works from anywhere.
  if (::setns(home.fd, CLONE_NEWNET) < 0) {
    if (tap.fd >= 0) ::close(tap.fd);
    return {-1, failure("return to the original namespace")};
  }
  return tap;
}

}  // namespace tapwire
