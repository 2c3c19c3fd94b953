// The real gateway binary over loopback: start-up, the HTTP endpoint, the
// WebSocket upgrade and the browser connection.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "link/http_session.hpp"
#include "support/bridge_process.hpp"
#include "support/guest_service_frames.hpp"
#include "support/ws_client.hpp"

namespace nb::test {
namespace {

// RFC 6455 derives the accept value from the request's key, so a fixed value fits one key alone.
// Every upgrade compared with the handshake below must be sent with that key.
const std::string sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Compared byte for byte, so a header added, dropped or moved in the gateway's answer fails the
// tests. It is built from sampleAccept during static initialisation, which runs in order of
// definition, and so has to stay below it.
const std::string handshake =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: " +
    sampleAccept + "\r\n\r\n";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Copies by range, so zero bytes inside a frame survive. Tests use it to join frames to a request
// and send them all at once.
std::string str(ByteSpan b) { return std::string(b.begin(), b.end()); }

class HttpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test gets as far as starting a
    // process without a binary.
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
  }

  // Starts the gateway on a free loopback port and waits until it accepts.
  void launch(std::vector<std::string> extra = {}) {
    // A port found free can be taken before the gateway binds it, so each attempt picks a new port
    // and a new process. Five lost ports in a row count as a failure.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      std::vector<std::string> args{"-port", std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(proc->start(args));
      // This is the banner's last line, but the gateway prints it before it has the port: a start
      // that fails on the address shows it too. The connection tried next is what proves that it
      // listens.
      ASSERT_TRUE(proc->waitForOutput("set Bridge URL in the web app to this address\n"));
      if (TestSocket::connect(port)) return setSandboxLineAside();
      // Another process took the port in between: try another one.
      proc->waitExit();
      // Only a lost port is worth another attempt. Any other reason for the exit fails here with
      // the gateway's own message, which is complete because the process has ended.
      ASSERT_NE(proc->err.find("in use"), std::string::npos) << proc->err;
    }
    FAIL() << "no free port";
  }

  // Run with -sandbox, the gateway says a line of its own after the banner,
  // whenever its filter is in place; these tests are about the endpoint's
  // lines (the sandbox's is service_e2e_test's), so it is waited for and
  // set aside.
  void setSandboxLineAside() {
    if (!suiteSandboxed()) return;
    const std::string start = "[bridge] sandbox: running as ";
    // Waits for the end of the line, not its start, so that the newline searched for below has
    // already arrived and the line can be erased whole.
    ASSERT_TRUE(proc->waitForOutput("any other fails with EPERM and is logged\n")) << proc->out;
    size_t at = proc->out.find(start);
    ASSERT_NE(at, std::string::npos) << proc->out;
    // The length runs through the newline: with the line starting at 100 and its newline at 180,
    // 81 characters go. Tests that compare the whole output or count its lines rely on nothing
    // being left of it.
    proc->out.erase(at, proc->out.find('\n', at) + 1 - at);
  }

  TestSocket connect() {
    // ASSERT_ macros need a function returning void, so a failed connection is recorded with
    // EXPECT_ and an unconnected socket is returned; the caller's own checks on it then end the
    // test.
    auto s = TestSocket::connect(port);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : TestSocket();
  }

  // A browser connection, its handshake read.
  TestSocket browser(std::string_view origin = {}) {
    TestSocket s = connect();
    EXPECT_TRUE(s.send(upgradeRequest(origin)));
    EXPECT_TRUE(s.readAtLeast(handshake.size(), after(10s)));
    // Takes exactly the handshake's bytes, so whatever is read later starts at a frame boundary,
    // and a test may expect received to be empty when the gateway has sent no frame.
    EXPECT_EQ(s.take(handshake.size()), handshake);
    return s;
  }

  uint16_t port = 0;
  // Null until launch() has run. Tests of starts that are meant to end run a local BridgeProcess
  // instead.
  std::unique_ptr<BridgeProcess> proc;
};

// --- Start-up ----------------------------------------------------------------

