// A pcap capture of the guest's frames that never holds up the loop.
//
// The loop copies each frame, behind its record header, into a bounded
// buffer; a writer thread of the capture's own swaps that buffer for an
// empty one and hands it to the sink, for as long as the disk takes. The
// two threads share only the buffer swap, under a lock held for a copy at
// most. When the buffer is full the frame is left out of the capture and
// counted, never delayed. The capture ends, with a log line, when the file
// would pass its size limit or the sink fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture_sink.hpp"
#include "log.hpp"

namespace nb {

struct CaptureLimits {
  uint64_t fileBytes = uint64_t(1) << 30;  // bytes: the capture ends before passing this
  size_t bufferBytes = 4 * 1024 * 1024;     // bytes waiting for the writer at most
};

class PacketCapture {
 public:
  // The file header is the first thing written.
  PacketCapture(std::unique_ptr<CaptureSink> sink, CaptureLimits limits, Log& log);
  // Writes out what is buffered, then stops the writer.
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // One frame, stamped with the current time (loop thread only). When only
  // part of the frame is at hand, `originalLen` is its whole length.
  void record(ByteSpan frame);
  void record(ByteSpan frame, size_t originalLen);

  // Waits until everything recorded so far has reached the sink.
  void flush();

  // Loop thread only.
  uint64_t framesCaptured() const { return captured_; }
  uint64_t framesLeftOut() const { return leftOut_; }
  bool ended() const { return ended_; }

 private:
  void writerLoop();
  void end(const std::string& why);

  std::unique_ptr<CaptureSink> sink_;
  const CaptureLimits limits_;
  Log& log_;

  // Loop thread.
  uint64_t fileBytes_ = 0;  // accepted into the buffer so far, file header included
  uint64_t captured_ = 0;
  uint64_t leftOut_ = 0;
  bool ended_ = false;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer has work, or must stop
  std::condition_variable written_;  // the writer has finished a buffer
  Bytes filling_;
  bool writing_ = false;
  bool stopping_ = false;
  std::string failure_;  // the sink's problem, once it failed

  std::thread writer_;
};

}  // namespace nb
