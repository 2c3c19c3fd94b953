// What a browser passes on its way to a guest, in this process over real
// loopback sockets: every refusal counts its own reason; failed token
// tries lock one client out, not the others; behind a trusted proxy the
// client is the one the PROXY header or X-Forwarded-For names, and an
// untrusted peer's word is not taken; -max-per-ip; a reload of the token
// file ends the sessions of the tokens it took away.
#include <gtest/gtest.h>

#include <functional>

#include "link/browser_connection.hpp"
#include "link/link_limits.hpp"
#include "support/endpoint_rig.hpp"

namespace nb::test {
namespace {

// Sends HTTP upgrades to an in-process gateway and judges it by the answer's status, the counter
// kept for each refusal reason and the log lines. Each test builds an EndpointRig, gives it
// tokens, limits or trusted proxies, and connects from loopback addresses that play different
// clients. refusalCases() supplies a step that must be refused for each reason, some with a setup
// before it, and the first test runs them and compares the counters. Sockets moved into a `held`
// vector stay open for later steps. Lockouts and log throttling are passed by advancing r.clock,
// not by waiting.
constexpr std::string_view goodToken = "tok-6a1d0c93f2";
// The contents of a token file, not its path. A token alone on its line is accepted at / as well
// as at /alice; the revocation test adds a line that begins with a guest's name.
const std::string tokenFile = std::string(goodToken) + "\n";

std::vector<AddressPrefix> prefixes(std::vector<const char*> texts) {
  std::vector<AddressPrefix> out;
  for (const char* t : texts) {
    std::string problem;
    out.push_back(*parseAddressPrefix(t, problem));
  }
  return out;
}

// With sessions on, a second browser for a guest in use is answered 409, unless it sends back the
// cookie the first one was given, as the reload in the MaxPerIp test does.
GuestSettings withSessions() {
  GuestSettings s;
  s.sessions = true;
  return s;
}

// The token is put in unescaped and after a "?", so it must need no URL encoding and `path` must
// not have a query yet.
std::string withToken(std::string_view path, std::string_view token = goodToken) {
  return std::string(path) + "?token=" + std::string(token);
}

// --- Every refusal counts its reason -----------------------------------------

struct RefusalCase {
  BrowserRefusal reason;
  // Sets which limit a case can meet: with 2, browsers at /a and /b fill the gateway and /c finds
  // no place, while a case that holds only /a still has a free guest at /b.
  size_t guests = 1;
  bool sessions = false;
  // Makes the rig what the case needs (before it listens) and brings it to
  // where the refused step is refused; may be empty.
  std::function<void(EndpointRig&, std::vector<TestSocket>& held)> setup;
  std::function<void(EndpointRig&, std::vector<TestSocket>& held)> refused;
  int status = 0;  // of the refused step's answer; 0: the step checks itself
};

// The refused step: an upgrade of `path`, its answer expected to be `status`.
auto upgrading(std::string path, std::string headers = {}, std::string prefix = {},
               const char* from = "127.0.0.1") {
  // The strings are copied into the step, so it can run long after this call. `from` is copied as
  // a pointer only and must point to something that lasts, such as a literal. The step returns the
  // status and leaves the comparison to its caller.
  return [=](EndpointRig& r, std::vector<TestSocket>& held) {
    EndpointRig::Attempt a = r.upgrade(path, from, headers, prefix);
    held.push_back(std::move(a.socket));
    return a.status;
  };
}

std::vector<RefusalCase> refusalCases() {
  using Held = std::vector<TestSocket>;
  auto tokens = [](EndpointRig& r, Held&) { r.requireTokens(tokenFile); };
  auto holdOne = [](const char* path) {
    return [path](EndpointRig& r, Held& held) {
      EndpointRig::Attempt a = r.upgrade(path);
      EXPECT_EQ(a.status, 101) << path;
      held.push_back(std::move(a.socket));
    };
  };
  return {
      {BrowserRefusal::UpgradeWithoutKey, 1, false, {},
       [](EndpointRig& r, Held& held) {
         // Written out by hand because the rig's own upgrade requests are complete enough to be
         // answered 101; this one asks for a WebSocket without the Sec-WebSocket-Key header.
         held.push_back(r.open("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n"));
         EXPECT_EQ(r.answer(held.back())->status, 400);
       }},
      {BrowserRefusal::OriginNotAllowed, 1, false, {},
       [](EndpointRig& r, Held& held) {
         EXPECT_EQ(upgrading("/", "Origin: https://evil.example\r\n")(r, held), 403);
       }},
      {BrowserRefusal::TokenMissing, 1, false, tokens,
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading("/")(r, held), 401); }},
      {BrowserRefusal::TokenNotAccepted, 1, false, tokens,
       [](EndpointRig& r, Held& held) {
         EXPECT_EQ(upgrading(withToken("/", "tok-wrong"))(r, held), 401);
       }},
      {BrowserRefusal::TokenTriesExceeded, 1, false,
       [](EndpointRig& r, Held& held) {
         r.requireTokens(tokenFile);
         // Uses up the tries of one window. The last wrong token is still answered 401; the
         // refused step then brings the right token, so only the lockout can turn it away.
         for (unsigned i = 0; i < link::tokenTriesPerWindow; ++i)
           EXPECT_EQ(upgrading(withToken("/", "tok-wrong"))(r, held), 401);
       },
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading(withToken("/"))(r, held), 429); }},
      {BrowserRefusal::TokenRevoked, 2, false,
       [](EndpointRig& r, Held& held) {
         r.requireTokens(tokenFile);
         EXPECT_EQ(upgrading(withToken("/alice"))(r, held), 101);
       },
       [](EndpointRig& r, Held& held) {
         // The new list has to be in place before tokensReloaded() compares the open sessions with
         // it. This step sends no request: the refusal falls on a browser already let in, so it
         // shows as a closed connection and not as a status.
         r.requireTokens("tok-another\n");
         r.endpoint.tokensReloaded();
         EXPECT_TRUE(r.closedByGateway(held.back()));
       }},
      {BrowserRefusal::NotAGuestName, 2, false, {},
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading("/a/b")(r, held), 404); }},
      {BrowserRefusal::GuestsFull, 2, false,
       [&](EndpointRig& r, Held& held) {
         holdOne("/a")(r, held);
         holdOne("/b")(r, held);
       },
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading("/c")(r, held), 503); }},
      {BrowserRefusal::GuestInUse, 2, true, holdOne("/a"),
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading("/a")(r, held), 409); }},
      {BrowserRefusal::TooManyFromAddress, 2, true,
       [&](EndpointRig& r, Held& held) {
         // The rig has two guests, so /b is free and only the share of one connection can refuse
         // it.
         r.endpoint.maxPerClient = 1;
         holdOne("/a")(r, held);
       },
       [](EndpointRig& r, Held& held) { EXPECT_EQ(upgrading("/b")(r, held), 429); }},
      {BrowserRefusal::ProxyHeaderUntrusted, 1, false,
       [](EndpointRig& r, Held&) { r.endpoint.trustedProxies = TrustedProxies(prefixes({"127.0.0.2"})); },
       [](EndpointRig& r, Held& held) {
         EXPECT_EQ(upgrading("/", "", "PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\n")(r, held), 400);
       }},
      {BrowserRefusal::ProxyHeaderMalformed, 1, false,
       [](EndpointRig& r, Held&) { r.endpoint.trustedProxies = TrustedProxies(prefixes({"127.0.0.1"})); },
       [](EndpointRig& r, Held& held) {
         // The peer is trusted this time, so the header is judged by its form: TCP9 is no protocol
         // of the v1 header, and the destination and ports are missing.
         EXPECT_EQ(upgrading("/", "", "PROXY TCP9 192.0.2.9\r\n")(r, held), 400);
       }},
  };
}

