// The real gateway binary with -token-file, over loopback: an upgrade
// needs a token from the file, refusals are 401 and logged without the
// token, ordinary requests are unaffected, and SIGHUP reloads the file,
// ending the sessions of the tokens it takes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "support/bridge_process.hpp"
#include "support/ws_client.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

// Distinctive, so that a search of the output finds any leak.
constexpr std::string_view openToken = "tok-9f2c41e7a0";
constexpr std::string_view aliceToken = "tok-a11ce5eed3";
constexpr std::string_view newToken = "tok-5e7e2bd0c8";
// In no file that the gateway accepts: it appears in request targets and in one line that is
// rejected as malformed.
constexpr std::string_view wrongToken = "tok-0000wrong0";

// Each test writes the token file first and then calls launch, since the gateway reads it at
// start. After that, a rewritten file takes effect only through hangup.
class TokenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    // The process id keeps test processes running side by side off each other's file. Tests within
    // one process run in turn and reuse the name.
    path = ::testing::TempDir() + "netbridge-tokens-" + std::to_string(::getpid());
  }
  void TearDown() override { std::remove(path.c_str()); }

  // The stream is closed on return, so the whole text is in the file before a launch or a SIGHUP
  // makes the gateway read it.
  void writeFile(std::string_view text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }

  // Another process can take the free port before the gateway binds it, so a start is tried up to
  // five times, each with a new port. Only an "in use" error earns another try; any other failure
  // to accept ends the launch.
  void launch(std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      std::vector<std::string> args{"-port", std::to_string(port), "-token-file", path};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(proc->start(args));
      ASSERT_TRUE(proc->waitForOutput("(reloaded on SIGHUP)\n"));
      if (TestSocket::connect(port)) return;
      proc->waitExit();
      ASSERT_NE(proc->err.find("in use"), std::string::npos) << proc->err;
    }
    FAIL() << "no free port";
  }

  // The status of an upgrade request to `target` on a fresh connection.
  int upgradeStatus(std::string_view target) {
    auto s = TestSocket::connect(port);
    if (!s) return -1;
    std::string request = upgradeRequest();
    // Swaps the four characters of the request's own path for `target`. The request must contain
    // "/net", otherwise replace throws.
    request.replace(request.find("/net"), 4, target);
    s->send(request);
    auto r = readResponse(*s);
    if (!r) return -1;
    if (r->status == 401) {
      EXPECT_EQ(r->body, "access token required\n");
    }
    return r->status;
  }

  // Sends SIGHUP and waits for the reload's log line.
  void hangup(std::string_view expectLine) {
    // The length before the signal tells a new line from an equal one logged earlier: the last
    // match has to lie beyond it.
    size_t seen = proc->out.size();
    ASSERT_EQ(::kill(proc->pid(), SIGHUP), 0);
    ASSERT_TRUE(proc->waitForOutput(expectLine)) << proc->out;
    EXPECT_GT(proc->out.rfind(expectLine), seen);
  }

  void expectNoTokenInOutput() {
    // Output still in the pipe has to be read first, or a token in it would go unnoticed.
    proc->drainOutput();
    for (auto token : {openToken, aliceToken, newToken, wrongToken}) {
      EXPECT_EQ(proc->out.find(token), std::string::npos) << token << " in\n" << proc->out;
      EXPECT_EQ(proc->err.find(token), std::string::npos) << token << " in\n" << proc->err;
    }
  }

  std::string path;
  uint16_t port = 0;
  std::unique_ptr<BridgeProcess> proc;
};

