// The real gateway shared by 241 guests, one of which floods it with names
// that never resolve, in namespaces of the test's own: the host's resolver
// asks only the test's name server on the namespace's loopback, which
// never answers names beginning with "slow" (each such lookup holds a
// resolver thread for the host resolver's 40 s of time-outs and retries),
// and there is no route out.
//
// The attacker asks 50 fresh slow names a second for 30 s. Meanwhile and
// for 15 s after, each of the 240 other guests asks a fresh name about once
// a second, one at a time as a stub resolver does, and every one of those
// lookups must succeed. The figures are the other guests' success during
// and after the attack, and how long after the attack their lookups still
// failed. NETBRIDGE_DNS_PROBE_AFTER (seconds) watches longer after the
// attack, to measure a gateway that takes long to recover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/figures.hpp"
#include "support/guest_service_frames.hpp"
#include "support/memory_usage.hpp"
#include "support/name_server_netns.hpp"
#include "support/received_frames.hpp"
#include "support/slow_name_server.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int otherGuests = 240;
constexpr int attackPerSecond = 50;
constexpr auto attackTime = 30s;
constexpr auto defaultWatchAfter = 15s;
// A query the gateway has not answered by then is lost; the gateway itself
// answers every query within its 5 s lookup time limit.
constexpr auto lostAfter = 8s;

std::chrono::seconds watchAfter() {
  const char* s = std::getenv("NETBRIDGE_DNS_PROBE_AFTER");
  return s ? std::chrono::seconds(std::max(1, std::atoi(s))) : defaultWatchAfter;
}

enum class Outcome { Answered, Failed, Lost };

// One of the other guests: one query at a time, at most one a second.
struct Asker {
  TestSocket ws;
  uint16_t id = 0;
  bool waiting = false;
  Clock::time_point sentAt, nextAt;
};

struct Tally {
  int answered = 0, failed = 0, lost = 0;
  int total() const { return answered + failed + lost; }
  void add(Outcome o) {
    ++(o == Outcome::Answered ? answered : o == Outcome::Failed ? failed : lost);
  }
};

class DnsFloodNetns : public ::testing::Test {
 protected:
  static constexpr uint16_t bridgePort = 8765;

  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    if (std::string why = enterNameServerNamespace(); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<SlowNameServer>();
    ASSERT_TRUE(server->listening());
  }

  void launch() {
    proc = std::make_unique<BridgeProcess>();
    ASSERT_TRUE(proc->start(
        {"-port", std::to_string(bridgePort), "-guests", std::to_string(otherGuests + 1)}));
    ASSERT_TRUE(proc->waitForOutput("set Bridge URL in the web app to this address\n"));
  }

  TestSocket browser(const std::string& path) {
    BrowserAttempt a = openBrowser(bridgePort, path);
    EXPECT_EQ(a.status, 101) << path;
    return std::move(a.socket);
  }

  std::unique_ptr<SlowNameServer> server;
  std::unique_ptr<BridgeProcess> proc;
};

// The id and response code of a DNS response in a frame, with whether it
// carries an answer.
struct Response {
  uint16_t id;
  uint8_t rcode;
  bool hasAnswer;
};
std::optional<Response> dnsResponseIn(ByteSpan frame) {
  auto u = readUdpFrame(frame);
  if (!u || u->srcPort != dnsPort || u->data.size() < dnsHeaderLen) return std::nullopt;
  return Response{be16(&u->data[0]), uint8_t(u->data[3] & 0x0f), be16(&u->data[6]) > 0};
}

