/*
 * Checks which browser origins originAllowed lets in and which listen hosts loopbackHost counts as
 * local. An http or https origin on a loopback host passes with any list, while others need an
 * exact entry or "*". The refused rows are mostly near misses that a plain prefix or substring
 * test would let through.
 */
#include "link/origin.hpp"

#include <gtest/gtest.h>

namespace nb {
namespace {

TEST(Origin, loopback_and_listed_origins_only) {
  // An empty list stands for the default, when no origins were configured.
  const std::vector<std::string> none;
  const std::vector<std::string> listed{"https://app.example", "http://other.example:8080"};
  struct Case {
    std::string origin;
    bool allowedByDefault;
    bool allowedWhenListed;
  } cases[] = {
      {"http://localhost", true, true},
      {"http://localhost:3000", true, true},
      {"https://LOCALHOST:8443", true, true},
      {"HTTP://localhost", true, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://127.255.3.4", true, true},
      {"http://[::1]:5173", true, true},
      {"https://[::1]", true, true},
      // Not loopback, or not an origin at all.
      {"https://evil.example", false, false},
      {"https://app.example", false, true},
      {"https://app.example:443", false, false},  // exact match only
      {"https://app.example/", false, false},
      {"http://other.example:8080", false, true},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.evil.example", false, false},
      {"http://evil.example@localhost", false, false},
      {"http://localhost@evil.example", false, false},
      {"http://localhost/path", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:80x", false, false},
      {"http://128.0.0.1", false, false},
      {"http://0.0.0.0", false, false},
      {"http://127.1", false, false},
      {"http://[::2]", false, false},
      {"http://::1", false, false},
      {"http://[::1", false, false},
      {"ws://localhost", false, false},
      {"file://localhost", false, false},
      {"null", false, false},
      {"", false, false},
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originAllowed(c.origin, none), c.allowedByDefault) << c.origin;
    EXPECT_EQ(originAllowed(c.origin, listed), c.allowedWhenListed) << c.origin;
    // "*" admits every row, even "null" and the empty origin.
    EXPECT_TRUE(originAllowed(c.origin, {"*"})) << c.origin;
  }
}

// These are listen addresses, not origins, so "::1" counts with or without brackets. The empty
// host and the wildcards are not loopback, and the short form "127.1" is not expanded to
// 127.0.0.1.
TEST(Origin, loopback_listen_hosts) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.9.9.9", true}, {"localhost", true}, {"[::1]", true},
      {"::1", true},       {"", false},         {"0.0.0.0", false},  {"[::]", false},
      {"10.1.2.3", false}, {"example.org", false}, {"127.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace nb
