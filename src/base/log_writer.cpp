#include "base/log_writer.hpp"

#include <poll.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

namespace nb {
namespace {

constexpr std::string_view linePrefix = "[bridge] ";

std::string leftOutLine(uint64_t n) {
  return std::string(linePrefix) + "log: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
         " left out\n";
}

// The whole of `bytes`, however many writes it takes; false when the
// output fails.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the shared output non-blocking: wait for room, as a
      // blocking write would.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct LogWriter::Shared {
  Shared(int fd, size_t bufferBytes) : fd(fd), bufferBytes(bufferBytes) {
    filling.reserve(bufferBytes);
  }

  // Under mutex: the note about lines left out, at the end of the buffer
  // (nothing was taken since they were missed), when it fits with `room`
  // bytes to spare for what comes with it.
  bool placeNote(size_t room = 0) {
    if (missed == 0) return filling.size() + room <= bufferBytes;
    std::string note = leftOutLine(missed);
    if (filling.size() + note.size() + room > bufferBytes) return false;
    filling += note;
    missed = 0;
    return true;
  }
  bool idle() const { return (filling.empty() && !writing && missed == 0) || failed; }

  void writerLoop() {
    std::string draining;
    draining.reserve(bufferBytes);
    std::unique_lock lock(mutex);
    while (true) {
      // After each write the reader has taken something: say what it missed.
      placeNote();
      wake.wait(lock, [this] { return !filling.empty() || stopping; });
      if (filling.empty()) return;  // stopping, and everything is written
      std::swap(draining, filling);
      writing = true;
      lock.unlock();
      bool ok = writeAll(fd, draining);
      draining.clear();
      lock.lock();
      writing = false;
      if (!ok) {
        failed = true;
        filling.clear();
        written.notify_all();
        return;
      }
      written.notify_all();
    }
  }

  const int fd;
  const size_t bufferBytes;
  std::mutex mutex;
  std::condition_variable wake;     // lines to write, or the end
  std::condition_variable written;  // the writer finished a write, or failed
  std::string filling;              // lines waiting for the writer
  uint64_t missed = 0;              // left out since the last note
  bool writing = false;
  bool stopping = false;
  bool failed = false;
};

LogWriter::LogWriter(int fd, size_t bufferBytes)
    : shared_(std::make_shared<Shared>(fd, bufferBytes)),
      writer_([s = shared_] { s->writerLoop(); }) {}

LogWriter::~LogWriter() {
  const bool written = flush(logging::exitWait);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  // A writer still blocked on a reader that never reads is left to the
  // end of the process.
  if (written)
    writer_.join();
  else
    writer_.detach();
}

void LogWriter::line(std::string_view text) {
  Shared& s = *shared_;
  bool wakeWriter = false;
  {
    std::lock_guard lock(s.mutex);
    // The note and the line go in together or not at all: a note alone
    // would start the next gap at once.
    const size_t len = linePrefix.size() + text.size() + 1;
    if (s.failed || !s.placeNote(len)) {
      ++s.missed;
      ++leftOut_;
      // Only a line longer than the whole buffer finds it empty: nothing
      // will come to carry the note, so it goes alone.
      if (s.failed || !s.filling.empty() || s.writing) return;
      s.placeNote();
      wakeWriter = true;
    } else {
      wakeWriter = s.filling.empty() && !s.writing;
      s.filling.append(linePrefix).append(text).push_back('\n');
    }
  }
  if (wakeWriter) s.wake.notify_one();
}

bool LogWriter::flush(Duration within) {
  std::unique_lock lock(shared_->mutex);
  return shared_->written.wait_for(lock, within, [this] { return shared_->idle(); });
}

}  // namespace nb
