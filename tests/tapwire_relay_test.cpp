// tapwire's relay against a fake gateway on loopback. A SOCK_SEQPACKET
// socket pair stands in for the TAP: like a TAP, one read or write is one
// frame.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <set>

#include "packet/checksum.hpp"
#include "support/fake_ws_gateway.hpp"
#include "support/guest_frames.hpp"
#include "support/run_until.hpp"
#include "tapwire/offload.hpp"
#include "tapwire/relay.hpp"

namespace {

using nb::Bytes;
using nb::test::FakeWsGateway;
using nb::test::runUntil;
namespace ws = nb::ws;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

Bytes serverFrame(uint8_t opcode, const Bytes& payload) { return ws::wsWriteFrame(opcode, payload); }

class TapwireRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, tap_), 0);
  }
  void TearDown() override {
    relay_.reset();
    ::close(tap_[1]);
  }

  // With `offload`, frames both ways carry a virtio header, as on a TAP
  // with offloads on; `envToken` stands for TAPWIRE_TOKEN.
  void startRelay(bool offload = false, std::optional<std::string_view> envToken = std::nullopt) {
    std::string url = "ws://127.0.0.1:" + std::to_string(gw_.port()) + "/guest";
    std::vector<std::string_view> args = {"--url", url, "--origin", "http://localhost:8000"};
    if (!offload) args.push_back("--no-offload");
    tapwire::ParsedOptions parsed = tapwire::parseOptions(args, envToken);
    ASSERT_EQ(parsed.error, "");
    relay_ = std::make_unique<tapwire::Relay>(io_, tap_[0], parsed.options);
    relay_->start();
  }

  // Accepts the next connection and returns its upgrade request.
  std::string acceptRequest() {
    EXPECT_TRUE(runUntil(io_, [&] { return gw_.tryAccept(); }));
    std::optional<std::string> request;
    EXPECT_TRUE(runUntil(io_, [&] { return bool(request = gw_.tryRequest()); }));
    return request.value_or("");
  }
  static std::string keyOf(const std::string& request) {
    std::smatch m;
    std::regex_search(request, m, std::regex("Sec-WebSocket-Key: ([^\r]+)\r\n"));
    return m[1];
  }
  static std::string accepting(const std::string& request) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + ws::wsAccept(keyOf(request)) + "\r\n\r\n";
  }
  // Frames read from the TAP before the relay has taken the 101 are
  // dropped, as on an unplugged cable; the pong shows it has taken it.
  // `headers`: more lines for the 101 (CRLFs included). Returns the
  // upgrade request.
  std::string openConnection(const std::string& headers = {}) {
    std::string request = acceptRequest();
    Bytes ping = serverFrame(ws::opPing, Bytes{'s', 'y', 'n', 'c'});
    std::string response = accepting(request);
    response.insert(response.size() - 2, headers);
    response.append(ping.begin(), ping.end());
    gw_.send(response);
    FakeWsGateway::Frame pong = nextFrame();
    EXPECT_EQ(pong.opcode, ws::opPong);
    return request;
  }

  FakeWsGateway::Frame nextFrame() {
    std::optional<FakeWsGateway::Frame> f;
    EXPECT_TRUE(runUntil(io_, [&] { return bool(f = gw_.tryFrame()); }));
    return f.value_or(FakeWsGateway::Frame{});
  }
  // The TCP payload of the TAP writes that carry `bytes` of one flow from
  // `seq0` on, however they are cut: whole receives behind a segmentation
  // header or single frames behind a plain one, each in sequence.
  Bytes streamFromTap(size_t bytes, uint32_t seq0) {
    constexpr size_t vnet = tapwire::VnetHeader::size;
    Bytes got;
    for (size_t writes = 0; got.size() < bytes && writes < 20; ++writes) {
      Bytes w = fromTap();
      if (w.size() <= vnet + 54) {
        ADD_FAILURE() << "write " << writes << " of " << w.size() << " bytes";
        break;
      }
      uint8_t gso = w[1];
      EXPECT_TRUE(gso == tapwire::VnetHeader::gsoTcp4 || gso == tapwire::VnetHeader::gsoNone);
      const uint8_t* ip = w.data() + vnet + 14;
      EXPECT_EQ(nb::be32(ip + 24), seq0 + got.size()) << "write " << writes;
      got.insert(got.end(), w.begin() + vnet + 54, w.end());
    }
    return got;
  }
  void toTap(const Bytes& frame) { ASSERT_EQ(::send(tap_[1], frame.data(), frame.size(), 0), ssize_t(frame.size())); }
  Bytes fromTap() {
    Bytes buf(65536);
    ssize_t n = -1;
    EXPECT_TRUE(runUntil(io_, [&] { return (n = ::recv(tap_[1], buf.data(), buf.size(), 0)) >= 0; }));
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
  }

  boost::asio::io_context io_;
  int tap_[2] = {-1, -1};
  FakeWsGateway gw_;
  std::unique_ptr<tapwire::Relay> relay_;
};

