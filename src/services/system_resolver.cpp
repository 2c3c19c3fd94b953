// getaddrinfo blocks, for as long as the host's resolver takes with its own
// time-outs and retries, so it runs on a few threads of its own. Results go
// back to the loop with post(); the loop never waits for a lookup.
//
// Shutdown: the destructor stops taking work, drops what is still queued,
// and joins the threads. A lookup in progress finishes first (getaddrinfo
// cannot be interrupted); its result is then discarded instead of posted,
// so nothing reaches a loop that may be going away.
#include "services/system_resolver.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "services/host_lookup.hpp"

namespace nb {

struct SystemResolver::Pool {
  struct Job {
    std::string name;
    Handler done;
    // A lookup in progress is work of the loop: run() does not return
    // while a result is still to come.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };

  Pool(boost::asio::io_context& io, size_t maxQueued) : io(io), maxQueued(maxQueued) {}

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      LookupResult result = hostLookup(job.name);
      lock.lock();
      // Posted under the lock, so the destructor, once it has set
      // `stopping`, knows no result will reach the loop any more.
      if (stopping) return;
      boost::asio::post(io, [done = std::move(job.done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    }
  }

  boost::asio::io_context& io;
  const size_t maxQueued;
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
};

SystemResolver::SystemResolver(boost::asio::io_context& io, size_t threads, size_t maxQueued)
    : pool_(std::make_unique<Pool>(io, maxQueued)) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) pool_->threads.emplace_back([p = pool_.get()] { p->work(); });
}

SystemResolver::~SystemResolver() {
  std::deque<Pool::Job> dropped;
  {
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
    dropped.swap(pool_->queue);
  }
  pool_->wake.notify_all();
  for (auto& t : pool_->threads) t.join();
  // The dropped jobs' handlers are destroyed here, on the owner's thread,
  // without being called.
}

bool SystemResolver::lookup(const std::string& name, Handler done) {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->stopping || pool_->queue.size() >= pool_->maxQueued) return false;
    pool_->queue.push_back({name, std::move(done), boost::asio::make_work_guard(pool_->io)});
  }
  pool_->wake.notify_one();
  return true;
}

}  // namespace nb
