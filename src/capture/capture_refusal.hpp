// Why the capture left something out. A frame left out or a guest's file
// refused counts one of these, so an operator can tell from the metrics
// what the capture is missing and why.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nb {

enum class CaptureRefusal : uint8_t {
  // A frame found the writer's queue full (the disk is slower than the
  // guests). Also a file that could not be asked for, for the same reason.
  QueueFull,
  // A new guest name found the run's files all made (maxCaptureFiles).
  TooManyFiles,
  // A FIFO, device, socket or folder at the file's path: writing there
  // could block the writer for good, or reach something that is no file.
  NotRegularFile,
  // A symbolic link at the file's path, which could point anywhere.
  SymbolicLink,
  // The file could not be opened (the system's reason is logged).
  OpenFailed,
  // A returning guest's file is no longer the one this run wrote (grown,
  // replaced): it is left as it is rather than appended to.
  FileChanged,
  // Writing failed; that file's capture ends, the file keeps its whole
  // records.
  WriteFailed,
  // The files together reached the limit; the capture ends.
  LimitReached,
  Count
};

std::string_view captureRefusalName(CaptureRefusal r);

class CaptureRefusals {
 public:
  void count(CaptureRefusal r) { counts_[size_t(r)]++; }
  uint64_t operator[](CaptureRefusal r) const { return counts_[size_t(r)]; }

 private:
  std::array<uint64_t, size_t(CaptureRefusal::Count)> counts_{};
};

}  // namespace nb