TEST_F(TapwireRelay, upgrade_request_names_path_host_version_and_origin) {
  startRelay();
  std::string request = acceptRequest();
  EXPECT_TRUE(request.starts_with("GET /guest HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(gw_.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("Upgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(request.find("Origin: http://localhost:8000\r\n"), std::string::npos);
  EXPECT_EQ(keyOf(request).size(), 24u);  // 16 bytes in Base64
}

TEST_F(TapwireRelay, tap_frames_become_masked_binary_messages_with_fresh_keys) {
  startRelay();
  openConnection();
  const size_t sizes[] = {60, 125, 126, 1514, 4096};
  for (size_t i = 0; i < std::size(sizes); ++i) toTap(pattern(sizes[i], uint8_t(i)));
  std::set<std::array<uint8_t, 4>> keys;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    FakeWsGateway::Frame f = nextFrame();
    EXPECT_EQ(f.opcode, ws::opBinary);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, pattern(sizes[i], uint8_t(i))) << "frame " << i;
    keys.insert(f.key);
  }
  EXPECT_GE(keys.size(), std::size(sizes) - 1);  // 32 random bits each
}

// Each frame arrives on an idle TAP after the last write has finished: the
// relay must be waiting on the TAP again every time, and the masking keys
// stay fresh across many refills of its key pool.
TEST_F(TapwireRelay, frames_one_at_a_time_each_reach_the_gateway_under_a_fresh_key) {
  startRelay();
  openConnection();
  constexpr size_t frames = 3000;
  std::set<std::array<uint8_t, 4>> keys;
  for (size_t i = 0; i < frames; ++i) {
    toTap(pattern(60 + i % 64, uint8_t(i)));
    FakeWsGateway::Frame f = nextFrame();
    ASSERT_EQ(f.payload, pattern(60 + i % 64, uint8_t(i))) << "frame " << i;
    keys.insert(f.key);
  }
  EXPECT_GE(keys.size(), frames - 5);  // 32 random bits each
}

TEST_F(TapwireRelay, gateway_messages_reach_the_tap_whole_and_in_order) {
  startRelay();
  std::string request = acceptRequest();
  // The first message rides in the same segment as the upgrade response.
  Bytes first = serverFrame(ws::opBinary, pattern(60, 1));
  std::string response = accepting(request);
  response.append(first.begin(), first.end());
  gw_.send(response);

  Bytes burst;  // two messages in one write, then one split across two
  for (uint8_t seed : {2, 3}) {
    Bytes f = serverFrame(ws::opBinary, pattern(1514, seed));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  gw_.send(burst);
  Bytes split = serverFrame(ws::opBinary, pattern(700, 4));
  gw_.send(nb::ByteSpan(split).first(300));
  EXPECT_EQ(fromTap(), pattern(60, 1));
  EXPECT_EQ(fromTap(), pattern(1514, 2));
  EXPECT_EQ(fromTap(), pattern(1514, 3));
  gw_.send(nb::ByteSpan(split).subspan(300));
  EXPECT_EQ(fromTap(), pattern(700, 4));
}

TEST_F(TapwireRelay, ping_answered_with_masked_pong_of_same_payload) {
  startRelay();
  openConnection();
  gw_.send(serverFrame(ws::opPing, pattern(20, 9)));
  FakeWsGateway::Frame pong = nextFrame();
  EXPECT_EQ(pong.opcode, ws::opPong);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, pattern(20, 9));
}

