// Several guests on one gateway: each its own network, none able to starve
// another or the gateway.
#include "guests/guests.hpp"

#include <gtest/gtest.h>

#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "services/dns_relay.hpp"
#include "support/fake_host_network.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/received_frames.hpp"
#include "support/sanitizers.hpp"

#include <malloc.h>

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

constexpr IPv4 server{192, 0, 2, 7};

// The name is what follows the leading slash, up to a query. Percent escapes are not decoded but
// refused, and an empty name, as in "/?token=abc", means the default guest.
TEST(GuestNames, request_paths_that_name_a_guest) {
  struct Case {
    const char* target;
    std::optional<std::string> name;
  } cases[] = {
      {"/", "default"},
      {"/alice", "alice"},
      {"/alice?token=abc", "alice"},
      {"/?token=abc", "default"},
      {"/A-z_0.9", "A-z_0.9"},
      {"/a/b", std::nullopt},
      {"/a%20b", std::nullopt},
      {"/ä", std::nullopt},
      {"", std::nullopt},
      {"alice", std::nullopt},
      {"http://host/alice", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(guestNameForTarget(c.target), c.name) << c.target;
  // 64 characters are the longest name accepted; one more is refused, not cut, so two long names
  // can't end up as the same guest.
  EXPECT_EQ(guestNameForTarget("/" + std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(guestNameForTarget("/" + std::string(65, 'x')), std::nullopt);
}

class SeveralGuests : public ::testing::Test, public GatewayRig<FakeHostNetwork> {
 protected:
  // A guest admitted on `path` with a link of its own.
  Guest& join(const char* path, FakeLink& link) {
    // Admission alone gives the guest no browser: it counts as connected only once a link is
    // attached. The guest is handed the address of the caller's link, which the caller goes on
    // owning.
    Guests::Admission a = guests.admit(path);
    EXPECT_EQ(a.refusal, Guests::Refusal::None) << path;
    a.guest->attachLink(&link);
    return *a.guest;
  }

  // 20,000 descriptors, as on the machine where one guest once took them all.
  Guests guests{io, clock, net, resolver, log, 4, {shareAmong(4, 20000, 256)}};
  FakeLink linkA, linkB;
};

// Naming a guest that exists returns the same object and takes no further slot, so alice, default,
// bob and carol fill all four although alice is admitted twice.
TEST_F(SeveralGuests, paths_pick_guests_and_a_full_gateway_refuses_new_names) {
  Guest& a = join("/alice", linkA);
  EXPECT_EQ(guests.admit("/alice?token=x").guest, &a);
  Guest& d = *guests.admit("/").guest;
  EXPECT_EQ(&d, guests.find("default"));
  EXPECT_NE(&d, &a);
  guests.admit("/bob");
  guests.admit("/carol");
  EXPECT_EQ(guests.size(), 4u);

  EXPECT_EQ(guests.admit("/dave").refusal, Guests::Refusal::Full);
  EXPECT_EQ(guests.admit("/erin").refusal, Guests::Refusal::Full);
  EXPECT_EQ(guests.admit("/a/b?token=secret").refusal, Guests::Refusal::NoSuchPath);
  // Erin's refusal follows dave's at once and is only counted, not logged. The refused path is
  // still logged, as another kind of refusal, and without its query, which may hold a secret.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "refused guest dave: all 4 guests are in use",
                           "refused browser on path /a/b: not a guest name",
                       }));
  clock.advance(1s);
  // A second later refusals for a full gateway are reported again, and the one held back, erin's,
  // is added to frank's line.
  guests.admit("/frank");
  EXPECT_EQ(log.lines.back(), "refused guest frank: all 4 guests are in use (1 more since the last report)");
}

TEST_F(SeveralGuests, clashing_flows_of_two_guests_kept_apart) {
  Guest& a = join("/alice", linkA);
  Guest& b = join("/bob", linkB);
  // Both guests are 10.0.0.1 and open the same connection.
  a.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  b.handleEthernet(guestTCP(leaseIP, 999, server, 80, 500, 0, SYN));
  ASSERT_EQ(net.connections.size(), 2u);
  EXPECT_EQ(a.tcpFlows().size(), 1u);
  EXPECT_EQ(b.tcpFlows().size(), 1u);
  // The SYN-ACKs are there before either host connection is accepted below. A SYN takes up one
  // sequence number, so 100 is acknowledged as 101 and 500 as 501.
  auto synAckA = readTcpFrame(linkA.take());
  auto synAckB = readTcpFrame(linkB.take());
  ASSERT_TRUE(synAckA && synAckB);
  EXPECT_EQ(synAckA->ack, 101u);
  EXPECT_EQ(synAckB->ack, 501u);
  // Each guest has its own sequence of initial numbers.
  EXPECT_EQ(synAckA->seq, synAckB->seq);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"[alice] TCP 10.0.0.1:999 -> 192.0.2.7:80",
                                                 "[bob] TCP 10.0.0.1:999 -> 192.0.2.7:80"}));

  // Host data of bob's connection reaches bob only.
  net.connections[0]->accept();
  // Connections are listed in the order they were dialled: index 0 is alice's and index 1 bob's.
  // Both handshakes must be finished before host data can tell whether the flows are kept apart.
  net.connections[1]->accept();
  a.handleEthernet(guestTCP(leaseIP, 999, server, 80, 101, synAckA->seq + 1, ACK));
  b.handleEthernet(guestTCP(leaseIP, 999, server, 80, 501, synAckB->seq + 1, ACK));
  settle();
  net.connections[1]->deliver(bytesOf("for bob"));
  // Alice's SYN-ACK was taken from her link above, so a frame found here would be one that strayed
  // from bob's connection.
  EXPECT_TRUE(linkA.frames.empty());
  Bytes frame = linkB.take();  // the segment's data lies in it
  auto data = readTcpFrame(frame);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->data.begin(), data->data.end()), bytesOf("for bob"));

  // The same UDP flow in each guest: two host sockets.
  a.handleEthernet(guestUDP(leaseIP, 5000, server, 7, bytesOf("a")));
  b.handleEthernet(guestUDP(leaseIP, 5000, server, 7, bytesOf("b")));
  ASSERT_EQ(net.sockets.size(), 2u);
  EXPECT_EQ(net.sockets[0]->sent, std::vector<Bytes>{bytesOf("a")});
  EXPECT_EQ(net.sockets[1]->sent, std::vector<Bytes>{bytesOf("b")});
}

