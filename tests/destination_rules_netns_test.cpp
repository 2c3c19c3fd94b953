// The real gateway listening on 0.0.0.0, which makes it a shared gateway:
// the default deny list keeps a guest off the host's loopback, while a
// test address is still reached. Everything runs in a network namespace
// this test process makes for itself, holding only a loopback device with
// 127.0.0.1 and the test address 192.0.2.7: the listener on 0.0.0.0 is
// reachable from nowhere else, and there is no route out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/flood_bridge.hpp"
#include "support/guest_frames.hpp"
#include "support/ws_client.hpp"

namespace nb::test {
namespace {

constexpr IPv4 testHost{192, 0, 2, 7};
constexpr IPv4 hostLoopback{127, 0, 0, 1};

bool ioctlOn(int fd, unsigned long request, ifreq& ifr) { return ::ioctl(fd, request, &ifr) == 0; }

void setAddress(sockaddr& into, const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  std::memcpy(&into, &a, sizeof a);
}

// Moves this process into a namespace of its own: loopback up, and
// 192.0.2.7/32 on it. Empty on success, else why not (the test skips).
std::string enterPrivateNamespace() {
  static std::string outcome = [] {
    if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0)
      return std::string("cannot make a user namespace: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNET) != 0)
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctlOn(fd, SIOCGIFFLAGS, ifr);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctlOn(fd, SIOCSIFFLAGS, ifr);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    setAddress(alias.ifr_addr, "192.0.2.7");
    ok = ok && ioctlOn(fd, SIOCSIFADDR, alias);
    setAddress(alias.ifr_netmask, "255.255.255.255");
    ok = ok && ioctlOn(fd, SIOCSIFNETMASK, alias);
    std::string why = ok ? "" : std::string("cannot configure loopback: ") + std::strerror(errno);
    ::close(fd);
    return why;
  }();
  return outcome;
}

// A socket of `type` bound to 0.0.0.0:port (inside the namespace).
int boundSocket(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitReadable(int fd, std::chrono::milliseconds within = 10s) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(within.count())) == 1;
}

class SharedGatewayNetns : public ::testing::Test {
 protected:
  static constexpr uint16_t serverPort = 7100;
  static constexpr uint16_t bridgePort = 8765;

  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    if (std::string why = enterPrivateNamespace(); !why.empty()) GTEST_SKIP() << why;
    listener = boundSocket(SOCK_STREAM, serverPort);
    udp = boundSocket(SOCK_DGRAM, serverPort);
    ASSERT_GE(listener, 0);
    ASSERT_GE(udp, 0);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    if (udp >= 0) ::close(udp);
  }

  // The gateway on 0.0.0.0 with `extra` options, and a browser connection.
  void launch(std::vector<std::string> extra = {}) {
    proc = std::make_unique<BridgeProcess>();
    std::vector<std::string> args{"-host", "0.0.0.0", "-port", std::to_string(bridgePort)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(proc->start(args));
    ASSERT_TRUE(proc->waitForOutput("set Bridge URL in the web app to this address\n"));
    auto s = TestSocket::connect(bridgePort);
    ASSERT_TRUE(s);
    browser = std::move(*s);
    ASSERT_TRUE(browser.send(upgradeRequest()));
    auto r = readResponse(browser);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 101);
  }

  void sendFrame(ByteSpan frame) { ASSERT_TRUE(browser.send(clientFrame(ws::opBinary, frame))); }

  // The next TCP segment the gateway sends the guest.
  std::optional<ReceivedTcp> nextTcp() {
    for (int i = 0; i < 100; ++i) {
      auto f = readFrame(browser);
      if (!f) return std::nullopt;
      if (auto seg = readTcpFrame(f->payload)) return seg;
    }
    return std::nullopt;
  }

  // The flags of the gateway's answer to a guest SYN to ip:serverPort.
  uint8_t answerToSyn(const IPv4& ip, uint16_t guestPort) {
    sendFrame(guestTCP(leaseIP, guestPort, ip, serverPort, 5000, 0, tcpflag::SYN));
    auto seg = nextTcp();
    return seg ? seg->flags : 0;
  }