TEST_F(DnsFloodNetns,
       a_guest_asking_names_that_never_resolve_leaves_every_other_guests_lookups_working) {
  launch();
  TestSocket attacker = browser("/attacker");
  std::vector<Asker> askers(otherGuests);
  for (int i = 0; i < otherGuests; ++i) askers[size_t(i)].ws = browser("/g" + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  const std::string pid = std::to_string(proc->pid());
  const size_t rssBefore = statusBytes(pid, "VmRSS:");

  const auto after = watchAfter();
  const Clock::time_point start = Clock::now();
  const Clock::time_point attackEnd = start + attackTime;
  const Clock::time_point askEnd = attackEnd + after;
  for (int i = 0; i < otherGuests; ++i)
    askers[size_t(i)].nextAt = start + std::chrono::milliseconds(1000 * i / otherGuests);

  Tally during, afterwards;
  // The last second after the attack in which a lookup of another guest
  // was asked that did not succeed; -1: none.
  long lastBadSecond = -1;
  auto record = [&](const Asker& a, Outcome o) {
    if (a.sentAt < attackEnd) return during.add(o);
    afterwards.add(o);
    if (o != Outcome::Answered)
      lastBadSecond = std::max<long>(
          lastBadSecond,
          std::chrono::duration_cast<std::chrono::seconds>(a.sentAt - attackEnd).count());
  };

  int attackSent = 0;
  std::vector<pollfd> fds;
  for (auto& a : askers) fds.push_back({a.ws.fd(), POLLIN, 0});
  fds.push_back({attacker.fd(), POLLIN, 0});
  // One pass per wake-up: something arrived, or 2 ms passed. Bounded by
  // the time the whole probe may take.
  const auto giveUp = askEnd + lostAfter + 5s;
  for (long pass = 0; pass < 10'000'000 && Clock::now() < giveUp; ++pass) {
    ::poll(fds.data(), fds.size(), 2);
    const Clock::time_point now = Clock::now();

    // The attacker's fresh slow names, paced; its answers are read and
    // thrown away.
    while (now < attackEnd && attackSent < attackPerSecond * (now - start) / 1s + 1) {
      std::string name = "slow-" + std::to_string(attackSent) + ".test";
      ASSERT_TRUE(attacker.send(
          clientFrame(ws::opBinary, guestDNS(dnsQuery({.name = name, .id = uint16_t(attackSent)}),
                                             gatewayIP, uint16_t(20000 + attackSent % 20000)))));
      ++attackSent;
    }
    if (fds.back().revents)
      while (readFrame(attacker, 0ms)) {
      }

    bool anyWaiting = false;
    for (int i = 0; i < otherGuests; ++i) {
      Asker& a = askers[size_t(i)];
      if (fds[size_t(i)].revents) {
        while (auto f = readFrame(a.ws, 0ms)) {
          auto r = dnsResponseIn(f->payload);
          if (!r || !a.waiting || r->id != a.id) continue;
          a.waiting = false;
          record(a, r->rcode == dnsNoError && r->hasAnswer ? Outcome::Answered : Outcome::Failed);
        }
      }
      if (a.waiting && now - a.sentAt > lostAfter) {
        a.waiting = false;
        record(a, Outcome::Lost);
      }
      if (!a.waiting && now >= a.nextAt && now < askEnd) {
        ++a.id;
        std::string name = "ok-g" + std::to_string(i) + "-" + std::to_string(a.id) + ".test";
        ASSERT_TRUE(
            a.ws.send(clientFrame(ws::opBinary, guestDNS(dnsQuery({.name = name, .id = a.id})))));
        a.waiting = true;
        a.sentAt = now;
        a.nextAt = std::max(now, a.nextAt + 1s);
      }
      anyWaiting = anyWaiting || a.waiting;
    }
    proc->drainOutput();
    if (now >= askEnd && !anyWaiting) break;
  }

  figure("dns_probe_attack_queries", attackSent);
  figure("dns_probe_other_lookups_during", during.total());
  figure("dns_probe_other_success_during", 100.0 * during.answered / std::max(1, during.total()),
         "%");
  figure("dns_probe_other_lookups_after", afterwards.total());
  figure("dns_probe_other_success_after",
         100.0 * afterwards.answered / std::max(1, afterwards.total()), "%");
  figure("dns_probe_broken_after_attack", double(lastBadSecond + 1), "s");
  figure("dns_probe_slow_queries_at_server", double(server->ignored()));
  figure("dns_probe_gateway_rss_before", double(rssBefore) / MiB, "MiB");
  figure("dns_probe_gateway_rss_peak", double(statusBytes(pid, "VmHWM:")) / MiB, "MiB");
  figure("dns_probe_gateway_rss_after", double(statusBytes(pid, "VmRSS:")) / MiB, "MiB");

  EXPECT_GT(attackSent, attackPerSecond * (attackTime / 1s) * 9 / 10);
  // Each other guest asked about once a second throughout.
  EXPECT_GT(during.total(), otherGuests * (attackTime / 1s) / 2);
  EXPECT_EQ(during.answered, during.total())
      << during.failed << " failed, " << during.lost << " lost";
  EXPECT_EQ(afterwards.answered, afterwards.total())
      << afterwards.failed << " failed, " << afterwards.lost << " lost";
}

}  // namespace
}  // namespace nb::test
