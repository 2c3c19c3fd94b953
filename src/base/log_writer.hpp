// The gateway's log on standard output, written so that the loop never
// waits for whoever reads it.
//
// The loop only copies each line, whole, into a bounded buffer, under a
// lock held for that copy. A thread of the writer's own takes the buffer
// and writes it out with ordinary blocking writes, for as long as the
// reader takes: a pipe nobody reads, a terminal paused with Ctrl-S or a
// slow disk hold up that thread and nothing else. (Making standard output
// non-blocking instead would change a file description that the shell and
// other processes may share, would not work for a regular file, and would
// leave the loop to finish lines cut short by a full pipe.)
//
// Lines go out whole and in the order they were written. When the buffer is
// full a line is left out, whole, and counted; once the writer has room
// again, "log: N lines left out" stands where they are missing. So that a
// reader sees each event as it happens, the writer wakes as soon as a line
// lands in an empty buffer; under load lines gather and leave in one write.
//
// At the end (destruction, or flush() before a fatal exit) what is buffered
// is written, waiting at most logging::exitWait for a reader that stalls.
// A write that fails (the reader has gone) ends the writing: later lines
// are counted as left out.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/log_limits.hpp"

namespace nb {

class LogWriter final : public Log {
 public:
  explicit LogWriter(int fd = STDOUT_FILENO, size_t bufferBytes = logging::bufferBytes);
  // Writes out what is buffered (waiting at most logging::exitWait), then
  // stops the writer.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Loop thread only.
  void line(std::string_view text) override;
  // Waits until every line so far has been written, at most `within`.
  // False when the reader did not take them in time.
  bool flush(Duration within);
  // Lines left out since the start because the buffer was full or the
  // output had failed.
  uint64_t linesLeftOut() const { return leftOut_; }

 private:
  struct Shared;
  // Shared with the writer thread, which keeps it alive when the end gives
  // up waiting for a stalled reader and leaves the thread behind.
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
  uint64_t leftOut_ = 0;
};

}  // namespace nb
