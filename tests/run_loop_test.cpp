// The loop runner: with busy polling it must still run every handler,
// sleep and wake again once the polling time has passed, and end when
// stopped or out of work, as io_context::run does.
#include "base/run_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace nb {
namespace {

namespace asio = boost::asio;
using std::chrono::microseconds;
using namespace std::chrono_literals;

// Every setting the runner has: sleeping at once, polling for a moment
// (shorter than any wait below, so the loop sleeps in between), and
// polling for the longest time an option allows.
constexpr std::array busyPolls{microseconds(0), microseconds(1), maxBusyPoll};

// A test that goes wrong stops its loop here instead of hanging.
struct Watchdog {
  explicit Watchdog(asio::io_context& io) : timer(io, 30s) {
    timer.async_wait([&io, this](boost::system::error_code ec) {
      if (ec) return;
      fired = true;
      io.stop();
    });
  }
  asio::steady_timer timer;
  bool fired = false;
};

TEST(RunLoop, handlers_chained_posted_from_another_thread_and_timed_all_run_then_it_returns) {
  for (microseconds busyPoll : busyPolls) {
    asio::io_context io;
    Watchdog watchdog(io);
    int chained = 0, fromThread = 0, timed = 0;
    std::function<void()> next = [&] {
      if (++chained < 1000) asio::post(io, next);
    };
    asio::post(io, next);
    // A timer that expires well after the chain is done: the loop has to
    // sleep (or poll) until then, and wake for it.
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](boost::system::error_code ec) {
      if (!ec) ++timed;
      watchdog.timer.cancel();  // the last work: the loop then runs out of it
    });
    auto guard = asio::make_work_guard(io);
    std::thread poster([&] {
      asio::post(io, [&] {
        ++fromThread;
        guard.reset();
      });
    });
    runLoop(io, busyPoll);
    poster.join();
    EXPECT_FALSE(watchdog.fired) << busyPoll.count();
    EXPECT_EQ(chained, 1000) << busyPoll.count();
    EXPECT_EQ(fromThread, 1) << busyPoll.count();
    EXPECT_EQ(timed, 1) << busyPoll.count();
    EXPECT_TRUE(io.stopped()) << busyPoll.count();
  }
}

TEST(RunLoop, stop_from_a_handler_ends_it_with_work_still_pending) {
  for (microseconds busyPoll : busyPolls) {
    asio::io_context io;
    Watchdog watchdog(io);
    bool stoppedFromHandler = false;
    asio::steady_timer soon(io, 5ms);
    soon.async_wait([&](boost::system::error_code) {
      stoppedFromHandler = true;
      io.stop();
    });
    runLoop(io, busyPoll);
    EXPECT_TRUE(stoppedFromHandler) << busyPoll.count();
    EXPECT_FALSE(watchdog.fired) << busyPoll.count();
  }
}

// An answer on a socket, the case busy polling is for: the reply to each
// message is read by the loop whether it polled or slept meanwhile, and
// every byte arrives in order.
TEST(RunLoop, socket_answers_read_in_order_whether_polled_or_slept_for) {
  for (microseconds busyPoll : busyPolls) {
    asio::io_context io;
    Watchdog watchdog(io);
    asio::local::stream_protocol::socket ours(io), theirs(io);
    asio::local::connect_pair(ours, theirs);
    // The other side echoes each byte on its own thread.
    int peer = theirs.release();
    std::thread echo([peer] {
      char c;
      while (::read(peer, &c, 1) == 1)
        if (::write(peer, &c, 1) != 1) break;
      ::close(peer);
    });

    constexpr int messages = 200;
    int sent = 0, answered = 0;
    bool inOrder = true;
    char out = 0, in = 0;
    std::function<void()> sendNext = [&] {
      out = char(sent++);
      asio::async_write(ours, asio::buffer(&out, 1), [&](boost::system::error_code ec, size_t) {
        if (ec) return;
        asio::async_read(ours, asio::buffer(&in, 1), [&](boost::system::error_code ec, size_t) {
          if (ec) return;
          inOrder = inOrder && in == char(answered);
          if (++answered < messages) return sendNext();
          watchdog.timer.cancel();
          ours.close();
        });
      });
    };
    sendNext();
    runLoop(io, busyPoll);
    echo.join();
    EXPECT_FALSE(watchdog.fired) << busyPoll.count();
    EXPECT_EQ(answered, messages) << busyPoll.count();
    EXPECT_TRUE(inOrder) << busyPoll.count();
  }
}

}  // namespace
}  // namespace nb
