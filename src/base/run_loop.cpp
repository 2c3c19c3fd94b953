#include "base/run_loop.hpp"

#include <boost/asio/io_context.hpp>

namespace nb {

void runLoop(boost::asio::io_context& io, std::chrono::microseconds busyPoll) {
  if (busyPoll <= std::chrono::microseconds::zero()) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastWork = Clock::now();
  while (!io.stopped()) {
    // One non-blocking look at the ready events, and every handler ready.
    if (io.poll() > 0) {
      lastWork = Clock::now();
      continue;
    }
    if (Clock::now() - lastWork < busyPoll) continue;
    // Quiet for the whole time: sleep until the next handler is ready.
    if (io.run_one() == 0) return;
    lastWork = Clock::now();
  }
}

}  // namespace nb
