// The real gateway as a shared gateway (-host 0.0.0.0, -guests 8), probed
// as a guest out to reach the host would: the default deny list keeps it
// off every address of the host (its loopback, its LAN address and that
// network's broadcast address, an address the host takes while running),
// and so off the host's services, the gateway's own listener and a
// forward on 0.0.0.0, while another machine is still reached.
//
// Everything runs in a network namespace this test process makes for
// itself, with no route out. Its loopback holds 127.0.0.1 and the host's
// "LAN address" 192.0.2.1/24; 198.51.100.0/24 is delivered locally by a
// route, without being an address of the host: that is the other machine.
// Servers on 0.0.0.0 answer at every one of these addresses, so that a
// flow relayed where it should not be would be accepted and seen. The
// gateway's own address, 10.0.0.254, is never relayed, shared or not.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/flood_bridge.hpp"
#include "support/guest_frames.hpp"
#include "support/private_netns.hpp"
#include "support/ws_client.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

constexpr IPv4 hostLoopback{127, 0, 0, 1};
constexpr IPv4 hostLan{192, 0, 2, 1};
constexpr IPv4 hostLanBroadcast{192, 0, 2, 255};
constexpr IPv4 otherMachine{198, 51, 100, 7};

// A socket of `type` bound to address:port (inside the namespace).
int boundSocket(int type, uint16_t port, const char* address = "0.0.0.0") {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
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
  static constexpr uint16_t forwardPort = 18080;

  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    if (std::string why = enterPrivateNamespace(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(addAddress("lo:1", "192.0.2.1", 24)) << std::strerror(errno);
    ASSERT_TRUE(addLocalRoute("198.51.100.0", 24)) << std::strerror(errno);
    listener = boundSocket(SOCK_STREAM, serverPort);
    udp = boundSocket(SOCK_DGRAM, serverPort);
    ASSERT_GE(listener, 0);
    ASSERT_GE(udp, 0);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    if (udp >= 0) ::close(udp);
  }

  // The gateway with `options`, and a browser connection driving the
  // guest that `path` names.
  void launch(std::vector<std::string> options, std::string_view path = "/") {
    proc = std::make_unique<BridgeProcess>();
    std::vector<std::string> args{"-port", std::to_string(bridgePort)};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(proc->start(args));
    ASSERT_TRUE(proc->waitForOutput("set Bridge URL in the web app to this address\n"));
    BrowserAttempt a = openBrowser(bridgePort, path);
    ASSERT_EQ(a.status, 101) << proc->out << proc->err;
    browser = std::move(a.socket);
  }
  // A shared gateway as the strangers' one: every address, eight guests.
  void launchShared(std::vector<std::string> options = {}, std::string_view path = "/") {
    std::vector<std::string> args{"-host", "0.0.0.0", "-guests", "8"};
    args.insert(args.end(), options.begin(), options.end());
    launch(args, path);
  }
  void stop() {
    browser = TestSocket();
    proc.reset();  // kills the gateway and waits for it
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

  // The flags of the gateway's answer to a guest SYN to ip:port.
  uint8_t answerToSyn(const IPv4& ip, uint16_t guestPort, uint16_t port = serverPort) {
    sendFrame(guestTCP(leaseIP, guestPort, ip, port, 5000, 0, tcpflag::SYN));
    auto seg = nextTcp();
    return seg ? seg->flags : 0;
  }

  // The local address of the next connection `server` accepts, or "".
  std::string acceptedOn(int server) {
    if (!waitReadable(server)) return "";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(server, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) return "";
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
  }
  std::string acceptedOn() { return acceptedOn(listener); }

  static bool nothingMoreAccepted(int server) {
    int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EAGAIN;
  }
  bool nothingMoreAccepted() { return nothingMoreAccepted(listener); }

  // The first datagram the UDP server reads after the guest sent one to
  // each of `refused` and then "allowed" to `allowed`: relayed, a refused
  // one would be read first. The server's reply must reach the guest.
  void onlyTheAllowedDatagramArrives(std::initializer_list<IPv4> refused, const IPv4& allowed) {
    uint16_t guestPort = 41000;
    for (const IPv4& ip : refused)
      sendFrame(guestUDP(leaseIP, guestPort++, ip, serverPort, bytesOf("refused")));
    sendFrame(guestUDP(leaseIP, guestPort, allowed, serverPort, bytesOf("allowed")));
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
    EXPECT_EQ(reply->src, allowed);
    EXPECT_EQ(reply->data, bytesOf("pong"));
  }

  static constexpr uint8_t refused = tcpflag::RST | tcpflag::ACK;
  static constexpr uint8_t accepted = tcpflag::SYN | tcpflag::ACK;

  int listener = -1;
  int udp = -1;
  std::unique_ptr<BridgeProcess> proc;
  TestSocket browser;
};

TEST_F(SharedGatewayNetns, default_list_keeps_a_guest_off_every_host_address_but_not_another_machine) {
  // Guest "mallory" beside guest "default", which the forward leads to.
  launchShared({"-forward", "tcp:0.0.0.0:" + std::to_string(forwardPort) + ":80"}, "/mallory");
  EXPECT_TRUE(proc->waitForOutput(
      "[bridge] destination rules: deny 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, "
      "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 192.0.0.0/24, 240.0.0.0/4, "
      "255.255.255.255/32, 0.0.0.0/0:25/tcp, the host's addresses\n"
      "[bridge] the host's addresses: 192.0.2.1, 192.0.2.255\n"
      "[bridge] the default deny list applies to a shared gateway: make exceptions with -allow, "
      "or remove it with -deny none\n"))
      << proc->out;

  // TCP: the host's services, the gateway's listener (its /metrics, a
  // nested guest), the forward to another guest and mail are each refused
  // with RST-ACK and never dialled; then the other machine is reached.
  uint16_t guestPort = 40000;
  EXPECT_EQ(answerToSyn(hostLoopback, guestPort++), refused);
  EXPECT_EQ(answerToSyn(hostLan, guestPort++), refused);
  EXPECT_EQ(answerToSyn(hostLanBroadcast, guestPort++), refused);
  EXPECT_EQ(answerToSyn(hostLan, guestPort++, bridgePort), refused);
  EXPECT_EQ(answerToSyn(hostLan, guestPort++, forwardPort), refused);
  EXPECT_EQ(answerToSyn(otherMachine, guestPort++, 25), refused);
  EXPECT_EQ(answerToSyn(otherMachine, guestPort++), accepted);
  EXPECT_EQ(acceptedOn(), "198.51.100.7");
  EXPECT_TRUE(nothingMoreAccepted());

  onlyTheAllowedDatagramArrives({hostLoopback, hostLan, hostLanBroadcast}, otherMachine);

  EXPECT_TRUE(proc->waitForOutput(
      "[bridge] [mallory] refused TCP 10.0.0.1:40000 -> 127.0.0.1:7100 by -deny\n"));
  EXPECT_TRUE(proc->waitForOutput(
      "[bridge] [mallory] refused UDP 10.0.0.1:41000 -> 127.0.0.1:7100 by -deny\n"));
  EXPECT_EQ(proc->out.find("(forwarded)"), std::string::npos) << proc->out;
}

TEST_F(SharedGatewayNetns, an_address_the_host_takes_while_running_is_refused_until_it_goes) {
  launchShared();
  ASSERT_TRUE(proc->waitForOutput("[bridge] the host's addresses: 192.0.2.1, 192.0.2.255\n"));
  uint16_t guestPort = 40000;
  EXPECT_EQ(answerToSyn(otherMachine, guestPort++), accepted);
  EXPECT_EQ(acceptedOn(), "198.51.100.7");

  // The host takes the other machine's address for its own.
  ASSERT_TRUE(addAddress("lo:2", "198.51.100.7")) << std::strerror(errno);
  ASSERT_TRUE(proc->waitForOutput(
      "[bridge] the host's addresses are now: 192.0.2.1, 192.0.2.255, 198.51.100.7\n"))
      << proc->out;
  EXPECT_EQ(answerToSyn(otherMachine, guestPort++), refused);

  ASSERT_TRUE(removeAddress("lo:2")) << std::strerror(errno);
  ASSERT_TRUE(
      proc->waitForOutput("[bridge] the host's addresses are now: 192.0.2.1, 192.0.2.255\n"))
      << proc->out;
  EXPECT_EQ(answerToSyn(otherMachine, guestPort++), accepted);
  EXPECT_EQ(acceptedOn(), "198.51.100.7");
  EXPECT_TRUE(nothingMoreAccepted());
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
      {{"-deny", "198.51.100.0/24"}, otherMachine, false},
      {{"-deny", "none,198.51.100.7/32:7100"}, otherMachine, false},
      // The host's own address stays refused inside an allowed network;
      // only an exception for the address itself, or no list, opens it.
      {{"-allow", "192.0.2.0/24"}, hostLan, false},
      {{"-allow", "192.0.2.1/32:7100"}, hostLan, true},
      {{"-deny", "none"}, hostLan, true},
  };
  uint16_t guestPort = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    launchShared(c.options);
    EXPECT_EQ(answerToSyn(c.destination, guestPort++), c.allowed ? accepted : refused);
    if (c.allowed) {
      EXPECT_NE(acceptedOn(), "");
    }
    EXPECT_TRUE(nothingMoreAccepted());
    stop();
  }
}

