// tapwire's command line, gateway URL and the checks of the upgrade answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "link/websocket_frame.hpp"
#include "tapwire/handshake.hpp"
#include "tapwire/options.hpp"

namespace {

using tapwire::parseWsUrl;

// The host is what gets dialled and the hostHeader what the request names, so they differ: an IPv6
// literal loses its brackets in the first and keeps them in the second. A URL without a port dials
// 80 and leaves the port out of the header; one without a path asks for "/". A query stays part of
// the path.
TEST(TapwireUrl, splits_host_port_path) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    const char* path;
    const char* hostHeader;
  } cases[] = {
      {"ws://127.0.0.1:8765/", "127.0.0.1", "8765", "/", "127.0.0.1:8765"},
      {"ws://localhost", "localhost", "80", "/", "localhost"},
      {"ws://gw.test:9000/a/b?c=d", "gw.test", "9000", "/a/b?c=d", "gw.test:9000"},
      {"ws://[::1]:8765/x", "::1", "8765", "/x", "[::1]:8765"},
  };
  for (const Case& c : cases) {
    auto url = parseWsUrl(c.text);
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->hostHeader, c.hostHeader) << c.text;
  }
}

// Each text breaks one rule: another scheme, an empty host, a port just outside 1 to 65535,
// letters after the port's digits, an unclosed bracket, a user name before the host.
TEST(TapwireUrl, rejects_what_it_cannot_dial) {
  for (const char* text : {"wss://127.0.0.1/", "http://127.0.0.1/", "ws://:80/", "ws://host:0/",
                           "ws://host:65536/", "ws://host:80x/", "ws://[::1/", "ws://u@host/"})
    EXPECT_FALSE(parseWsUrl(text)) << text;
}

TEST(TapwireOptions, values_in_both_spellings_and_errors) {
  // A value may follow as the next argument or after "=", and one dash serves as well as two.
  auto ok = tapwire::parseOptions({"--tap", "guest0", "--mac=02:00:00:aa:bb:cc", "-netns", "g1",
                                   "--url=ws://10.1.2.3:1/"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.options.tap, "guest0");
  EXPECT_EQ(ok.options.netns, "g1");
  EXPECT_EQ(ok.options.url.port, "1");
  ASSERT_TRUE(ok.options.mac);
  // Bytes are kept in the order written, so index 5 holds the last pair.
  EXPECT_EQ((*ok.options.mac)[5], 0xcc);
  EXPECT_TRUE(ok.options.offload);
  EXPECT_FALSE(tapwire::parseOptions({"--no-offload"}).options.offload);
  EXPECT_EQ(ok.options.busyPollMicros, 0);
  EXPECT_EQ(tapwire::parseOptions({"--busy-poll", "100"}).options.busyPollMicros, 100);
  // The largest value taken; one more is among the errors below.
  EXPECT_EQ(tapwire::parseOptions({"--busy-poll=1000000"}).options.busyPollMicros, 1000000);

  // The first MAC has the group bit set in its first byte, so no single interface can own it; the
  // second is a byte short. The TAP name has 19 characters where Linux allows 15. A flag given a
  // value is as wrong as an option left without one, and "--busy-poll=" counts as an empty number.
  for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
           {"--bogus", "1"}, {"--tap"}, {"--mac", "01:00:5e:00:00:01"}, {"--mac", "02:00:00:00:00"},
           {"--tap", "a-name-far-too-long"}, {"--netns", "../x"}, {"stray"},
           {"--no-offload=yes"}, {"--busy-poll", "-1"}, {"--busy-poll", "1000001"},
           {"--busy-poll", "5ms"}, {"--busy-poll="}, {"--busy-poll"}})
    EXPECT_NE(tapwire::parseOptions(bad).error, "") << bad[0];
  EXPECT_TRUE(tapwire::parseOptions({"--help"}).options.help);
}

// A token file of this test's own, removed at the end.
class TokenFile {
 public:
  // The process id keeps test processes running side by side apart, and the counter keeps apart
  // the files that one process makes.
  explicit TokenFile(std::string_view text)
      : path_(::testing::TempDir() + "tapwire-guest-sessions-token-" + std::to_string(::getpid()) +
              "-" + std::to_string(made_++)) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is on
    // disk before any test parses it.
    std::ofstream(path_) << text;
  }
  ~TokenFile() { std::remove(path_.c_str()); }
  // The cases keep string views into this string, so the TokenFile must outlive them.
  const std::string& path() const { return path_; }

 private:
  static inline int made_ = 0;
  std::string path_;
};