TEST_F(SeveralGuests, guest_without_a_browser_for_120s_is_removed_with_its_flows) {
  Guest& a = join("/alice", linkA);
  join("/bob", linkB);
  a.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  a.handleEthernet(guestUDP(leaseIP, 5000, server, 7, bytesOf("a")));
  // Detaching the link starts the 120 s. At 119 s the guest must still be there; the next step
  // goes to 129 s, so that the removal need not fall on the exact second.
  a.attachLink(nullptr);  // alice's browser goes away; bob's stays
  clock.advance(119s);
  EXPECT_TRUE(guests.find("alice"));
  clock.advance(10s);
  EXPECT_FALSE(guests.find("alice"));
  EXPECT_TRUE(guests.find("bob"));
  EXPECT_EQ(log.lines.back(), "[alice] guest removed: its browser has been gone for 120 s");
  EXPECT_TRUE(net.connections[0]->closed);
  EXPECT_TRUE(net.sockets[0]->closed);

  // A reload within the time keeps the guest and its flows.
  Guest& b = *guests.find("bob");
  net.autoAccept = true;
  b.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  settle();
  b.attachLink(nullptr);
  clock.advance(100s);
  // The same address shows that bob was kept, not removed and made anew. Attaching a link ends the
  // wait: the 300 s that follow would otherwise be far more than enough to remove him.
  EXPECT_EQ(&join("/bob", linkB), &b);
  EXPECT_EQ(b.tcpFlows().size(), 1u);
  clock.advance(300s);
  EXPECT_EQ(guests.find("bob"), &b);
}