TEST(BrowserRefusals, each_refusal_counts_its_own_reason_and_nothing_else) {
  std::set<BrowserRefusal> covered;
  for (const RefusalCase& c : refusalCases()) {
    SCOPED_TRACE(std::string(refusalName(c.reason)));
    GuestSettings settings;
    settings.sessions = c.sessions;
    EndpointRig r(c.guests, settings);
    std::vector<TestSocket> held;
    r.listen();
    // Runs on a listening rig because several setups already connect browsers.
    if (c.setup) c.setup(r, held);
    // A copy taken after the setup, which may cause refusals of its own. The lockout case has by
    // then counted a full window of TokenNotAccepted; measured from here, that reason must grow by
    // 0 and TokenTriesExceeded by 1.
    BrowserRefusals before = r.endpoint.door.refusals;
    c.refused(r, held);
    for (size_t i = 0; i < size_t(BrowserRefusal::Count); ++i) {
      BrowserRefusal other = BrowserRefusal(i);
      EXPECT_EQ(r.endpoint.door.refusals[other] - before[other], other == c.reason ? 1u : 0u)
          << refusalName(other);
    }
    covered.insert(c.reason);
  }
  // A reason added to the enum without a case in the table fails here, as long as Count stays its
  // last value.
  for (size_t i = 0; i < size_t(BrowserRefusal::Count); ++i)
    EXPECT_TRUE(covered.count(BrowserRefusal(i))) << "no case for " << refusalName(BrowserRefusal(i));
}

