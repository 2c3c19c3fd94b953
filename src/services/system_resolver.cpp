// Theory of operation
//
// getaddrinfo blocks, for as long as the host's resolver takes with its own
// time-outs and retries, so it runs on threads of the pool's own, and so
// do the questions -dns-all sends to the host's name servers (res_nsend
// blocks the same way). Results go back to the loop with post(); the loop
// never waits for a lookup. Below, "lookup" stands for either kind: they
// share the queues, the turns, the shares of the threads and the joining.
//
// Fair shares. Each guest asks through a queue of its own (open()). A free
// thread serves the queues in turn: it takes the oldest lookup of the next
// queue that has one waiting and holds fewer than `threadsPerGuest`
// threads, and that queue goes to the back of the line. So one guest's
// backlog never waits in front of another guest's lookup, and one guest's
// slow names hold at most its share of the threads.
//
// Lookups nobody waits for. getaddrinfo cannot be called off once it runs.
// A lookup whose every asker has abandoned it (the relay told the guest it
// failed at its time limit, or the guest is gone) leaves the queue at once
// if it has not started. If it has, it keeps its thread until the host's
// resolver gives up, still counted against its guest's threads, and its
// result is thrown away. A guest that asks again for a name still being
// looked up for it (in any letter case; for a question, with the same
// type, class and DNSSEC bits) joins that lookup instead of starting
// another, so a stub resolver's retries of one slow name hold one thread,
// not one each.
//
// Threads. `threads` start with the pool. When a lookup is queued that a
// thread could take at once and no thread is idle, another one starts, up
// to `maxThreads`; it stays until the pool ends. A guest held to its share
// of the threads starts none.
//
// Two sides, split by thread. The pool side (each queue's waiting names
// and the threads it holds, the turns, the thread counts) is under one
// mutex and shared with the threads. The loop side of each queue (who
// waits for which lookup, and their handlers) is touched only on the
// loop's thread, so a handler never runs, and is never destroyed, on a
// pool thread. A result reaches the loop side only while its queue exists.
//
// Shutdown: the destructor stops taking work, drops what is still queued,
// and joins the threads. A lookup in progress finishes first (getaddrinfo
// cannot be interrupted); its result is then discarded instead of posted,
// so nothing reaches a loop that may be going away. The pool side lives on
// until the last queue is gone; a queue of a stopped pool refuses every
// lookup.
#include "services/system_resolver.hpp"

#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "services/dns.hpp"
#include "services/dns_answer.hpp"

namespace nb {
namespace {

using JobId = uint64_t;

// One queue as the loop sees it: who waits for each of its lookups in the
// pool. Loop thread only.
class Askers {
 public:
  using Ticket = LookupQueue::Ticket;
  using Handler = LookupQueue::Handler;

  // The ticket for `done` joining the lookup of the name whose key is
  // `key` already in the pool, or nothing when there is none.
  std::optional<Ticket> join(const std::string& key, Handler& done) {
    auto it = byName_.find(key);
    if (it == byName_.end()) return std::nullopt;
    Ticket t = next_++;
    lookups_[it->second].askers.push_back({t, std::move(done)});
    jobOf_[t] = it->second;
    return t;
  }
  JobId nextJob() { return next_++; }
  Ticket add(JobId id, std::string key, Handler done) {
    Ticket t = next_++;
    byName_.emplace(key, id);
    lookups_.emplace(id, Lookup{std::move(key), {{t, std::move(done)}}});
    jobOf_[t] = id;
    return t;
  }

  // Forgets `ticket`; the job it was waiting for when nobody else waits
  // for it, or nothing.
  std::optional<JobId> leave(Ticket ticket) {
    auto j = jobOf_.find(ticket);
    if (j == jobOf_.end()) return std::nullopt;
    JobId id = j->second;
    jobOf_.erase(j);
    auto& askers = lookups_.at(id).askers;
    std::erase_if(askers, [&](const auto& a) { return a.first == ticket; });
    if (!askers.empty()) return std::nullopt;
    return id;
  }
  // The job left the pool without running: nobody can join it any more.
  void drop(JobId id) {
    auto it = lookups_.find(id);
    if (it == lookups_.end()) return;
    byName_.erase(it->second.key);
    lookups_.erase(it);
  }

  // Job `id`'s result, for the queue `to` while it exists: every ticket
  // still waiting for it is answered, in the order they asked.
  static void deliver(const std::weak_ptr<Askers>& to, JobId id, const LookupResult& result) {
    std::vector<std::pair<Ticket, Handler>> askers;
    if (auto queue = to.lock()) askers = queue->finished(id);
    // A handler may end the guest, and its queue with it: the rest are not
    // called then.
    for (auto& a : askers) {
      if (to.expired()) return;
      a.second(result);
    }
  }