// Alice uses up what her budget allows of sockets, connections and lookups, then bob tries each
// service once. The limits must hold per guest, and reaching one must not keep alice from opening
// her next connection.
TEST_F(SeveralGuests, one_guests_floods_leave_the_others_and_its_own_next_connection_working) {
  Guest& a = join("/alice", linkA);
  Guest& b = join("/bob", linkB);
  net.autoAccept = true;

  // Alice floods: 20,000 UDP flows, 20,000 SYNs, 2,000 lookups that never end.
  for (int i = 0; i < 20000; ++i)
    a.handleEthernet(guestUDP(leaseIP, uint16_t(1024 + i), server, 9, {}));
  EXPECT_LE(a.udpFlows().size(), a.budget.udpSockets());
  // Right after its UDP flood, alice's own new connection is taken.
  a.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  // The flood's flows start at port 1024 and go to other server ports, so this key can only be the
  // flow of the SYN just sent.
  EXPECT_TRUE(a.tcpFlows().find(FlowKey{leaseIP, 999, server, 80}));
  // Source ports run from 1024 to 21023 and so fit in 16 bits without wrapping: every SYN asks for
  // a flow of its own.
  for (int i = 0; i < 20000; ++i)
    a.handleEthernet(guestTCP(leaseIP, uint16_t(1024 + i), server, 81, 1, 0, SYN));
  for (int i = 0; i < 2000; ++i)
    a.handleEthernet(guestDNS(dnsQuery({.name = "slow" + std::to_string(i) + ".test"}), gatewayIP,
                              uint16_t(20000 + i)));
  settle();
  EXPECT_LE(a.hostSockets(), a.budget.hostSockets);
  EXPECT_LE(a.dnsRelay().pendingLookups(), a.budget.pendingLookups);
  linkA.frames.clear();

  // Bob: DHCP, DNS, TCP and UDP all answered at once.
  Bytes discover = dhcpMessage();
  // Option 53 with value 1 makes the message a DHCPDISCOVER, and 255 ends the options. Bob's link
  // is emptied after each answer, so that no check passes on the frame of an earlier one.
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  b.handleEthernet(guestDHCP(discover));
  EXPECT_FALSE(linkB.frames.empty()) << "no DHCP offer";
  linkB.frames.clear();
  b.handleEthernet(guestDNS(dnsQuery({.name = "web.test"})));
  EXPECT_TRUE(resolver.answer("web.test", FakeResolver::found({"192.0.2.7"})));
  EXPECT_FALSE(linkB.frames.empty()) << "no DNS answer";
  linkB.frames.clear();
  // Alice's flood has left connections and sockets of its own in the fake network, so bob's are
  // counted from here, not from zero.
  size_t dials = net.connections.size();
  b.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  auto synAck = readTcpFrame(linkB.take());
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->flags, SYN | ACK);
  EXPECT_EQ(net.connections.size(), dials + 1);
  size_t sockets = net.sockets.size();
  b.handleEthernet(guestUDP(leaseIP, 5000, server, 7, bytesOf("b")));
  EXPECT_EQ(net.sockets.size(), sockets + 1);
  EXPECT_EQ(b.drops.total(), 0u);
}

// A gateway of several guests without tokens: each guest its first
// browser's own.
class GuestSessions : public SeveralGuests {
 protected:
  // The inherited `guests` runs without sessions, so tests of this class must go through `owned`.
  // It is optional because its settings have to be filled in before it can be built; both gateways
  // share the clock, the network and the log.
  GuestSessions() {
    GuestSettings settings{shareAmong(4, 20000, 256)};
    settings.sessions = true;
    owned.emplace(io, clock, net, resolver, log, 4, settings);
  }
  // The cookie a browser sends back for the secret the admission gave it.
  static std::string cookieFrom(const Guests::Admission& a) {
    // Turns "Set-Cookie: name=secret; Path=/..." into "name=secret". Call it only for an admission
    // that gave a cookie: an owner who comes back gets an empty string, and substr throws when it
    // starts past the end.
    const std::string prefix = "Set-Cookie: ";
    EXPECT_EQ(a.sessionCookie.rfind(prefix, 0), 0u) << a.sessionCookie;
    std::string c = a.sessionCookie.substr(prefix.size());
    return c.substr(0, c.find(';'));
  }
  // The cookies are views, so the strings behind them must live until the call returns. Each
  // element is the value of one Cookie header; none at all makes the caller a stranger.
  Guests::Admission ask(const char* path, std::vector<std::string_view> cookies = {}) {
    return owned->admit(Guests::Request{path, std::move(cookies)});
  }
  std::optional<Guests> owned;
};

