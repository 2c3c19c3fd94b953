// System calls the sandbox's filter refuses: each fails with EPERM, as if
// the kernel had said no, and is counted by its number; the loop logs what
// was refused and /metrics shows the counts. Nothing is written from the
// signal handler itself, which may run on any thread: it counts and wakes
// the loop through a pipe.
//
// The filter traps a refused call (SIGSYS), and the handler puts the error
// into the call's return register. Where that register is not known (an
// architecture other than x86-64 and arm64) the filter fails the call with
// EPERM itself, which the process cannot count.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nb {

class Log;

// Refusals are logged at most once in this time, all calls together.
inline constexpr std::chrono::seconds refusalReportInterval{1};

// The filter's action for a call it does not allow.
uint32_t refusedCallAction();

struct RefusedCall {
  std::string name;
  uint64_t count = 0;
};
// Every call refused so far, by number, with its count.
std::vector<RefusedCall> refusedCallsSoFar();

// Counts refusals, and logs each call refused since the last line on the
// loop: "sandbox refused system call execve: it failed with EPERM (1 so
// far)". Started before the filter is loaded, which leaves no call to make
// its pipe or install its handler.
class RefusedCallLog {
 public:
  // Nothing, with the problem in `problem`, when the handler cannot be
  // installed.
  static std::unique_ptr<RefusedCallLog> start(boost::asio::io_context& io, Log& log,
                                               std::string& problem);

 private:
  RefusedCallLog(boost::asio::io_context& io, Log& log);
  void waitForRefusal();
  void report();

  Log& log_;
  boost::asio::posix::stream_descriptor wake_;
  boost::asio::steady_timer pause_;
  std::vector<uint64_t> reported_;
  char buf_[64];
};

}  // namespace nb