TEST(TapwireToken, from_a_file_or_the_environment_into_the_url_and_never_shown) {
  // Comments and blank lines are skipped, the first line left is the token with the spaces around
  // it trimmed, and what follows is not read as part of it.
  TokenFile file("# the gateway's token\n\n  tok-f11e5ecre7  \nsecond-line-ignored\n");
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // Stands for the environment variable, passed as an argument so that the test leaves the
    // process's own environment alone; nullopt means unset.
    std::optional<std::string_view> env;
    const char* path;   // as dialled
    const char* shown;  // as messages show the URL
  } cases[] = {
      {"file", {"--token-file", file.path(), "--url", "ws://gw.test:1/alice"}, std::nullopt,
       "/alice?token=tok-f11e5ecre7", "ws://gw.test:1/alice?token=***"},
      {"the file wins over the environment", {"--token-file", file.path()}, "tok-env",
       "/?token=tok-f11e5ecre7", "ws://127.0.0.1:8765/?token=***"},
      {"environment, beside a query", {"--url", "ws://gw.test:1/a?x=1"}, "tok-env",
       "/a?x=1&token=tok-env", "ws://gw.test:1/a?x=1&token=***"},
      {"an empty environment is none", {}, "", "/", "ws://127.0.0.1:8765/"},
      {"in the URL, as before", {"--url", "ws://gw.test:1/a?token=tok-url&x=2"}, std::nullopt,
       "/a?token=tok-url&x=2", "ws://gw.test:1/a?token=***&x=2"},
  };
  for (const Case& c : cases) {
    tapwire::ParsedOptions r = tapwire::parseOptions(c.args, c.env);
    ASSERT_EQ(r.error, "") << c.name;
    // The token is appended with "?" when the URL has no query and with "&" when it has one.
    EXPECT_EQ(r.options.url.path, c.path) << c.name;
    EXPECT_EQ(r.options.shownUrl, c.shown) << c.name;
  }
  // Set only for a token typed in the URL; one from a file ends up in the path too but does not
  // count.
  EXPECT_TRUE(tapwire::parseOptions({"--url", "ws://h:1/?token=t"}).options.tokenInUrl);
  EXPECT_FALSE(tapwire::parseOptions({"--token-file", file.path()}).options.tokenInUrl);
}

TEST(TapwireToken, refusals_name_the_problem_and_never_the_token) {
  TokenFile unsafe("tok/with&slash\n");
  TokenFile comments("# nothing but\n\n# comments\n");
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> env;
    // A part of the message, enough to show that it names the source at fault.
    const char* mentions;
  } cases[] = {
      {"no such file", {"--token-file", "/nonexistent/tapwire-token"}, std::nullopt,
       "cannot read the token file /nonexistent/tapwire-token"},
      {"no token in it", {"--token-file", comments.path()}, std::nullopt, "no token in"},
      {"characters a URL does not carry", {"--token-file", unsafe.path()}, std::nullopt,
       "may hold only letters, digits and - . _ ~"},
      {"from the environment too", {}, "tok with space", "the token in TAPWIRE_TOKEN may hold"},
      {"two tokens", {"--url", "ws://h:1/?token=tok-one"}, "tok-two", "--url already holds a token"},
      {"a bad URL with a token", {"--url", "wss://h/?token=tok-one"}, std::nullopt,
       "not a ws://host[:port][/path] URL: wss://h/?token=***"},
  };
  for (const Case& c : cases) {
    std::string error = tapwire::parseOptions(c.args, c.env).error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
    // Every error is searched for every token, not just its own case's. The first two are only the
    // beginnings of their tokens, so a message quoting one in part fails as well.
    for (const char* secret : {"tok/with", "tok with", "tok-one", "tok-two"})
      EXPECT_EQ(error.find(secret), std::string::npos) << c.name << ": " << error;
  }
}