TEST_F(TokenEndpoint, upgrade_needs_a_token_of_the_file_and_plain_requests_do_not) {
  // Three lines but two tokens: the comment does not count. The first token has no name and opens
  // any path, the second is bound to alice.
  writeFile("# test tokens\n" + std::string(openToken) + "\nalice " + std::string(aliceToken) + "\n");
  launch();
  EXPECT_NE(proc->out.find("[bridge] access tokens required: 2 from " + path), std::string::npos)
      << proc->out;

  // The fourth target drops the token's first character, so a partial match must not pass. The
  // sixth has the token as second parameter, so it must be found anywhere in the query.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/net", 401},
      {"/net?token=", 401},
      {"/net?token=" + std::string(wrongToken), 401},
      {"/net?token=" + std::string(openToken).substr(1), 401},
      {"/net?token=" + std::string(openToken), 101},
      {"/?x=1&token=" + std::string(openToken), 101},
      // A token bound to a guest name opens that path only.
      {"/alice?token=" + std::string(aliceToken), 101},
      {"/net?token=" + std::string(aliceToken), 401},
  };
  for (const auto& c : cases) EXPECT_EQ(upgradeStatus(c.target), c.status) << c.target;

  auto s = TestSocket::connect(port);
  ASSERT_TRUE(s);
  // No upgrade headers, so even a wrong token does not matter. It also puts that token in a
  // request line, which the search at the end covers.
  s->send("GET /?token=" + std::string(wrongToken) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = readResponse(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // The request without a token came before the wrong one, so once this line is there the other
  // can be looked up without waiting.
  ASSERT_TRUE(proc->waitForOutput("access token not accepted\n"));
  EXPECT_NE(proc->out.find("[bridge] refused browser from 127.0.0.1: no access token\n"),
            std::string::npos)
      << proc->out;
  EXPECT_NE(proc->out.find("[bridge] refused browser from 127.0.0.1: access token not accepted\n"),
            std::string::npos);
  expectNoTokenInOutput();
}

TEST_F(TokenEndpoint, sighup_reloads_and_a_bad_file_keeps_the_tokens_in_use) {
  writeFile(std::string(openToken) + "\n");
  launch();
  // Shows the token works before the reload, so that the 401 after it is the reload's doing.
  ASSERT_EQ(upgradeStatus("/?token=" + std::string(openToken)), 101);

  writeFile(std::string(newToken) + "\n");
  hangup("[bridge] access tokens reloaded: 1 from " + path + "\n");
  EXPECT_EQ(upgradeStatus("/?token=" + std::string(openToken)), 401);
  EXPECT_EQ(upgradeStatus("/?token=" + std::string(newToken)), 101);

  // A bad line: the tokens in use stay.
  writeFile(std::string(openToken) + " " + std::string(wrongToken) + " extra\n");
  // The rejected line starts with the old token. Had any of it been taken over, the two statuses
  // below would be swapped or both 101.
  hangup("[bridge] access tokens not reloaded, 1 kept: token file " + path +
         ": line 1: more than two words (NAME TOKEN)\n");
  EXPECT_EQ(upgradeStatus("/?token=" + std::string(newToken)), 101);
  EXPECT_EQ(upgradeStatus("/?token=" + std::string(openToken)), 401);

  // No file at all: the same.
  std::remove(path.c_str());
  hangup("[bridge] access tokens not reloaded, 1 kept: token file " + path +
         ": No such file or directory\n");
  EXPECT_EQ(upgradeStatus("/?token=" + std::string(newToken)), 101);
  expectNoTokenInOutput();
}

TEST_F(TokenEndpoint, sighup_that_revokes_a_token_ends_the_sessions_it_let_in) {
  writeFile(std::string(openToken) + "\nalice " + std::string(aliceToken) + "\n");
  // Two guests, so that alice and bob hold their sessions at the same time.
  launch({"-guests", "2"});
  BrowserAttempt alice = openBrowser(port, "/alice?token=" + std::string(aliceToken));
  BrowserAttempt bob = openBrowser(port, "/bob?token=" + std::string(openToken));
  ASSERT_EQ(alice.status, 101);
  ASSERT_EQ(bob.status, 101);
  ASSERT_TRUE(dhcpOffered(alice.socket));
  ASSERT_TRUE(dhcpOffered(bob.socket));

  // Only alice's line goes; the token bob came with is still in the file.
  writeFile(std::string(openToken) + "\n");
  hangup("[bridge] access tokens reloaded: 1 from " + path + "\n");
  EXPECT_TRUE(alice.socket.waitClosed());
  ASSERT_TRUE(proc->waitForOutput(
      "[bridge] [alice] guest removed: the access token its browser came with was revoked\n"))
      << proc->out;
  // A second offer on the same socket proves the session itself survived, not just the right to
  // connect again.
  EXPECT_TRUE(dhcpOffered(bob.socket)) << "bob's token stays, and so does his session";
  EXPECT_EQ(upgradeStatus("/alice?token=" + std::string(aliceToken)), 401);
  expectNoTokenInOutput();
}

TEST_F(TokenEndpoint, bad_file_at_start_ends_before_the_banner_without_the_token) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "no tokens"},
      {std::string(openToken) + "&\n", "line 1: a name or token may hold only"},
      {"ok\nbob " + std::string(openToken) + " x\n", "line 2: more than two words"},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    BridgeProcess p;
    ASSERT_TRUE(p.start({"-port", "0", "-token-file", path}));
    EXPECT_EQ(p.waitExit(), 2) << c.text;
    EXPECT_EQ(p.out, "");
    // rfind from position 0 matches only at the start, so nothing may precede the error.
    EXPECT_EQ(p.err.rfind("error: token file " + path + ": " + c.error, 0), 0u) << p.err;
    // The first newline is also the last character: exactly one line.
    EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
    EXPECT_EQ(p.err.find(openToken), std::string::npos) << p.err;
  }
}

}  // namespace
}  // namespace nb::test