TEST_F(TapwireRelay, frame_longer_than_gateway_accepts_is_dropped_not_sent) {
  startRelay();
  openConnection();
  toTap(pattern(4097, 1));
  toTap(pattern(100, 2));
  FakeWsGateway::Frame f = nextFrame();
  EXPECT_EQ(f.payload, pattern(100, 2));
}

struct Refusal {
  const char* name;
  std::string (*response)(const std::string& goodResponse);
};

TEST_F(TapwireRelay, refused_upgrade_closes_and_dials_again) {
  const Refusal cases[] = {
      {"wrong accept key", [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
       }},
      {"no room", [](const std::string&) {
         return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
       }},
      {"in use", [](const std::string&) {
         return std::string("HTTP/1.1 409 Conflict\r\nContent-Length: 0\r\n\r\n");
       }},
      {"no upgrade header", [](const std::string& good) {
         return std::regex_replace(good, std::regex("Upgrade: websocket\r\n"), "");
       }},
  };
  startRelay();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    int before = gw_.accepted();
    std::string request = acceptRequest();
    gw_.send(c.response(accepting(request)));
    EXPECT_TRUE(runUntil(io_, [&] { return gw_.peerClosed(); }));
    EXPECT_FALSE(gw_.tryFrame().has_value());
    EXPECT_EQ(gw_.accepted(), before + 1);
  }
  // And the next, proper, answer opens the connection.
  openConnection();
  toTap(pattern(64, 5));
  EXPECT_EQ(nextFrame().payload, pattern(64, 5));
}

// A refusal that would come again every time: tapwire says why, once, and
// ends with a status of its own instead of dialling again.
class TapwireRefusedForGood : public TapwireRelay, public ::testing::WithParamInterface<int> {};

