// The gateway's HTTP side in this process, on a loopback port: the guests
// (on a clock the test moves), the endpoint with its limits and counts, and
// the listener. Requests go out on real sockets, from any loopback address
// the test names, and the loop runs until their answer is in; every wait
// is bounded.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guests/guests.hpp"
#include "link/endpoint.hpp"
#include "link/http_server.hpp"
#include "link/token_store.hpp"
#include "support/guest_rig.hpp"
#include "support/refusing_host_network.hpp"
#include "support/run_until.hpp"
#include "support/ws_client.hpp"

namespace nb::test {

class EndpointRig : public GatewayRig<RefusingHostNetwork> {
 public:
  explicit EndpointRig(size_t guestCount = 1, GuestSettings settings = {})
      : guests(io, clock, net, resolver, log, guestCount, std::move(settings)) {}
  ~EndpointRig() {
    if (!tokenPath_.empty()) std::remove(tokenPath_.c_str());
  }

  void listen() { EXPECT_EQ(server.listen("127.0.0.1:0"), ""); }

  // Upgrades then need a token of `file` (its text); called again, the file
  // is written anew and read again, as on SIGHUP.
  void requireTokens(std::string_view file) {
    if (tokenPath_.empty()) {
      static int made = 0;
      tokenPath_ = ::testing::TempDir() + "netbridge-guest-sessions-tokens-" +
                   std::to_string(::getpid()) + "-" + std::to_string(made++);
      tokens = std::make_unique<TokenStore>(tokenPath_);
      endpoint.tokens = tokens.get();
    }
    std::ofstream(tokenPath_, std::ios::trunc) << file;
    EXPECT_EQ(tokens->load(), "");
  }

  // A connection from `from` with `bytes` sent on it.
  TestSocket open(std::string_view bytes, const char* from = "127.0.0.1") {
    auto s = TestSocket::connectFrom(from, server.port());
    EXPECT_TRUE(s) << from;
    if (!s) return {};
    EXPECT_TRUE(s->send(bytes));
    return std::move(*s);
  }

  // The next answer on `s`, the loop run until it is in whole.
  std::optional<HttpResponse> answer(TestSocket& s) {
    bool whole = runUntil(io, [&] {
      s.readSome(after(std::chrono::milliseconds(0)));
      size_t end = s.received.find("\r\n\r\n");
      if (end == std::string::npos) return s.ended();
      size_t length = 0;
      if (size_t at = s.received.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(s.received.substr(at + 16));
      return s.received.size() >= end + 4 + length;
    });
    if (!whole) return std::nullopt;
    return readResponse(s, std::chrono::milliseconds(0));
  }

  struct Attempt {
    int status = 0;  // 0: no answer
    std::string cookie;  // "name=value" of a Set-Cookie, as a browser sends it back
    TestSocket socket;
  };
  // An upgrade of `path` from `from`, with `headers` (whole lines) and
  // behind `prefix` (what a proxy puts in front).
  Attempt upgrade(std::string_view path, const char* from = "127.0.0.1",
                  std::string_view headers = {}, std::string_view prefix = {}) {
    Attempt a;
    a.socket = open(std::string(prefix) + upgradeRequestFor(path, headers), from);
    if (auto r = answer(a.socket)) {
      a.status = r->status;
      const std::string& set = r->headers["set-cookie"];
      a.cookie = set.substr(0, set.find(';'));
    }
    return a;
  }

  // True once the gateway has closed `s`.
  bool closedByGateway(TestSocket& s) {
    return runUntil(io, [&] {
      s.readSome(after(std::chrono::milliseconds(0)));
      return s.ended();
    });
  }

  // The log's lines that contain `text`.
  size_t linesWith(std::string_view text) const {
    size_t n = 0;
    for (const std::string& l : log.lines) n += l.find(text) != std::string::npos;
    return n;
  }

  Guests guests;
  Endpoint endpoint{guests, {}};
  std::unique_ptr<TokenStore> tokens;
  std::string fatal;
  HttpServer server{io, endpoint, [this](const std::string& e) { fatal = e; }};

 private:
  std::string tokenPath_;
};

}  // namespace nb::test