// Alice's link stays attached throughout, so the name is live in each case and only the cookie
// decides. Name and secret must both match, wherever they stand among other cookies, and a stale
// cookie of the same name must not hide the good one.
TEST_F(GuestSessions, a_second_browser_on_a_live_name_is_refused_and_the_owners_cookie_gets_it_back) {
  Guests::Admission first = ask("/alice");
  ASSERT_EQ(first.refusal, Guests::Refusal::None);
  first.guest->attachLink(&linkA);
  const std::string cookie = cookieFrom(first);
  EXPECT_EQ(cookie.rfind("netbridge-guest-alice=", 0), 0u);
  EXPECT_EQ(cookie.size(), std::string("netbridge-guest-alice=").size() + 64) << "32 bytes in hex";
  EXPECT_NE(first.sessionCookie.find("; Path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos);

  Guests::Admission bob = ask("/bob");
  const std::string bobsCookie = cookieFrom(bob);
  const std::string bobsSecret = bobsCookie.substr(bobsCookie.find('=') + 1);
  const std::string secret = cookie.substr(cookie.find('=') + 1);
  EXPECT_NE(secret, bobsSecret);

  struct Case {
    const char* name;
    std::vector<std::string> cookies;
    bool admitted;
  } cases[] = {
      {"no cookie", {}, false},
      {"a wrong secret", {"netbridge-guest-alice=" + std::string(64, '0')}, false},
      {"the secret cut short", {cookie.substr(0, cookie.size() - 1)}, false},
      {"bob's secret under alice's name", {"netbridge-guest-alice=" + bobsSecret}, false},
      {"alice's secret under bob's name", {"netbridge-guest-bob=" + secret}, false},
      {"the owner's cookie", {cookie}, true},
      {"among others", {"theme=dark; " + cookie + "; netbridge-guest-bob=" + bobsSecret}, true},
      {"in a second Cookie header", {"theme=dark", cookie}, true},
      {"beside a stale one", {"netbridge-guest-alice=stale; " + cookie}, true},
  };
  for (const Case& c : cases) {
    // The views made here point into the strings of `cases`, which outlive the call.
    Guests::Admission a =
        owned->admit(Guests::Request{"/alice", {c.cookies.begin(), c.cookies.end()}});
    EXPECT_EQ(a.refusal, c.admitted ? Guests::Refusal::None : Guests::Refusal::InUse) << c.name;
    if (c.admitted) {
      EXPECT_EQ(a.guest, first.guest) << c.name;
      EXPECT_EQ(a.sessionCookie, "") << c.name << ": the owner keeps the secret it has";
    }
  }
  // Refusals are the caller's to say, with the client's address.
  EXPECT_TRUE(log.lines.empty());
}

// With sessions a guest is kept for 30 s, not 120. During that time the name is refused to
// strangers but open to the owner's cookie; afterwards neither flows nor secret pass on to whoever
// takes the name.
TEST_F(GuestSessions, a_departed_owner_keeps_the_name_for_its_grace_then_it_is_anyones_afresh) {
  Guests::Admission first = ask("/alice");
  Guest& alice = *first.guest;
  alice.attachLink(&linkA);
  const std::string cookie = cookieFrom(first);
  net.autoAccept = true;
  alice.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN));
  settle();
  alice.attachLink(nullptr);  // the page reloads

  clock.advance(ownerGrace - 1s);
  EXPECT_EQ(ask("/alice").refusal, Guests::Refusal::InUse);
  Guests::Admission back = ask("/alice", {cookie});
  ASSERT_EQ(back.guest, &alice);
  EXPECT_EQ(alice.tcpFlows().size(), 1u) << "the reload keeps the flow";
  // Coming back starts the grace anew. The two waits of 29 s add up to 58 s, more than one grace,
  // yet the guest must still be there after the second.
  alice.attachLink(&linkA);
  alice.attachLink(nullptr);  // and leaves for good

  clock.advance(ownerGrace - 1s);
  EXPECT_TRUE(owned->find("alice"));
  // One sweep interval carries the clock past the last second of the grace. The guest is gone
  // after that, so `alice` must not be used below this line.
  clock.advance(sessionSweep);
  EXPECT_FALSE(owned->find("alice"));
  EXPECT_EQ(log.lines.back(), "[alice] guest removed: its browser has been gone for 30 s");
  EXPECT_TRUE(net.connections[0]->closed);
  Guests::Admission stranger = ask("/alice");
  ASSERT_EQ(stranger.refusal, Guests::Refusal::None);
  EXPECT_NE(cookieFrom(stranger), cookie);
  EXPECT_EQ(stranger.guest->tcpFlows().size(), 0u);
}

