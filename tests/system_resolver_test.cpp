// The host's resolver on its thread pool. The host's own getaddrinfo is
// asked only names the machine answers by itself: the hosts file's
// "localhost", and names that cannot be put in a DNS query at all, so no
// test depends on a DNS server. The pool's fairness and bounds are tested
// with a host resolver whose slow names block until the test releases them.
#include "services/system_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "support/gated_host_lookup.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

namespace ip = boost::asio::ip;
using test::runUntil;

// A label longer than 63 bytes under the reserved .invalid domain: no query
// can carry it, so the answer never leaves the machine.
const std::string unresolvable = std::string(70, 'a') + ".invalid";

TEST(SystemResolver, localhost_found_with_each_address_once) {
  boost::asio::io_context io;
  SystemResolver resolver(io);
  auto queue = resolver.open();
  std::optional<LookupResult> result;
  ASSERT_NE(queue->lookup("localhost", [&](LookupResult r) { result = std::move(r); }),
            LookupQueue::refused);
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }));

  EXPECT_EQ(result->status, LookupResult::Status::Found);
  ASSERT_FALSE(result->addresses.empty());
  for (const auto& a : result->addresses) {
    EXPECT_TRUE(a == ip::make_address("127.0.0.1") || a == ip::make_address("::1")) << a;
    EXPECT_EQ(std::count(result->addresses.begin(), result->addresses.end(), a), 1) << a;
  }
}

TEST(SystemResolver, impossible_names_not_found) {
  boost::asio::io_context io;
  SystemResolver resolver(io);
  auto queue = resolver.open();
  struct Case {
    std::string name;
    bool mayFail;  // the host's resolver may call it a failure instead
  } cases[] = {
      {unresolvable, true},
      {"", false},
      // getaddrinfo would stop at the zero byte and find "localhost".
      {std::string("localhost\0.invalid", 18), false},
  };
  std::vector<std::optional<LookupResult>> results(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_NE(queue->lookup(cases[i].name, [&, i](LookupResult r) { results[i] = std::move(r); }),
              LookupQueue::refused);
  }
  ASSERT_TRUE(runUntil(io, [&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]->addresses.empty());
    if (cases[i].mayFail) {
      EXPECT_NE(results[i]->status, LookupResult::Status::Found);
    } else {
      EXPECT_EQ(results[i]->status, LookupResult::Status::NotFound);
    }
  }
}

TEST(SystemResolver, many_lookups_all_answered_on_the_loop_thread) {
  boost::asio::io_context io;
  SystemResolver resolver(io);
  auto queue = resolver.open();
  const auto loopThread = std::this_thread::get_id();
  int answered = 0;
  bool allOnLoop = true;
  for (int i = 0; i < 100; ++i) {
    ASSERT_NE(queue->lookup(i % 2 ? "localhost" : unresolvable + std::to_string(i),
                            [&](LookupResult) {
                              ++answered;
                              allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
                            }),
              LookupQueue::refused);
  }
  ASSERT_TRUE(runUntil(io, [&] { return answered == 100; }));
  EXPECT_TRUE(allOnLoop);
}

TEST(SystemResolver, full_queue_refuses_lookup) {
  boost::asio::io_context io;
  SystemResolver resolver(io, {.threads = 1, .maxThreads = 1, .queue = 0});
  auto queue = resolver.open();
  bool called = false;
  EXPECT_EQ(queue->lookup("localhost", [&](LookupResult) { called = true; }), LookupQueue::refused);
  io.poll();
  EXPECT_FALSE(called);
}

TEST(SystemResolver, destroyed_with_lookups_queued_and_running_while_its_queue_lives_on) {
  boost::asio::io_context io;
  int answered = 0;
  std::unique_ptr<LookupQueue> queue;
  {
    SystemResolver resolver(io, {.threads = 2, .maxThreads = 2, .queue = 64});
    queue = resolver.open();
    for (int i = 0; i < 64; ++i) {
      ASSERT_NE(queue->lookup(unresolvable + std::to_string(i), [&](LookupResult) { ++answered; }),
                LookupQueue::refused);
    }
  }
  // Results posted before the destructor stopped the pool may still run;
  // nothing else does, and the queue, outliving its resolver, refuses.
  io.restart();
  io.poll();
  EXPECT_LE(answered, 64);
  EXPECT_EQ(queue->lookup("localhost", [&](LookupResult) { ++answered; }), LookupQueue::refused);
  queue.reset();
  io.restart();
  io.poll();
}