TEST_F(HttpEndpoint, banner_printed_before_anything_else) {
  launch();
  EXPECT_EQ(proc->out,
            "[bridge] WQ-583 network bridge 20260511e\n"
            "[bridge] listening on ws://127.0.0.1:" +
                std::to_string(port) +
                "\n"
                "[bridge] set Bridge URL in the web app to this address\n");
  EXPECT_EQ(proc->err, "");
}

TEST_F(HttpEndpoint, help_and_refused_options_end_before_the_banner) {
  struct Case {
    std::vector<std::string> args;
    // Asking for help ends with 0 and a refused option with 2; a listen address that fails later
    // ends with 1. The usage text goes to stderr in both cases here, leaving stdout empty.
    int status;
    std::string errorMentions;
  } cases[] = {
      {{"-h"}, 0, "Usage of "}, {{"--help"}, 0, "  -port int\n"}, {{"-port", "abc"}, 2, "abc"},
      {{"-port"}, 2, "port"},   {{"-bogus"}, 2, "bogus"},
  };
  for (const auto& c : cases) {
    BridgeProcess p;
    ASSERT_TRUE(p.start(c.args));
    EXPECT_EQ(p.waitExit(), c.status) << c.args[0];
    EXPECT_EQ(p.out, "") << c.args[0];
    EXPECT_NE(p.err.find(c.errorMentions), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("  -host string\n"), std::string::npos) << p.err;
  }
}

TEST_F(HttpEndpoint, version_printed_alone_and_the_program_ends) {
  // The project's version, and `git describe` of the checkout when built from one.
  const std::regex line(R"(netbridge [0-9]+\.[0-9]+\.[0-9]+(\+git[0-9A-Za-z.]+)?\n)");
  for (std::string flag : {"-version", "--version"}) {
    BridgeProcess p;
    ASSERT_TRUE(p.start({flag}));
    EXPECT_EQ(p.waitExit(), 0) << flag;
    // regex_match has to cover the whole output, so a banner or a second line would fail.
    // "netbridge 1.2.3" and "netbridge 1.2.3+gitabc" both pass, each with its newline.
    EXPECT_TRUE(std::regex_match(p.out, line)) << p.out;
    EXPECT_EQ(p.err, "") << flag;
  }
}

TEST_F(HttpEndpoint, unusable_listen_address_fails_after_the_banner) {
  struct Case {
    std::vector<std::string> args;
    // Host and port as the banner joins them, before any check: "::1" with the default port gives
    // "::1:8765". The option left out in each case shows its default here.
    std::string address;
    std::string why;
  } cases[] = {
      {{"-port", "70000"}, "127.0.0.1:70000", "port"},
      {{"-port", "-1"}, "127.0.0.1:-1", "port"},
      {{"-host", "::1"}, "::1:8765", "too many colons"},
      {{"-host", "[::1"}, "[::1:8765", "]"},
  };
  for (const auto& c : cases) {
    BridgeProcess p;
    ASSERT_TRUE(p.start(c.args));
    EXPECT_EQ(p.waitExit(), 1) << c.address;
    EXPECT_NE(p.out.find("[bridge] listening on ws://" + c.address + "\n"), std::string::npos)
        << p.out;
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    // With the newline count below, stderr is one single error line.
    EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << p.err;
    EXPECT_EQ(count(p.err, "\n"), 1u) << p.err;
    EXPECT_NE(p.err.find(c.why), std::string::npos) << p.err;
  }
}

TEST_F(HttpEndpoint, non_loopback_host_warned_about_after_the_banner) {
  // The port is refused before anything is bound: nothing listens beyond
  // loopback, even for a moment.
  BridgeProcess p;
  ASSERT_TRUE(p.start({"-host", "0.0.0.0", "-port", "99999"}));
  EXPECT_EQ(p.waitExit(), 1);
  // The longer text is the banner's last line plus the start of the warning. Finding both at the
  // same offset means that the warning follows on the very next line.
  EXPECT_EQ(p.out.find("[bridge] set Bridge URL in the web app to this address\n"
                       "[bridge] warning: "),
            p.out.find("[bridge] set Bridge URL"))
      << p.out;
  EXPECT_NE(p.out.find("reachable from the network"), std::string::npos) << p.out;
}