TEST_F(GuestSessions, connections_that_upgrade_and_close_hold_no_slot) {
  // Every slot taken by a browser that left without a frame.
  for (const char* path : {"/g1", "/g2", "/g3", "/g4"}) {
    Guests::Admission a = ask(path);
    ASSERT_EQ(a.refusal, Guests::Refusal::None) << path;
    a.guest->attachLink(&linkA);
    a.guest->attachLink(nullptr);
  }
  // Anyone may have such a name at once; the sweep frees the rest.
  Guests::Admission again = ask("/g1");
  // Admitted without a cookie, because the first browser on g1 never sent a frame. The link
  // attached next is what keeps g1 through the sweep.
  ASSERT_EQ(again.refusal, Guests::Refusal::None);
  again.guest->attachLink(&linkA);
  // Until the sweep has run, unused guests still fill their slots for any new name.
  EXPECT_EQ(ask("/next").refusal, Guests::Refusal::Full);
  clock.advance(sessionSweep);
  EXPECT_EQ(owned->size(), 1u);
  EXPECT_EQ(log.lines.back(), "[g4] guest removed: its browser left before using it");
  EXPECT_EQ(ask("/next").refusal, Guests::Refusal::None);
  // One that took a frame is kept for its owner.
  Guests::Admission used = ask("/used");
  used.guest->attachLink(&linkB);
  // A single ARP request is enough to count as use. One sweep after its browser has left, the
  // guest is still within the owner's grace and stays.
  used.guest->handleEthernet(guestARP({.target = gatewayIP}));
  used.guest->attachLink(nullptr);
  clock.advance(sessionSweep);
  EXPECT_TRUE(owned->find("used"));
}

TEST_F(SeveralGuests, an_idle_guest_costs_little_memory) {
  if (addressSanitizer) GTEST_SKIP() << "the sanitizers' allocator keeps its own books";
  auto heapInUse = [] { return ::mallinfo2().uordblks; };
  constexpr int count = 200;
  Guests many{io, clock, net, resolver, log, count, {shareAmong(count, 1 << 20, 256)}};
  // Measured after the gateway itself is built, so that only what the guests add is counted. All
  // 200 names differ, or fewer guests would be made and the average would come out too low.
  size_t before = heapInUse();
  for (int i = 0; i < count; ++i) many.admit("/g" + std::to_string(i));
  size_t perGuest = (heapInUse() - before) / count;
  EXPECT_LE(perGuest, 64u * 1024) << perGuest << " bytes per idle guest";
  std::cout << "[ figures  ] idle guest: " << perGuest << " bytes\n";
}

}  // namespace
}  // namespace nb