// --- Fair shares, with a gated host resolver ------------------------------

struct GatedPool {
  explicit GatedPool(ResolverLimits limits) : resolver(io, limits, std::ref(gate)) {}
  // Before the resolver joins its threads, none may still be blocked.
  ~GatedPool() { gate.open(); }

  // Asks for `name` on `q`; its answers are counted in `answers`.
  LookupQueue::Ticket ask(LookupQueue& q, const std::string& name) {
    return q.lookup(name, [this, name](LookupResult r) {
      ++answers[name];
      if (r.status == LookupResult::Status::Found) ++found;
    });
  }
  bool settle(const std::function<bool()>& done) {
    return runUntil(io, done, std::chrono::seconds(10));
  }

  test::GatedHostLookup gate;
  boost::asio::io_context io;
  SystemResolver resolver;
  std::map<std::string, int> answers;
  int found = 0;
};

std::string slow(int i, const std::string& tag) { return "slow." + std::to_string(i) + "." + tag; }
std::string fast(int i, const std::string& tag) { return "fast." + std::to_string(i) + "." + tag; }

TEST(SystemResolverShares,
     guests_flooding_slow_names_hold_their_share_of_threads_and_never_delay_another) {
  struct Case {
    const char* what;
    ResolverLimits limits;
    int floodingGuests;
    int slowEach;
    size_t blockedAtMost;  // threads the flooders end up holding
    size_t threadsAtLeast;
    bool another;  // whether another guest asks meanwhile
  } cases[] = {
      {"one guest floods a pool of four threads", {4, 4, 1024, 2}, 1, 100, 2, 4, true},
      {"seven guests flood; the pool grows for the rest", {4, 16, 1024, 2}, 7, 20, 14, 15, true},
      {"a guest alone may hold every thread", {4, 16, 1024, SIZE_MAX}, 1, 100, 16, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GatedPool p(c.limits);
    std::vector<std::unique_ptr<LookupQueue>> flooders;
    for (int g = 0; g < c.floodingGuests; ++g) {
      flooders.push_back(p.resolver.open());
      for (int i = 0; i < c.slowEach; ++i)
        ASSERT_NE(p.ask(*flooders.back(), slow(i, "f" + std::to_string(g))), LookupQueue::refused);
    }
    ASSERT_TRUE(p.gate.waitBlocked(c.blockedAtMost)) << p.gate.blocked();

    if (c.another) {
      auto other = p.resolver.open();
      for (int i = 0; i < 10; ++i) ASSERT_NE(p.ask(*other, fast(i, "other")), LookupQueue::refused);
      ASSERT_TRUE(p.settle([&] { return p.found == 10; }));
    }
    EXPECT_EQ(p.gate.peak(), c.blockedAtMost);
    for (int g = 0; g < c.floodingGuests; ++g)
      EXPECT_LE(p.gate.peakFor("f" + std::to_string(g)), c.limits.threadsPerGuest);
    EXPECT_GE(p.resolver.threads(), c.threadsAtLeast);
    EXPECT_LE(p.resolver.threads(), c.limits.maxThreads);
    EXPECT_EQ(p.resolver.queued(), size_t(c.floodingGuests * c.slowEach) - c.blockedAtMost);
  }
}

TEST(SystemResolverShares, abandoned_lookups_leave_the_queue_and_give_its_room_back) {
  GatedPool p({.threads = 1, .maxThreads = 1, .queue = 3});
  auto q = p.resolver.open();
  p.ask(*q, slow(0, "a"));
  ASSERT_TRUE(p.gate.waitBlocked(1));
  std::vector<LookupQueue::Ticket> queued;
  for (int i = 1; i <= 3; ++i) queued.push_back(p.ask(*q, slow(i, "a")));
  EXPECT_EQ(p.ask(*q, slow(4, "a")), LookupQueue::refused);

  for (auto t : queued) q->abandon(t);
  EXPECT_EQ(p.resolver.queued(), 0u);
  EXPECT_NE(p.ask(*q, fast(5, "a")), LookupQueue::refused);

  // The abandoned ones never ran, and nobody is told of them.
  p.gate.releaseAll();
  ASSERT_TRUE(p.settle([&] { return p.found == 1; }));
  EXPECT_EQ(p.gate.calls(), 2u);
  EXPECT_EQ(p.answers, (std::map<std::string, int>{{slow(0, "a"), 1}, {fast(5, "a"), 1}}));
}

TEST(SystemResolverShares,
     abandoned_running_lookup_holds_its_guests_thread_until_the_host_gives_up) {
  GatedPool p({.threads = 2, .maxThreads = 2, .queue = 16, .threadsPerGuest = 1});
  auto a = p.resolver.open();
  auto b = p.resolver.open();
  auto ticket = p.ask(*a, slow(0, "a"));
  ASSERT_TRUE(p.gate.waitBlocked(1));
  a->abandon(ticket);
  // Its next lookup waits for the thread; another guest's does not.
  p.ask(*a, slow(1, "a"));
  p.ask(*b, fast(0, "b"));
  ASSERT_TRUE(p.settle([&] { return p.found == 1; }));
  EXPECT_EQ(p.resolver.queued(), 1u);
  EXPECT_EQ(p.gate.blockedFor("a"), 1u);

  // The host gives up on the first: its result goes nowhere, and the next
  // lookup takes the thread.
  p.gate.releaseAll();
  ASSERT_TRUE(p.gate.waitStarted(slow(1, "a")));
  EXPECT_EQ(p.resolver.queued(), 0u);
  p.gate.releaseAll();
  ASSERT_TRUE(p.settle([&] { return p.answers.count(slow(1, "a")) == 1; }));
  EXPECT_EQ(p.answers.count(slow(0, "a")), 0u);
}

TEST(SystemResolverShares, retries_of_a_slow_name_join_the_lookup_in_progress) {
  GatedPool p({.threads = 4, .maxThreads = 4, .queue = 16, .threadsPerGuest = 2});
  auto q = p.resolver.open();
  auto first = p.ask(*q, "slow.x.a");
  p.ask(*q, "slow.x.a");
  p.ask(*q, "SLOW.X.a");
  ASSERT_TRUE(p.gate.waitBlocked(1));
  q->abandon(first);
  // Abandoned by everyone while it runs, then asked for again.
  auto y = p.ask(*q, "slow.y.a");
  ASSERT_TRUE(p.gate.waitBlocked(2));
  q->abandon(y);
  p.ask(*q, "slow.y.a");

  p.gate.releaseAll();
  ASSERT_TRUE(p.settle([&] { return p.answers.size() == 3; }));
  EXPECT_EQ(p.gate.calls(), 2u);
  EXPECT_EQ(p.answers,
            (std::map<std::string, int>{{"slow.x.a", 1}, {"SLOW.X.a", 1}, {"slow.y.a", 1}}));
}

TEST(SystemResolverShares, askers_of_a_queue_that_the_first_answer_ends_hear_nothing_more) {
  GatedPool p({.threads = 1, .maxThreads = 1, .queue = 16});
  auto q = p.resolver.open();
  int heard = 0;
  for (int i = 0; i < 2; ++i)
    q->lookup("slow.x.a", [&](LookupResult) {
      ++heard;
      q.reset();  // as a guest ended by what it was told
    });
  ASSERT_TRUE(p.gate.waitBlocked(1));
  p.gate.releaseAll();
  ASSERT_TRUE(p.settle([&] { return heard > 0; }));
  p.io.restart();
  p.io.poll();
  EXPECT_EQ(heard, 1);
}

TEST(SystemResolverShares, queue_gone_while_its_lookup_runs_hears_nothing_and_frees_the_thread) {
  GatedPool p({.threads = 1, .maxThreads = 1, .queue = 16, .threadsPerGuest = 1});
  auto a = p.resolver.open();
  p.ask(*a, slow(0, "a"));
  ASSERT_TRUE(p.gate.waitBlocked(1));
  a.reset();
  auto b = p.resolver.open();
  p.ask(*b, fast(0, "b"));
  p.gate.releaseAll();
  ASSERT_TRUE(p.settle([&] { return p.found == 1; }));
  EXPECT_EQ(p.answers.count(slow(0, "a")), 0u);
}

}  // namespace
}  // namespace nb
