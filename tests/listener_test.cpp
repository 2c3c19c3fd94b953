// The listener: the listen address text, and accept failures that must not
// end the gateway.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guests/guests.hpp"
#include "link/http_server.hpp"
#include "link/http_session.hpp"
#include "link/listen_address.hpp"
#include "support/guest_rig.hpp"
#include "support/refusing_host_network.hpp"
#include "support/run_until.hpp"
#include "support/sanitizers.hpp"
#include "support/ws_client.hpp"

namespace nb::test {
namespace {

TEST(ListenAddress, split_at_the_last_colon_with_ipv6_in_brackets) {
  struct Case {
    std::string address;
    std::string host, port;  // when it splits
    std::string error;       // otherwise, a part of the message
  } cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", "8765", ""},
      {":8765", "", "8765", ""},
      {"[::1]:8765", "::1", "8765", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"localhost:0", "localhost", "0", ""},
      {"::1:8765", "", "", "too many colons"},
      {"[::1]:80:8765", "", "", "too many colons"},
      {"[::1]8765", "", "", "missing port"},
      {"127.0.0.1", "", "", "missing port"},
      {"[::1:8765", "", "", "missing ']'"},
      {"a[b:1", "", "", "unexpected '['"},
      {"a]b:1", "", "", "unexpected ']'"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto hp = splitHostPort(c.address, error);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.address << ": " << error;
      EXPECT_EQ(hp->host, c.host) << c.address;
      EXPECT_EQ(hp->port, c.port) << c.address;
    } else {
      EXPECT_FALSE(hp) << c.address;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.address << ": " << error;
      EXPECT_NE(error.find(c.address), std::string::npos) << error;
    }
  }
}

TEST(ListenAddress, ports_outside_0_to_65535_refused) {
  for (std::string address : {"127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:99999999999"}) {
    std::string error;
    EXPECT_FALSE(resolveListenAddress(address, error)) << address;
    EXPECT_EQ(error.rfind("listen tcp " + address + ": ", 0), 0u) << error;
  }
  std::string error;
  auto top = resolveListenAddress("127.0.0.1:65535", error);
  ASSERT_TRUE(top) << error;
  EXPECT_EQ(top->endpoint.port(), 65535);
}

TEST(ListenAddress, empty_host_means_every_address) {
  std::string error;
  auto any = resolveListenAddress(":8765", error);
  ASSERT_TRUE(any) << error;
  EXPECT_TRUE(any->anyAddress);
  auto v6 = resolveListenAddress("[::1]:8765", error);
  ASSERT_TRUE(v6) << error;
  EXPECT_FALSE(v6->anyAddress);
  EXPECT_TRUE(v6->endpoint.address().is_loopback());
}

// Descriptors held until the test gives them back, with the soft limit
// lowered so that running out takes only a few.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 1024; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorShortage() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A gateway's HTTP side on a loopback port, in this process.
class ServerTest : public ::testing::Test, public GatewayRig<RefusingHostNetwork> {
 protected:
  void listen() { ASSERT_EQ(server.listen("127.0.0.1:0"), ""); }

  Guests guests{io, clock, net, resolver, log, 1, {}};
  Guest& br = *guests.find("default");
  Endpoint endpoint{guests, {}};
  std::string fatal;
  HttpServer server{io, endpoint, [this](const std::string& e) { fatal = e; }};
};

TEST_F(ServerTest, request_header_not_complete_in_time_closes_the_connection) {
  endpoint.headerTimeout = 100ms;
  listen();
  auto slow = TestSocket::connect(server.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(runUntil(io, [&] { return slow->waitClosed(0ms); }));
  EXPECT_EQ(slow->received, "");

  // The timer runs per request: an idle keep-alive connection goes too.
  auto idle = TestSocket::connect(server.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(runUntil(io, [&] { return idle->waitClosed(0ms); }));
  EXPECT_NE(idle->received.find(statusText), std::string::npos);
}

TEST_F(ServerTest, out_of_descriptors_waits_and_accepts_again) {
  if (addressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
  listen();
  // The client's socket exists before the shortage; its connection waits
  // in the listen queue, which needs no descriptor of ours.
  auto client = TestSocket::connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.exhausted());
    // Accepting fails now, and keeps failing for a while.
    EXPECT_FALSE(runUntil(io, [&] { return !fatal.empty(); }, 300ms)) << fatal;
  }
  // With descriptors back, the waiting connection is served.
  ASSERT_TRUE(runUntil(io, [&] {
    client->readSome(after(0ms));
    return client->received.find(statusText) != std::string::npos;
  }));
  EXPECT_EQ(fatal, "");
}

}  // namespace
}  // namespace nb::test