  // The local address of the next connection the server accepts, or "".
  std::string acceptedOn() {
    if (!waitReadable(listener)) return "";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) return "";
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
  }

  bool nothingMoreAccepted() {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EAGAIN;
  }

  int listener = -1;
  int udp = -1;
  std::unique_ptr<BridgeProcess> proc;
  TestSocket browser;
};

TEST_F(SharedGatewayNetns, default_list_refuses_host_loopback_and_lets_the_test_host_through) {
  launch();
  EXPECT_TRUE(proc->waitForOutput("[bridge] destination rules: deny 127.0.0.0/8, 0.0.0.0/8, "
                                  "169.254.0.0/16, 224.0.0.0/4, 10.0.0.0/8, 172.16.0.0/12, "
                                  "192.168.0.0/16, 100.64.0.0/10, 192.0.0.0/24, 240.0.0.0/4, "
                                  "255.255.255.255/32, 0.0.0.0/0:25/tcp, the host's addresses\n"
                                  "[bridge] the default deny list applies to a shared gateway: "
                                  "make exceptions with -allow, or remove it with -deny none\n"))
      << proc->out;

  // TCP: refused with RST-ACK and never dialled; then the test host.
  EXPECT_EQ(answerToSyn(hostLoopback, 40000), tcpflag::RST | tcpflag::ACK);
  EXPECT_EQ(answerToSyn(testHost, 40001), tcpflag::SYN | tcpflag::ACK);
  EXPECT_EQ(acceptedOn(), "192.0.2.7");
  EXPECT_TRUE(nothingMoreAccepted());

  // UDP: the refused datagram is sent first; relayed, it would be the
  // first one the server reads.
  sendFrame(guestUDP(leaseIP, 41000, hostLoopback, serverPort, bytesOf("refused")));
  sendFrame(guestUDP(leaseIP, 41001, testHost, serverPort, bytesOf("allowed")));
  ASSERT_TRUE(waitReadable(udp));
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "allowed");
  ASSERT_EQ(::sendto(udp, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
  std::optional<ReceivedUdp> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    auto f = readFrame(browser);
    ASSERT_TRUE(f);
    reply = readUdpFrame(f->payload);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->src, testHost);
  EXPECT_EQ(reply->data, bytesOf("pong"));

  EXPECT_TRUE(proc->waitForOutput("[bridge] refused TCP 10.0.0.1:40000 -> 127.0.0.1:7100 by -deny\n"));
  EXPECT_TRUE(proc->waitForOutput("[bridge] refused UDP 10.0.0.1:41000 -> 127.0.0.1:7100 by -deny\n"));
}

TEST_F(SharedGatewayNetns, operator_rules_change_the_default) {
  struct Case {
    std::vector<std::string> options;
    IPv4 destination;
    bool allowed;
  } cases[] = {
      {{"-deny", "none"}, hostLoopback, true},
      {{"-allow", "127.0.0.1/32:7100"}, hostLoopback, true},
      {{"-allow", "127.0.0.1/32:7101"}, hostLoopback, false},
      {{"-deny", "192.0.2.0/24"}, testHost, false},
      {{"-deny", "none,192.0.2.7/32:7100"}, testHost, false},
  };
  uint16_t guestPort = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    launch(c.options);
    uint8_t expected = c.allowed ? (tcpflag::SYN | tcpflag::ACK) : (tcpflag::RST | tcpflag::ACK);
    EXPECT_EQ(answerToSyn(c.destination, guestPort++), expected);
    if (c.allowed) {
      EXPECT_NE(acceptedOn(), "");
    }
    EXPECT_TRUE(nothingMoreAccepted());
    browser = TestSocket();
    proc.reset();  // kills the gateway and waits for it
  }
}

}  // namespace
}  // namespace nb::test