// --- Token tries -------------------------------------------------------------

TEST(TokenTries, ten_wrong_tokens_lock_that_client_out_even_with_the_right_one_and_no_other) {
  EndpointRig r;
  r.requireTokens(tokenFile);
  r.listen();
  for (unsigned i = 0; i < link::tokenTriesPerWindow; ++i)
    EXPECT_EQ(r.upgrade(withToken("/", "tok-guess-" + std::to_string(i))).status, 401) << i;
  // The right token, and then no token at all, get the same 429: during a lockout the token makes
  // no difference.
  EXPECT_EQ(r.upgrade(withToken("/")).status, 429);
  EXPECT_EQ(r.upgrade("/").status, 429);
  EXPECT_EQ(r.upgrade(withToken("/"), "127.0.0.2").status, 101);

  // One line for the ten refusals of this second, one for the lockout and
  // one for the refusals during it; no token in any.
  EXPECT_EQ(r.linesWith("access token not accepted"), 1u);
  EXPECT_EQ(r.linesWith("refusing browsers from 127.0.0.1 for 60 s: 10 access tokens not "
                        "accepted within 60 s"),
            1u);
  EXPECT_EQ(r.linesWith("refused browser from 127.0.0.1: too many access tokens not accepted, "
                        "refused for 60 s more"),
            1u);
  // The tokens used in this test all begin with "tok-", which the word "token" in the messages
  // does not contain, so one search covers both right and wrong ones.
  for (const std::string& l : r.log.lines) EXPECT_EQ(l.find("tok-"), std::string::npos) << l;

  // One second before the end of the 60 s. The "1 more" in the line expected below is the request
  // without a token above, whose own line was held back.
  r.clock.advance(link::tokenLockout - 1s);
  EXPECT_EQ(r.upgrade(withToken("/")).status, 429);
  EXPECT_EQ(r.log.lines.back(),
            "refused browser from 127.0.0.1: too many access tokens not accepted, refused for 1 s "
            "more (1 more since the last report)");
  // Exactly 60 s after the lockout began the client is let in again, so the end of the period is
  // not part of it.
  r.clock.advance(1s);
  EXPECT_EQ(r.upgrade(withToken("/")).status, 101);
  // A wrong token a second later is said again, with those held back.
  EXPECT_EQ(r.upgrade(withToken("/", "tok-guess")).status, 401);
  // Of the ten wrong tokens at the start one line was written and nine were held back; they are
  // added to this line although a lockout lies between. The 401 shows that those tries no longer
  // count towards a new lockout.
  EXPECT_EQ(r.log.lines.back(),
            "refused browser from 127.0.0.1: access token not accepted (9 more since the last "
            "report)");
}

// --- Behind a trusted proxy --------------------------------------------------

Bytes v2Tcp4(std::array<uint8_t, 4> source) {
  // The final two bytes, 0 and 12, give the length of what follows: 4 bytes of source address and
  // the 8 pushed below. They must change with it.
  Bytes h{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0, 12};
  h.insert(h.end(), source.begin(), source.end());
  for (uint8_t b : {127, 0, 0, 1, 0x9c, 0x40, 0, 80}) h.push_back(b);
  return h;
}

Bytes v2Tcp6Client() {
  // The length 36 is two 16-byte addresses and two 2-byte ports. Bytes 0 to 15 of `addrs` make the
  // source 2001:db8::7, byte 31 makes the destination ::1, and the ports stay zero.
  Bytes h{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x21, 0, 36};
  Bytes addrs(36, 0);
  addrs[0] = 0x20, addrs[1] = 0x01, addrs[2] = 0x0d, addrs[3] = 0xb8, addrs[15] = 7;
  addrs[31] = 1;
  h.insert(h.end(), addrs.begin(), addrs.end());
  return h;
}

Bytes v2Local() {
  return {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x20, 0x00, 0, 0};
}

