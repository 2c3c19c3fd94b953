// tapwire's command line, gateway URL and the checks of the upgrade answer.
#include <gtest/gtest.h>

#include "link/websocket_frame.hpp"
#include "tapwire/handshake.hpp"
#include "tapwire/options.hpp"

namespace {

using tapwire::parseWsUrl;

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
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->hostHeader, c.hostHeader) << c.text;
  }
}

TEST(TapwireUrl, rejects_what_it_cannot_dial) {
  for (const char* text : {"wss://127.0.0.1/", "http://127.0.0.1/", "ws://:80/", "ws://host:0/",
                           "ws://host:65536/", "ws://host:80x/", "ws://[::1/", "ws://u@host/"})
    EXPECT_FALSE(parseWsUrl(text)) << text;
}

TEST(TapwireOptions, values_in_both_spellings_and_errors) {
  auto ok = tapwire::parseOptions({"--tap", "guest0", "--mac=02:00:00:aa:bb:cc", "-netns", "g1",
                                   "--url=ws://10.1.2.3:1/"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.options.tap, "guest0");
  EXPECT_EQ(ok.options.netns, "g1");
  EXPECT_EQ(ok.options.url.port, "1");
  ASSERT_TRUE(ok.options.mac);
  EXPECT_EQ((*ok.options.mac)[5], 0xcc);
  EXPECT_TRUE(ok.options.offload);
  EXPECT_FALSE(tapwire::parseOptions({"--no-offload"}).options.offload);
  EXPECT_EQ(ok.options.busyPollMicros, 0);
  EXPECT_EQ(tapwire::parseOptions({"--busy-poll", "100"}).options.busyPollMicros, 100);
  EXPECT_EQ(tapwire::parseOptions({"--busy-poll=1000000"}).options.busyPollMicros, 1000000);

  for (std::vector<std::string_view> bad : std::vector<std::vector<std::string_view>>{
           {"--bogus", "1"}, {"--tap"}, {"--mac", "01:00:5e:00:00:01"}, {"--mac", "02:00:00:00:00"},
           {"--tap", "a-name-far-too-long"}, {"--netns", "../x"}, {"stray"},
           {"--no-offload=yes"}, {"--busy-poll", "-1"}, {"--busy-poll", "1000001"},
           {"--busy-poll", "5ms"}, {"--busy-poll="}, {"--busy-poll"}})
    EXPECT_NE(tapwire::parseOptions(bad).error, "") << bad[0];
  EXPECT_TRUE(tapwire::parseOptions({"--help"}).options.help);
}

TEST(TapwireHandshake, response_checks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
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
  for (const Case& c : cases)
    EXPECT_EQ(tapwire::checkUpgradeResponse(c.response, key).empty(), c.accepted) << c.response;
}

TEST(TapwireHandshake, keys_are_fresh_base64_of_16_bytes) {
  std::string a = tapwire::newHandshakeKey(), b = tapwire::newHandshakeKey();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("=="));
  EXPECT_NE(a, b);
}

}  // namespace