TEST_P(TapwireRefusedForGood, ends_with_its_own_status_and_says_why_without_the_token) {
  const int status = GetParam();
  const std::string body = status == 401 ? "access token required\n" : "browser origin not allowed\n";
  ::testing::internal::CaptureStderr();
  startRelay(false, "tok-7c3e99aa01");
  std::string request = acceptRequest();
  EXPECT_TRUE(request.starts_with("GET /guest?token=tok-7c3e99aa01 HTTP/1.1\r\n")) << request;
  // The status line, then the body in a write of its own.
  gw_.send("HTTP/1.1 " + std::to_string(status) +
           (status == 401 ? " Unauthorized" : " Forbidden") +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
  gw_.send(body);
  EXPECT_TRUE(runUntil(io_, [&] { return relay_->exitCode() != 0; }));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(relay_->exitCode(), tapwire::Relay::exitRefused);
  EXPECT_TRUE(runUntil(io_, [&] { return gw_.peerClosed(); }));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(gw_.tryAccept()) << "dialled again";
  EXPECT_NE(said.find("upgrade refused for good: " + std::to_string(status)), std::string::npos)
      << said;
  EXPECT_NE(said.find(body.substr(0, body.size() - 1) + "; "), std::string::npos) << said;
  EXPECT_NE(said.find(status == 401 ? "the access token was not accepted" : "--origin"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("tok-7c3e99aa01"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Status, TapwireRefusedForGood, ::testing::Values(401, 403));

TEST_F(TapwireRelay, the_token_rides_in_the_url_never_in_the_output_and_the_session_cookie_comes_back) {
  ::testing::internal::CaptureStderr();
  startRelay(false, "tok-7c3e99aa01");
  const std::string secret(64, 'a');
  std::string first = openConnection("Set-Cookie: netbridge-guest-guest=" + secret +
                                     "; Path=/; HttpOnly; SameSite=Strict\r\n"
                                     "Set-Cookie: bad=\"x y\"\r\n");
  EXPECT_EQ(first.find("Cookie:"), std::string::npos);
  gw_.drop();
  std::string again = openConnection();
  EXPECT_TRUE(again.starts_with("GET /guest?token=tok-7c3e99aa01 HTTP/1.1\r\n")) << again;
  EXPECT_NE(again.find("\r\nCookie: netbridge-guest-guest=" + secret + "\r\n"), std::string::npos)
      << again;
  relay_->stop();
  EXPECT_TRUE(runUntil(io_, [&] { return gw_.peerClosed(); }));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("connected to ws://127.0.0.1:" + std::to_string(gw_.port()) +
                      "/guest?token=***"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("tok-7c3e99aa01"), std::string::npos) << said;
  EXPECT_EQ(said.find(secret), std::string::npos) << said;
}

TEST_F(TapwireRelay, close_from_gateway_echoed_then_reconnects) {
  startRelay();
  openConnection();
  gw_.send(serverFrame(ws::opClose, Bytes{0x03, 0xe9, 'b', 'y', 'e'}));
  FakeWsGateway::Frame close = nextFrame();
  EXPECT_EQ(close.opcode, ws::opClose);
  EXPECT_TRUE(close.masked);
  EXPECT_EQ(close.payload, (Bytes{0x03, 0xe9}));
  EXPECT_TRUE(runUntil(io_, [&] { return gw_.peerClosed(); }));

  openConnection();
  toTap(pattern(80, 6));
  EXPECT_EQ(nextFrame().payload, pattern(80, 6));
}

TEST_F(TapwireRelay, gateway_gone_then_back_frames_flow_again) {
  startRelay();
  openConnection();
  gw_.drop();
  openConnection();
  EXPECT_EQ(gw_.accepted(), 2);
  toTap(pattern(90, 7));
  EXPECT_EQ(nextFrame().payload, pattern(90, 7));
  gw_.send(serverFrame(ws::opBinary, pattern(90, 8)));
  EXPECT_EQ(fromTap(), pattern(90, 8));
}

TEST_F(TapwireRelay, stop_sends_normal_close) {
  startRelay();
  openConnection();
  relay_->stop();
  FakeWsGateway::Frame close = nextFrame();
  EXPECT_EQ(close.opcode, ws::opClose);
  EXPECT_EQ(close.payload, (Bytes{0x03, 0xe8}));
  EXPECT_TRUE(runUntil(io_, [&] { return gw_.peerClosed(); }));
  EXPECT_EQ(relay_->exitCode(), 0);
}

// ---- A TAP with offloads --------------------------------------------------

Bytes withVnet(uint8_t flags, uint8_t gsoType, uint16_t gsoSize, uint16_t csumStart, uint16_t csumOffset,
               const Bytes& frame) {
  Bytes out(tapwire::VnetHeader::size + frame.size(), 0);
  out[0] = flags;
  out[1] = gsoType;
  std::memcpy(out.data() + 4, &gsoSize, 2);  // the machine's byte order
  std::memcpy(out.data() + 6, &csumStart, 2);
  std::memcpy(out.data() + 8, &csumOffset, 2);
  std::copy(frame.begin(), frame.end(), out.begin() + tapwire::VnetHeader::size);
  return out;
}

constexpr nb::IPv4 guestIP{10, 0, 0, 1};
constexpr nb::IPv4 serverIP{192, 0, 2, 7};
constexpr size_t segmentLen = 1460;

// The gateway's messages carrying `stream` in segments of one flow, the
// first at sequence number `seq0`.
Bytes segmentMessages(const Bytes& stream, uint32_t seq0) {
  Bytes messages;
  for (size_t at = 0; at < stream.size(); at += segmentLen) {
    Bytes seg = nb::test::guestTCP(serverIP, 80, guestIP, 40000, uint32_t(seq0 + at), 1, 0x18,
                                   nb::ByteSpan(stream).subspan(at, segmentLen), 8192);
    Bytes f = serverFrame(ws::opBinary, seg);
    messages.insert(messages.end(), f.begin(), f.end());
  }
  return messages;
}

TEST_F(TapwireRelay, offloaded_large_send_reaches_the_gateway_as_whole_segments) {
  startRelay(true);
  openConnection();
  Bytes data = pattern(8192, 5);
  Bytes send = nb::test::guestTCP(guestIP, 40000, serverIP, 80, 1000, 1, 0x18, data, 8192);
  toTap(withVnet(0, tapwire::VnetHeader::gsoTcp4, 536, 0, 0, send));
  // A datagram whose checksum the guest left to the device, and a
  // segmentation request tapwire cannot carry out (UDP), then a plain frame.
  Bytes udp = nb::test::guestUDP(guestIP, 5000, serverIP, 53, pattern(300, 6));
  Bytes udpFull = udp;
  uint64_t pseudo = nb::checksumAdd(nb::checksumAdd(0, guestIP), serverIP) + 17 + (udp.size() - 34);
  nb::put16(udp.data() + 34 + 6, uint16_t(~nb::checksumFinish(pseudo)));
  toTap(withVnet(tapwire::VnetHeader::needsChecksum, 0, 0, 34, 6, udp));
  toTap(withVnet(0, 3, 1000, 0, 0, udp));
  toTap(withVnet(0, 0, 0, 0, 0, pattern(90, 7)));

  Bytes joined;
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    FakeWsGateway::Frame f = nextFrame();
    ASSERT_GE(f.payload.size(), 54u);
    ASSERT_LE(f.payload.size(), 54u + 536);
    const uint8_t* tcp = f.payload.data() + 34;
    EXPECT_EQ(nb::be32(tcp + 4), 1000 + joined.size());
    EXPECT_EQ(nb::checksum(nb::ByteSpan(f.payload).subspan(14, 20)), 0);
    EXPECT_EQ(nb::transportChecksum(6, guestIP, serverIP, nb::ByteSpan(f.payload).subspan(34)), 0);
    joined.insert(joined.end(), f.payload.begin() + 54, f.payload.end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(nextFrame().payload, udpFull);
  EXPECT_EQ(nextFrame().payload, pattern(90, 7));
}

TEST_F(TapwireRelay, gateway_messages_reach_an_offloading_tap_behind_a_plain_virtio_header) {
  startRelay(true);
  openConnection();
  gw_.send(serverFrame(ws::opBinary, pattern(1514, 2)));
  EXPECT_EQ(fromTap(), withVnet(0, 0, 0, 0, 0, pattern(1514, 2)));
}

// A burst of one flow's segments and a frame of another kind: however the
// reads fall, the TAP gets the segments' bytes in order, whole receives
// behind a segmentation header or single frames behind a plain one, and
// the other frame after them.
TEST_F(TapwireRelay, gateway_segments_reach_an_offloading_tap_in_order_joined_or_alone) {
  startRelay(true);
  openConnection();
  Bytes stream = pattern(20 * segmentLen, 3);
  Bytes burst = segmentMessages(stream, 5000);
  Bytes other = serverFrame(ws::opBinary, pattern(60, 4));
  burst.insert(burst.end(), other.begin(), other.end());
  gw_.send(burst);

  EXPECT_EQ(streamFromTap(stream.size(), 5000), stream);
  EXPECT_EQ(fromTap(), withVnet(0, 0, 0, 0, 0, pattern(60, 4)));
}

// A frame too long for tapwire ends the connection, but the segments that
// came before it in the same read still reach the guest, and nothing of
// them is left over for the next connection.
TEST_F(TapwireRelay, oversized_gateway_frame_after_segments_delivers_them_then_reconnects) {
  startRelay(true);
  openConnection();
  Bytes stream = pattern(2 * segmentLen, 5);
  Bytes burst = segmentMessages(stream, 7000);
  uint8_t header[ws::maxHeaderLen];
  size_t headerLen = ws::wsWriteHeader(header, ws::opBinary, tapwire::maxGatewayPayload + 1, nullptr);
  burst.insert(burst.end(), header, header + headerLen);
  gw_.send(burst);
  EXPECT_EQ(streamFromTap(stream.size(), 7000), stream);

  openConnection();
  gw_.send(serverFrame(ws::opBinary, pattern(60, 9)));
  EXPECT_EQ(fromTap(), withVnet(0, 0, 0, 0, 0, pattern(60, 9)));
}

}  // namespace
