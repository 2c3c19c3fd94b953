// Running the one loop thread, and how long it looks for more work before
// it sleeps.
//
// A relay's round trip is a chain of wake-ups: the guest's frame wakes us,
// our write wakes the process on the other side, its answer wakes us
// again. Each wake of a thread asleep in epoll_wait costs the time the
// kernel (and, in a virtual machine, the host) takes to put it back on a
// core, 15-25 us per hop on a virtual CPU that has halted, more than the
// work the hop does. With busy polling the loop keeps asking the kernel for
// ready events, without blocking, for a while after the last handler ran:
// an answer that comes back within that time is taken at once, by a thread
// that never slept. The price is a core kept busy for that long after each
// burst of traffic, so it is off unless asked for.
#pragma once

#include <chrono>

namespace boost::asio {
class io_context;
}

namespace nb {

// The longest busy-polling time an option may ask for: beyond it the loop
// never sleeps while traffic flows at all.
inline constexpr auto maxBusyPoll = std::chrono::microseconds(1'000'000);

// Runs `io` until it is stopped or out of work. With a `busyPoll` above
// zero, the loop goes on polling for that long after the last handler ran
// before it blocks in the kernel.
void runLoop(boost::asio::io_context& io, std::chrono::microseconds busyPoll);

}  // namespace nb