// 10.0.0.254 is the gateway's own address in the guest's network; on the
// host's it may be anything (here a DNS-over-TCP listener of the host's).
// Whatever the rules, nothing addressed to it is relayed there.
TEST_F(SharedGatewayNetns, the_gateways_own_address_is_never_relayed_shared_or_not) {
  ASSERT_TRUE(addAddress("lo:3", "10.0.0.254")) << std::strerror(errno);
  int dnsOverTcp = boundSocket(SOCK_STREAM, 53, "10.0.0.254");
  ASSERT_GE(dnsOverTcp, 0);
  const std::vector<std::string> configurations[] = {
      {},  // one guest on loopback: no rules at all
      {"-host", "0.0.0.0", "-guests", "8", "-deny", "none"},
      {"-host", "0.0.0.0", "-guests", "8", "-allow", "10.0.0.254/32"},
  };
  for (const auto& options : configurations) {
    SCOPED_TRACE(::testing::PrintToString(options));
    launch(options);
    EXPECT_EQ(answerToSyn(gatewayIP, 40000, 53), refused);
    EXPECT_EQ(answerToSyn(gatewayIP, 40001), refused);
    EXPECT_EQ(answerToSyn(otherMachine, 40002), accepted);
    EXPECT_EQ(acceptedOn(), "198.51.100.7");
    EXPECT_TRUE(nothingMoreAccepted());
    EXPECT_TRUE(nothingMoreAccepted(dnsOverTcp));
    onlyTheAllowedDatagramArrives({gatewayIP}, otherMachine);
    EXPECT_TRUE(proc->waitForOutput("refused TCP 10.0.0.1:40000 -> 10.0.0.254:53 (the gateway's "
                                    "own address serves no such port)\n"))
        << proc->out;
    EXPECT_TRUE(proc->waitForOutput("refused UDP 10.0.0.1:41000 -> 10.0.0.254:7100 (the "
                                    "gateway's own address serves no such port)\n"))
        << proc->out;
    stop();
  }
  ::close(dnsOverTcp);
  ASSERT_TRUE(removeAddress("lo:3"));
}

TEST_F(SharedGatewayNetns, one_guest_on_loopback_keeps_no_rules_and_watches_nothing) {
  launch({});
  EXPECT_EQ(answerToSyn(hostLan, 40000), accepted);
  EXPECT_EQ(acceptedOn(), "192.0.2.1");
  EXPECT_EQ(proc->out.find("destination rules"), std::string::npos) << proc->out;
  EXPECT_EQ(proc->out.find("the host's addresses"), std::string::npos) << proc->out;
}

}  // namespace
}  // namespace nb::test