 private:
  std::vector<std::pair<Ticket, Handler>> finished(JobId id) {
    auto it = lookups_.find(id);
    if (it == lookups_.end()) return {};
    auto askers = std::move(it->second.askers);
    byName_.erase(it->second.key);
    lookups_.erase(it);
    for (const auto& a : askers) jobOf_.erase(a.first);
    return askers;
  }

  struct Lookup {
    std::string key;  // the name in lower case
    // Empty while the lookup runs on for nobody.
    std::vector<std::pair<Ticket, Handler>> askers;
  };
  std::unordered_map<JobId, Lookup> lookups_;
  std::unordered_map<std::string, JobId> byName_;
  std::unordered_map<Ticket, JobId> jobOf_;
  // Tickets and jobs share the numbers; 0 is never given.
  uint64_t next_ = 1;
};

}  // namespace

// --- The pool side ------------------------------------------------------

struct SystemResolver::Pool {
  // An executor that counts as work of the loop for as long as it exists.
  using Work = decltype(boost::asio::prefer(std::declval<boost::asio::io_context&>().get_executor(),
                                            boost::asio::execution::outstanding_work.tracked));
  struct Job {
    JobId id;
    // A name whose addresses to look up, or a question for the servers.
    std::variant<std::string, DnsServerQuestion> asked;
    // A lookup in the pool is work of the loop: run() does not return
    // while a result is still to come.
    Work work;
  };
  // One queue as the threads see it.
  struct Waiting {
    std::deque<Job> jobs;
    size_t running = 0;   // threads in a lookup of this queue, wanted or not
    bool inTurn = false;  // in `turns`
    std::weak_ptr<Askers> deliverTo;
  };

  Pool(boost::asio::io_context& io, ResolverLimits limits, BlockingLookup lookup,
       BlockingQuestion question)
      : io(io), limits(limits), lookup(std::move(lookup)), question(std::move(question)) {}

  // Queues `asked` as `id`; false when there is no room.
  template <class Asked>
  bool submit(const std::shared_ptr<Waiting>& q, JobId id, const Asked& asked) {
    std::lock_guard lock(mu);
    if (stopping || queued >= limits.queue) return false;
    q->jobs.push_back(
        {id, asked,
         boost::asio::prefer(io.get_executor(), boost::asio::execution::outstanding_work.tracked)});
    ++queued;
    takeTurn(q);
    // Earlier lookups of the same queue are taken first.
    if (q->running + q->jobs.size() <= limits.threadsPerGuest) wakeOrGrow();
    return true;
  }

  // Takes job `id` out of the queue; false when it is no longer there (it
  // runs, or has run).
  bool cancel(Waiting& q, JobId id) {
    std::optional<Job> gone;  // goes after the lock
    std::lock_guard lock(mu);
    auto it = std::find_if(q.jobs.begin(), q.jobs.end(), [&](const Job& j) { return j.id == id; });
    if (it == q.jobs.end()) return false;
    gone = std::move(*it);
    q.jobs.erase(it);
    --queued;
    return true;
  }

  void close(Waiting& q) {
    std::deque<Job> gone;
    std::lock_guard lock(mu);
    queued -= q.jobs.size();
    gone.swap(q.jobs);
    open.erase(&q);
  }

