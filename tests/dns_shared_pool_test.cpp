// The guests of one shared gateway on the real resolver pool, sized and
// shared as the gateway does it, with a host resolver whose slow names
// never end until the test says so and time from a hand-driven clock: the
// probe of dns_flood_netns_test, in-process and step by step.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "guests/guests.hpp"
#include "services/dns_relay.hpp"
#include "services/system_resolver.hpp"
#include "support/counting_log.hpp"
#include "support/fake_host_network.hpp"
#include "support/fake_link.hpp"
#include "support/gated_host_lookup.hpp"
#include "support/guest_service_frames.hpp"
#include "support/manual_clock.hpp"
#include "support/received_frames.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using namespace test;

constexpr size_t guestCount = 241;

struct SharedGateway {
  SharedGateway() {
    for (size_t i = 0; i < guestCount; ++i) {
      Guests::Admission a = guests.admit("/g" + std::to_string(i));
      a.guest->attachLink(&links[i]);
      guest.push_back(a.guest);
    }
  }
  // Before the pool joins its threads, none may still be blocked.
  ~SharedGateway() { gate.open(); }

  void ask(size_t g, const std::string& name, uint16_t id) {
    guest[g]->handleEthernet(guestDNS(dnsQuery({.name = name, .id = id})));
  }
  // The rcode of guest g's response to `id`, with its first address, once
  // it comes; nothing if it does not within ten seconds.
  std::optional<std::pair<uint8_t, IPv4>> answerTo(size_t g, uint16_t id) {
    std::optional<std::pair<uint8_t, IPv4>> got;
    runUntil(
        io,
        [&] {
          while (!got && !links[g].frames.empty()) {
            auto u = readUdpFrame(links[g].take());
            if (!u || u->data.size() < dnsHeaderLen || be16(&u->data[0]) != id) continue;
            IPv4 first{};
            if (be16(&u->data[6]) > 0) std::copy_n(u->data.end() - 4, 4, first.begin());
            got = std::pair{uint8_t(u->data[3] & 0x0f), first};
          }
          return got.has_value();
        },
        std::chrono::seconds(10));
    return got;
  }
  // Moves time on, with the loop running what falls due.
  void advance(Duration d) {
    clock.advance(d);
    io.restart();
    io.poll();
  }

  GuestBudget budget = shareAmong(guestCount, 1 << 20, resolverQueue);
  GatedHostLookup gate;
  boost::asio::io_context io;
  ManualClock clock;
  FakeHostNetwork net{io};
  CountingLog log{{"[g0] limit reached"}};
  SystemResolver resolver{io, resolverLimitsFor(guestCount, budget.pendingLookups), std::ref(gate)};
  std::vector<FakeLink> links = std::vector<FakeLink>(guestCount);
  Guests guests{io, clock, net, resolver, log, guestCount, {budget, {}}};
  std::vector<Guest*> guest;
};

TEST(SharedResolver,
     a_guest_flooding_names_that_never_resolve_leaves_every_other_guests_lookups_answered) {
  SharedGateway gw;
  ASSERT_EQ(gw.budget.pendingLookups, 1u);
  constexpr int attackSeconds = 30, afterSeconds = 15, attackPerSecond = 50;
  const IPv4 expected{192, 0, 2, 7};
  int slowAsked = 0;
  for (int second = 0; second < attackSeconds + afterSeconds; ++second) {
    SCOPED_TRACE("second " + std::to_string(second));
    // Guest 0 asks a fresh slow name every 20 ms, or time just passes.
    for (int k = 0; k < attackPerSecond; ++k) {
      if (second < attackSeconds) gw.ask(0, "slow." + std::to_string(slowAsked++) + ".g0", 1);
      gw.advance(std::chrono::milliseconds(1000 / attackPerSecond));
    }
    // Every other guest asks a fresh name and is answered with its address.
    for (size_t g = 1; g < guestCount; ++g) {
      uint16_t id = uint16_t(second + 1);
      gw.ask(g, "name" + std::to_string(second) + ".g" + std::to_string(g), id);
      auto answer = gw.answerTo(g, id);
      ASSERT_TRUE(answer) << "guest " << g << " got no answer";
      ASSERT_EQ(answer->first, dnsNoError) << "guest " << g;
      ASSERT_EQ(answer->second, expected) << "guest " << g;
    }
  }

  // The flooder held its share of the threads and nothing more; every one
  // of its lookups was given up at its time limit and left the queue.
  EXPECT_EQ(gw.gate.peakFor("g0"), resolverThreadsPerGuest);
  EXPECT_EQ(gw.resolver.queued(), 0u);
  EXPECT_EQ(gw.guest[0]->dnsRelay().pendingLookups(), 0u);
  EXPECT_EQ(gw.guest[0]->dnsRelay().counters().failures[size_t(DnsFailure::TimedOut)],
            uint64_t(attackSeconds * 1s / dnsLookupTimeout));
  // Beyond its share it was refused at once, counted, and told in at most
  // one line a second.
  EXPECT_GT(gw.guest[0]->drops[Drop::DnsTooManyLookups], 0u);
  EXPECT_LE(gw.log.kept.size(), size_t(attackSeconds) + 1);
  for (size_t g = 1; g < guestCount; ++g) ASSERT_EQ(gw.guest[g]->drops.total(), 0u) << g;
}

}  // namespace
}  // namespace nb