// Copies by iterators because the v2 headers contain zero bytes, at which a C string would end.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TrustedProxies, the_client_is_whom_a_trusted_peer_names_and_no_one_else_can_name_it) {
  // The requests carry no token, so each case ends in a 401 whose log line names the client the
  // gateway settled on; that name is what is compared.
  struct Case {
    const char* name;
    const char* from;  // the connection's own address; 127.0.0.1 is the trusted proxy
    std::string prefix;
    std::string headers;
    const char* client;  // as the refusal's line names it
  } cases[] = {
      {"v1 TCP4", "127.0.0.1", "PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\n", "", "192.0.2.9"},
      {"v1 TCP6", "127.0.0.1", "PROXY TCP6 2001:db8::7 ::1 40000 80\r\n", "", "2001:db8::7"},
      {"v1 UNKNOWN: the proxy", "127.0.0.1", "PROXY UNKNOWN\r\n", "", "127.0.0.1"},
      {"v2 TCP4", "127.0.0.1", text(v2Tcp4({192, 0, 2, 9})), "", "192.0.2.9"},
      {"v2 TCP6", "127.0.0.1", text(v2Tcp6Client()), "", "2001:db8::7"},
      {"v2 LOCAL: the proxy", "127.0.0.1", text(v2Local()), "", "127.0.0.1"},
      {"X-Forwarded-For", "127.0.0.1", "", "X-Forwarded-For: 192.0.2.9\r\n", "192.0.2.9"},
      {"X-Forwarded-For of an untrusted peer", "127.0.0.2", "",
       "X-Forwarded-For: 192.0.2.9\r\n", "127.0.0.2"},
      {"X-Forwarded-For of the client behind a PROXY header", "127.0.0.1",
       "PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\n", "X-Forwarded-For: 198.51.100.1\r\n",
       "192.0.2.9"},
      {"no word at all", "127.0.0.2", "", "", "127.0.0.2"},
  };
  EndpointRig r;
  r.requireTokens(tokenFile);
  r.endpoint.trustedProxies = TrustedProxies(prefixes({"127.0.0.1/32"}));
  r.listen();
  for (const Case& c : cases) {
    r.clock.advance(1s);  // each refusal's line is said
    EXPECT_EQ(r.upgrade("/", c.from, c.headers, c.prefix).status, 401) << c.name;
    EXPECT_EQ(r.log.lines.back(), "refused browser from " + std::string(c.client) + ": no access token")
        << c.name;
  }

  // A PROXY header names the client for every request of its connection.
  TestSocket s = r.open("PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\n" + upgradeRequestFor("/"));
  // The header went out once, ahead of the first request. The second request is sent at the end of
  // the first round without one, and must still be logged under 192.0.2.9.
  for (int i = 0; i < 2; ++i) {
    r.clock.advance(1s);
    ASSERT_EQ(r.answer(s)->status, 401);
    EXPECT_EQ(r.log.lines.back(), "refused browser from 192.0.2.9: no access token");
    s.send(upgradeRequestFor("/"));
  }

  // An untrusted peer's PROXY header is refused, whatever it says.
  r.clock.advance(1s);
  EndpointRig::Attempt forged =
      r.upgrade(withToken("/"), "127.0.0.2", "", "PROXY TCP4 127.0.0.1 127.0.0.1 1 80\r\n");
  // Refused in spite of a right token, and the connection is closed, whereas the 401 above left it
  // open for another request.
  EXPECT_EQ(forged.status, 400);
  EXPECT_TRUE(r.closedByGateway(forged.socket));
  EXPECT_EQ(r.log.lines.back(),
            "refused connection from 127.0.0.2: a PROXY protocol header from a peer not in "
            "-trust-proxy");

  // The limits count the forwarded clients: one locked out, the next not.
  for (unsigned i = 0; i < link::tokenTriesPerWindow; ++i)
    r.upgrade(withToken("/", "tok-wrong"), "127.0.0.1", "X-Forwarded-For: 192.0.2.9\r\n");
  // Both clients arrive from 127.0.0.1. If tries were counted against the proxy's own address, the
  // second would be locked out with the first.
  EXPECT_EQ(r.upgrade(withToken("/"), "127.0.0.1", "X-Forwarded-For: 192.0.2.9\r\n").status, 429);
  EXPECT_EQ(r.upgrade(withToken("/"), "127.0.0.1", "X-Forwarded-For: 192.0.2.10\r\n").status, 101);
}