// Only a parameter named exactly "token" after the "?" is masked, at each occurrence and even when
// its value is empty.
TEST(TapwireToken, hidden_wherever_it_stands_in_the_query) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"ws://h/", "ws://h/"},
      {"ws://h/?token=abc", "ws://h/?token=***"},
      {"ws://h/p?a=1&token=abc&b=2", "ws://h/p?a=1&token=***&b=2"},
      {"ws://h/p?token=a&token=b", "ws://h/p?token=***&token=***"},
      {"ws://h/p?mytoken=abc", "ws://h/p?mytoken=abc"},
      {"ws://h/token=abc", "ws://h/token=abc"},
      {"ws://h/?token=", "ws://h/?token=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(tapwire::hideToken(c.url), c.shown) << c.url;
}

TEST(TapwireHandshake, refusals_for_good_and_what_the_answer_says) {
  EXPECT_EQ(tapwire::responseStatus("HTTP/1.1 401 Unauthorized\r\n\r\n"), 401);
  EXPECT_EQ(tapwire::responseStatus("HTTP/1.0 403\r\n\r\n"), 403);
  // The status must be exactly three digits: 4011 gives 0, not 401.
  EXPECT_EQ(tapwire::responseStatus("HTTP/1.1 4011 x\r\n\r\n"), 0);
  EXPECT_EQ(tapwire::responseStatus("SSH-2.0 401 x\r\n\r\n"), 0);
  for (int status : {401, 403}) EXPECT_TRUE(tapwire::refusedForGood(status)) << status;
  for (int status : {400, 404, 409, 429, 500, 502, 503}) EXPECT_FALSE(tapwire::refusedForGood(status)) << status;

  const std::string header =
      "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 12\r\n"
      "Set-Cookie: netbridge-guest-a=0123abc; Path=/; HttpOnly\r\n"
      "set-cookie:  theme=dark\r\n"
      "Set-Cookie: spaced=a b\r\n"
      "Set-Cookie: =nameless\r\n"
      "Set-Cookie: split=a\r\n evil: yes\r\n\r\n";
  EXPECT_EQ(tapwire::contentLength(header), 12u);
  EXPECT_EQ(tapwire::contentLength("HTTP/1.1 401 x\r\n\r\n"), std::nullopt);
  // Attributes after ";" are dropped and the header's name matches in either case. The value with
  // a space and the cookie without a name are left out, and the folded line after "split=a" is not
  // joined to it.
  EXPECT_EQ(tapwire::setCookies(header),
            (std::vector<std::string>{"netbridge-guest-a=0123abc", "theme=dark", "split=a"}));
  EXPECT_EQ(tapwire::printableLine("access token required\nmore", 100), "access token required");
  // Each control byte becomes one "?", so the terminal sequence is left as plain text.
  EXPECT_EQ(tapwire::printableLine("\x1b[31mred\x07", 100), "?[31mred?");
  EXPECT_EQ(tapwire::printableLine("long text", 4), "long");
}

TEST(TapwireHandshake, response_checks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Derived from the key, so the value made from "other" below is well formed yet must be refused.
  const std::string accept = nb::ws::wsAccept(key);
  struct Case {
    std::string response;
    bool accepted;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " + accept + "\r\n\r\n", true},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n"
       "sec-websocket-accept:   " + accept + "  \r\n\r\n", true},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " + nb::ws::wsAccept("other") + "\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " + accept + "\r\n\r\n", false},
      {"HTTP/1.1 1010 Nonsense\r\n\r\n", false},
      {"SSH-2.0-x\r\n\r\n", false},
  };
  // An empty string means accepted. Header names, "websocket" and "upgrade" match in any case,
  // Connection may be a list, and 1010 must not pass for 101.
  for (const Case& c : cases)
    EXPECT_EQ(tapwire::checkUpgradeResponse(c.response, key).empty(), c.accepted) << c.response;
}

TEST(TapwireHandshake, keys_are_fresh_base64_of_16_bytes) {
  std::string a = tapwire::newHandshakeKey(), b = tapwire::newHandshakeKey();
  // Base64 turns 15 of the 16 bytes into 20 characters and the last byte into two more and "==",
  // 24 in all.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("=="));
  EXPECT_NE(a, b);
}

}  // namespace