  void work() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto next = take();
      if (!next) {
        ++idle;
        wake.wait(lock);
        --idle;
        if (woken > 0) --woken;
        continue;
      }
      auto& [q, job] = *next;
      lock.unlock();
      LookupResult result = run(job.asked);
      lock.lock();
      --q->running;
      takeTurn(q);
      // Posted under the lock, so the destructor, once it has set
      // `stopping`, knows no result will reach the loop any more.
      if (stopping) return;
      boost::asio::post(io, [to = q->deliverTo, id = job.id, result = std::move(result)] {
        Askers::deliver(to, id, result);
      });
    }
  }

  void stop() {
    std::vector<std::deque<Job>> gone;
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (Waiting* q : open) gone.push_back(std::move(q->jobs));
      queued = 0;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    // The dropped jobs go here, on the owner's thread.
  }

  LookupResult run(const std::variant<std::string, DnsServerQuestion>& asked) const {
    if (const auto* name = std::get_if<std::string>(&asked)) return lookup(*name);
    return question(std::get<DnsServerQuestion>(asked));
  }

  // Under `mu`, from here on.

  // The next lookup to run, in turn, and its queue.
  std::optional<std::pair<std::shared_ptr<Waiting>, Job>> take() {
    while (!turns.empty()) {
      std::shared_ptr<Waiting> q = std::move(turns.front());
      turns.pop_front();
      q->inTurn = false;
      // A queue at its share of the threads takes its turn again when one
      // of its lookups ends.
      if (q->jobs.empty() || q->running >= limits.threadsPerGuest) continue;
      Job job = std::move(q->jobs.front());
      q->jobs.pop_front();
      --queued;
      ++q->running;
      takeTurn(q);
      return std::pair{std::move(q), std::move(job)};
    }
    return std::nullopt;
  }

  void takeTurn(const std::shared_ptr<Waiting>& q) {
    if (q->inTurn || q->jobs.empty()) return;
    turns.push_back(q);
    q->inTurn = true;
  }

  void wakeOrGrow() {
    if (idle > woken) {
      ++woken;
      wake.notify_one();
      return;
    }
    if (threads.size() >= limits.maxThreads) return;
    try {
      threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The host has no thread to spare: the threads there are serve on.
    }
  }

  boost::asio::io_context& io;
  const ResolverLimits limits;
  const BlockingLookup lookup;
  const BlockingQuestion question;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Waiting>> turns;  // queues with lookups waiting, in turn
  std::set<Waiting*> open;                     // every queue not yet closed
  size_t queued = 0;                           // lookups waiting, of every queue
  size_t idle = 0;                             // threads waiting for work
  size_t woken = 0;                            // of those, woken for work and not yet up
  bool stopping = false;
  std::vector<std::thread> threads;
};

// --- The loop side ------------------------------------------------------

class SystemResolver::Queue final : public LookupQueue {
 public:
  explicit Queue(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)),
        waiting_(std::make_shared<Pool::Waiting>()),
        askers_(std::make_shared<Askers>()) {
    waiting_->deliverTo = askers_;
    std::lock_guard lock(pool_->mu);
    pool_->open.insert(waiting_.get());
  }
  ~Queue() override { pool_->close(*waiting_); }

  Ticket lookup(const std::string& name, Handler done) override {
    return start("a" + dnsNameKey(name), name, std::move(done));
  }

  Ticket ask(const DnsServerQuestion& q, Handler done) override {
    return start(dnsQuestionKey(q.name, q.type, q.klass, q.dnssecOk, q.checkingDisabled), q,
                 std::move(done));
  }

  void abandon(Ticket ticket) override {
    auto unwanted = askers_->leave(ticket);
    // One that runs is kept, for a guest that asks for the name again to
    // join, until its result comes.
    if (unwanted && pool_->cancel(*waiting_, *unwanted)) askers_->drop(*unwanted);
  }

 private:
  // Joins the lookup under `key`, or queues `asked` as a new one.
  template <class Asked>
  Ticket start(std::string key, const Asked& asked, Handler done) {
    if (auto joined = askers_->join(key, done)) return *joined;
    JobId id = askers_->nextJob();
    if (!pool_->submit(waiting_, id, asked)) return refused;
    return askers_->add(id, std::move(key), std::move(done));
  }

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool::Waiting> waiting_;
  std::shared_ptr<Askers> askers_;
};

// --- The resolver -------------------------------------------------------

ResolverLimits resolverLimitsFor(size_t guests, size_t lookupsPerGuest) {
  ResolverLimits limits;
  limits.queue = std::max(resolverQueue, std::max<size_t>(guests, 1) * lookupsPerGuest);
  if (guests > 1) limits.threadsPerGuest = resolverThreadsPerGuest;
  return limits;
}

SystemResolver::SystemResolver(boost::asio::io_context& io, ResolverLimits limits,
                               BlockingLookup lookup, BlockingQuestion question)
    : pool_(std::make_shared<Pool>(io, limits, std::move(lookup), std::move(question))) {
  size_t start = std::clamp<size_t>(limits.threads, 1, std::max<size_t>(limits.maxThreads, 1));
  std::lock_guard lock(pool_->mu);
  for (size_t i = 0; i < start; ++i) pool_->threads.emplace_back([p = pool_.get()] { p->work(); });
}

SystemResolver::~SystemResolver() { pool_->stop(); }

std::unique_ptr<LookupQueue> SystemResolver::open() { return std::make_unique<Queue>(pool_); }

size_t SystemResolver::threads() const {
  std::lock_guard lock(pool_->mu);
  return pool_->threads.size();
}

size_t SystemResolver::queued() const {
  std::lock_guard lock(pool_->mu);
  return pool_->queued;
}

}  // namespace nb