TEST(TrustedProxies, without_the_option_a_proxy_header_is_a_bad_request_as_it_always_was) {
  EndpointRig r;
  r.listen();
  TestSocket s = r.open("PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\n" + upgradeRequestFor("/"));
  auto answer = r.answer(s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "bad request\n");
  EXPECT_EQ(r.endpoint.door.refusals[BrowserRefusal::ProxyHeaderUntrusted], 0u);
  EXPECT_TRUE(r.log.lines.empty());
}

// --- Connections per client --------------------------------------------------

TEST(MaxPerIp, a_client_holds_at_most_its_share_and_a_reload_does_not_count_twice) {
  EndpointRig r(4, withSessions());
  r.endpoint.maxPerClient = 2;
  r.listen();
  EndpointRig::Attempt a = r.upgrade("/a"), b = r.upgrade("/b");
  ASSERT_EQ(a.status, 101);
  ASSERT_EQ(b.status, 101);
  EXPECT_EQ(r.upgrade("/c").status, 429);
  EXPECT_EQ(r.log.lines.back(),
            "refused browser from 127.0.0.1: 2 browser connections from it are open (-max-per-ip "
            "2)");
  EXPECT_EQ(r.upgrade("/c", "127.0.0.2").status, 101);
  // Guest a's own reload replaces its connection.
  EndpointRig::Attempt reload = r.upgrade("/a", "127.0.0.1", "Cookie: " + a.cookie + "\r\n");
  // Let in although the client already holds two: the connection being replaced does not count
  // against its own successor.
  EXPECT_EQ(reload.status, 101);
  EXPECT_TRUE(r.closedByGateway(a.socket));
  // A connection that ends makes room.
  reload.socket = TestSocket();
  // The share is freed only once the gateway has noticed the closed socket, so the loop runs until
  // just /b is counted. Trying /d earlier could still meet a 429.
  ASSERT_TRUE(runUntil(r.io, [&] { return r.endpoint.door.connections.open(clientKeyOf(
                                              boost::asio::ip::make_address("127.0.0.1"))) == 1; }));
  EXPECT_EQ(r.upgrade("/d").status, 101);
}

// --- Token revocation --------------------------------------------------------

TEST(TokenRevocation, a_reload_without_a_token_ends_the_sessions_it_let_in_and_only_those) {
  const std::string both = std::string(goodToken) + "\nbob tok-b0b5ec4e7\n";
  for (size_t guests : {1, 4}) {
    SCOPED_TRACE(guests);
    EndpointRig r(guests);
    r.requireTokens(both);
    r.listen();
    EndpointRig::Attempt alice = r.upgrade(withToken("/alice"));
    ASSERT_EQ(alice.status, 101);
    // A gateway of one guest calls it "default" whatever the path says; one of several names the
    // guest after the path.
    ASSERT_TRUE(r.guests.find(guests == 1 ? "default" : "alice"));
    // Bob's session, on a gateway of several guests: a guest of its own.
    EndpointRig::Attempt bob;
    if (guests > 1) {
      bob = r.upgrade(withToken("/bob", "tok-b0b5ec4e7"));
      ASSERT_EQ(bob.status, 101);
    }

    r.requireTokens("bob tok-b0b5ec4e7\n");  // the open token is revoked
    r.endpoint.tokensReloaded();
    EXPECT_TRUE(r.closedByGateway(alice.socket));
    EXPECT_EQ(r.endpoint.door.refusals[BrowserRefusal::TokenRevoked], 1u);
    if (guests == 1) {
      ASSERT_TRUE(r.guests.find("default"));
      // Alice's connect had been counted, so a zero shows that the guest was built anew and not
      // merely disconnected. With several guests hers is removed instead.
      EXPECT_EQ(r.guests.find("default")->traffic.browserConnects, 0u) << "the one guest starts afresh";
      EXPECT_EQ(r.log.lines.back(), "guest reset: the access token its browser came with was revoked");
    } else {
      EXPECT_FALSE(r.guests.find("alice"));
      EXPECT_EQ(r.log.lines.back(),
                "[alice] guest removed: the access token its browser came with was revoked");
      ASSERT_TRUE(r.guests.find("bob"));
      EXPECT_TRUE(r.guests.find("bob")->link()) << "bob's session goes on";
    }
    // A second reload finds nothing more to end; the token stays refused.
    r.endpoint.tokensReloaded();
    EXPECT_EQ(r.endpoint.door.refusals[BrowserRefusal::TokenRevoked], 1u);
    EXPECT_EQ(r.upgrade(withToken("/alice")).status, 401);
  }
}

}  // namespace
}  // namespace nb::test