TEST_F(HttpEndpoint, second_instance_on_the_same_port_reports_the_address_in_use) {
  launch();
  BridgeProcess second;
  ASSERT_TRUE(second.start({"-port", std::to_string(port)}));
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.out.find("[bridge] set Bridge URL in the web app to this address\n"),
            std::string::npos);
  EXPECT_EQ(second.err.rfind("error: ", 0), 0u) << second.err;
  // launch() looks for the same words to tell a lost port from other failures, so a change of
  // wording affects it as well.
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
  // The first one is unharmed.
  TestSocket s = connect();
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// --- Ordinary requests -------------------------------------------------------

TEST_F(HttpEndpoint, status_text_for_every_method_and_path_in_turn) {
  launch();
  TestSocket s = connect();
  // Two requests in one packet, the first with a body to skip.
  ASSERT_TRUE(
      s.send("POST /x?y=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
             "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The second answer depends on exactly five body bytes being skipped: one too few or too many
  // and the next request line would no longer begin with GET.
  for (int i = 0; i < 2; ++i) {
    auto r = readResponse(s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/plain");
    EXPECT_EQ(r->body, statusText);
    // The length is pinned as a number of its own, so a statusText of another length is noticed
    // even if the gateway sends the same text.
    EXPECT_EQ(r->body.size(), 34u);
  }
  // And a third, later, on the same connection; a chunked body is skipped.
  ASSERT_TRUE(
      s.send("PUT /a/b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, statusText);
  // The three lines are the banner's. The count holds under -sandbox as well because launch() has
  // removed the sandbox's line.
  EXPECT_EQ(count(proc->out, "\n"), 3u) << "ordinary requests log nothing; the log was:\n" << proc->out;
}

TEST_F(HttpEndpoint, upgrade_listing_another_protocol_is_an_ordinary_request) {
  launch();
  TestSocket s = connect();
  ASSERT_TRUE(s.send(upgradeRequest({}, sampleKey, "websocket, h2c")));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, statusText);
}

TEST_F(HttpEndpoint, upgrade_without_a_key_gets_400) {
  launch();
  TestSocket s = connect();
  ASSERT_TRUE(s.send(upgradeRequest({}, "")));
  ASSERT_TRUE(
      s.send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: \r\n\r\n"));
  // The second request has no Connection header and is still answered as a failed upgrade, not
  // with the status text.
  for (int i = 0; i < 2; ++i) {
    auto r = readResponse(s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r->body, "websocket upgrade unavailable\n");
  }
  // Still an HTTP connection, not a browser.
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(proc->out.find("browser connected"), std::string::npos);
}

TEST_F(HttpEndpoint, oversized_request_header_gets_431_and_the_connection_ends) {
  launch();
  TestSocket s = connect();
  ASSERT_TRUE(
      s.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n"));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  // Unlike the 400 for a missing key, after which the connection serves further requests, this
  // answer is the last one on its connection.
  EXPECT_TRUE(s.waitClosed());
}

// --- Origins -----------------------------------------------------------------

TEST_F(HttpEndpoint, foreign_origin_refused_with_403_and_logged) {
  launch();
  TestSocket s = connect();
  ASSERT_TRUE(s.send(upgradeRequest("https://evil.example")));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(count(r->body, "\n"), 1u);
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_TRUE(
      proc->waitForOutput("[bridge] refused browser from origin https://evil.example "
                          "(allow it with -origin https://evil.example)\n"));
  EXPECT_EQ(proc->out.find("browser connected"), std::string::npos);
}

// The probe's 15 KiB Origin was written twice in full: 30 KiB of log a
// request, 18,000 requests a second.
TEST_F(HttpEndpoint, foreign_origin_of_15_KiB_logged_cut_to_256_bytes) {
  launch();
  const std::string origin = "https://" + std::string(15 * 1024 - 8, 'a');
  TestSocket s = connect();
  ASSERT_TRUE(s.send(upgradeRequest(origin)));
  auto r = readResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The first 256 bytes and the full length. Even with this text in it twice, the log line stays
  // at about 600 bytes.
  const std::string shown = origin.substr(0, 256) + "... (15360 bytes)";
  EXPECT_TRUE(proc->waitForOutput("[bridge] refused browser from origin " + shown +
                                  " (allow it with -origin " + shown + ")\n"))
      << proc->out.size();
}

TEST_F(HttpEndpoint, loopback_origins_and_clients_without_origin_upgraded) {
  launch();
  for (std::string origin :
       {"", "http://localhost:3000", "http://127.0.0.1:8080", "https://[::1]"}) {
    TestSocket s = connect();
    ASSERT_TRUE(s.send(upgradeRequest(origin)));
    ASSERT_TRUE(s.readAtLeast(handshake.size(), after(10s))) << origin;
    EXPECT_EQ(s.received, handshake) << origin;
  }
}

TEST_F(HttpEndpoint, listed_origin_upgraded_others_still_refused) {
  launch({"-origin", "https://app.example,https://other.example:8443"});
  TestSocket s = connect();
  // The protocol name is matched without regard to case, though as the sole entry: "websocket,
  // h2c" is served as an ordinary request.
  ASSERT_TRUE(s.send(upgradeRequest("https://app.example", sampleKey, "WebSocket")));
  ASSERT_TRUE(s.readAtLeast(handshake.size(), after(10s)));
  EXPECT_EQ(s.received, handshake);

  TestSocket refused = connect();
  // The list has this host with port 8443 only. An origin includes its port, so the same host
  // without one is a different origin.
  ASSERT_TRUE(refused.send(upgradeRequest("https://other.example")));
  auto r = readResponse(refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// --- The browser connection --------------------------------------------------

TEST_F(HttpEndpoint, frames_sent_behind_the_upgrade_request_are_handled) {
  launch();
  TestSocket s = connect();
  Bytes small{1, 2, 3};
  Bytes largest(ws::maxReadPayload);
  // The pattern repeats every 256 bytes and neighbours differ (byte 20 is 260, stored as 4), so a
  // payload shifted or unmasked wrongly does not compare equal.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = uint8_t(i * 13);
  std::string packet = upgradeRequest() + str(clientFrame(ws::opPing, small)) +
                       str(clientFrame(ws::opPing, {})) + str(clientFrame(ws::opPing, largest));
  ASSERT_TRUE(s.send(packet));
  ASSERT_TRUE(s.readAtLeast(handshake.size(), after(10s)));
  EXPECT_EQ(s.take(handshake.size()), handshake);
  // The pongs must come in the order of the pings. The frames were sent along with the request, so
  // bytes read past its end have to reach the WebSocket side.
  for (const Bytes& want : {small, Bytes{}, largest}) {
    auto f = readFrame(s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, ws::opPong);
    EXPECT_EQ(f->payload, want);
  }
}

TEST_F(HttpEndpoint, text_pong_and_continuation_frames_change_nothing) {
  launch();
  TestSocket s = browser();
  // The ping goes last, and its pong must be the first frame back. That shows the three frames
  // before it drew no answer, without waiting for a timeout.
  Bytes marker{9, 9};
  std::string packet =
      str(clientFrame(ws::opText, bytesOf("hi"))) + str(clientFrame(ws::opPong, bytesOf("x"))) +
      str(clientFrame(ws::opContinuation, bytesOf("y"))) + str(clientFrame(ws::opPing, marker));
  ASSERT_TRUE(s.send(packet));
  auto f = readFrame(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, ws::opPong);
  EXPECT_EQ(f->payload, marker);
}

TEST_F(HttpEndpoint, close_frame_ends_the_connection_without_a_close_in_answer) {
  launch();
  TestSocket s = browser();
  ASSERT_TRUE(s.send(clientFrame(ws::opClose, {})));
  EXPECT_TRUE(s.waitClosed());
  EXPECT_EQ(s.received, "");
  EXPECT_TRUE(proc->waitForOutput("[bridge] browser disconnected\n"));
}

// The bytes sent are a final binary frame (0x82), masked and with a 16-bit length (0xfe); that
// length, 0x1001, is 4097, one above the limit.
TEST_F(HttpEndpoint, frame_above_4096_bytes_ends_the_connection) {
  launch();
  TestSocket s = browser();
  // Only the header: the limit is applied before the payload arrives.
  ASSERT_TRUE(s.send(Bytes{0x82, 0xfe, 0x10, 0x01}));
  EXPECT_TRUE(s.waitClosed());
  EXPECT_TRUE(proc->waitForOutput("[bridge] browser disconnected\n"));
}

TEST_F(HttpEndpoint, second_browser_replaces_and_closes_the_first) {
  launch();
  TestSocket first = browser();
  ASSERT_TRUE(proc->waitForOutput("[bridge] browser connected\n"));
  TestSocket second = browser();
  EXPECT_TRUE(first.waitClosed());
  EXPECT_TRUE(proc->waitForOutput("[bridge] browser disconnected\n"));
  // The second browser's line has to be in the output by the time the first one's disconnect shows
  // there.
  EXPECT_EQ(count(proc->out, "[bridge] browser connected\n"), 2u);

  // The second one works, and a guest frame's answer goes to it.
  ASSERT_TRUE(second.send(clientFrame(ws::opPing, Bytes{7})));
  auto f = readFrame(second);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, ws::opPong);
  EXPECT_EQ(f->payload, Bytes{7});
  // Still one: ending the replaced connection must not take its successor down too.
  EXPECT_EQ(count(proc->out, "[bridge] browser disconnected\n"), 1u);
}

// --- Guest traffic over a real WebSocket -------------------------------------

// The next binary frame, skipping pongs.
std::optional<Bytes> nextEthernet(TestSocket& s) {
  // The bound keeps a gateway that sends nothing but other frames from holding the test forever;
  // running into it gives nullopt, like a failed read.
  for (int i = 0; i < 100; ++i) {
    auto f = readFrame(s);
    if (!f) return std::nullopt;
    if (f->opcode == ws::opBinary) return f->payload;
  }
  return std::nullopt;
}

TEST_F(HttpEndpoint, dhcp_discover_answered_with_an_offer) {
  launch();
  TestSocket s = browser();
  Bytes discover = dhcpMessage();
  // Option 53 is the DHCP message type and 1 means discover. Option 255 ends the list, so it has
  // to be appended last.
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  ASSERT_TRUE(s.send(clientFrame(ws::opBinary, guestDHCP(discover))));
  auto offer = nextEthernet(s);
  ASSERT_TRUE(offer);
  // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP put the DHCP message at offset 42, leaving 303
  // bytes for it. Its transaction id is at 42 + 4 and yiaddr at 42 + 16 = 58.
  ASSERT_EQ(offer->size(), 345u);
  EXPECT_EQ(be16(&(*offer)[34]), 67);  // UDP source port
  EXPECT_EQ(be16(&(*offer)[36]), 68);
  EXPECT_EQ(be32(&(*offer)[42 + 4]), DhcpFixed{}.xid);
  EXPECT_EQ(Bytes(offer->begin() + 58, offer->begin() + 62), Bytes(leaseIP.begin(), leaseIP.end()))
      << "yiaddr";
}

TEST_F(HttpEndpoint, ping_of_the_gateway_echoed) {
  launch();
  TestSocket s = browser();
  Bytes echo{8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01, 'p', 'i', 'n', 'g'};
  // The checksum is summed with its own field still zero, so it is filled in after all the other
  // bytes are set.
  put16(&echo[2], checksum(echo));
  ASSERT_TRUE(s.send(clientFrame(ws::opBinary, guestIPv4(leaseIP, gatewayIP, protoICMP, echo))));
  auto reply = nextEthernet(s);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 34u + echo.size());
  EXPECT_EQ(Bytes(reply->begin() + 26, reply->begin() + 30),
            Bytes(gatewayIP.begin(), gatewayIP.end()));
  EXPECT_EQ((*reply)[34], 0);  // echo reply
  // Starts behind type, code and checksum (34 + 4), since the type changes from 8 to 0 and the
  // checksum with it. Identifier, sequence and data must come back unchanged.
  EXPECT_EQ(Bytes(reply->begin() + 38, reply->begin() + 34 + echo.size()),
            Bytes(echo.begin() + 4, echo.end()));
}

}  // namespace
}  // namespace nb::test
