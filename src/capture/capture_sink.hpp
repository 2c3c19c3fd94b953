// Where a capture's bytes end up: a sink per file, and the store that
// opens them by path. The capture's writer thread is their only caller
// (the start may open the one file of a single guest before that thread
// exists), so both may block as long as the disk takes.
#pragma once

#include <memory>
#include <string>

#include "capture/capture_refusal.hpp"
#include "packet/bytes.hpp"

namespace nb {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Writes all of `bytes`, which are whole records (or the file header).
  // Returns the problem, or an empty text.
  virtual std::string write(ByteSpan bytes) = 0;
};

struct OpenedFile {
  std::unique_ptr<CaptureSink> sink;  // nullptr: refused, for `refusal`
  bool needsHeader = true;            // false: records go on after the file's own
  CaptureRefusal refusal = CaptureRefusal::OpenFailed;
  std::string problem;  // what the log says, as "pcap PATH: <problem>"
};

class CaptureStore {
 public:
  virtual ~CaptureStore() = default;
  // The file at `path`. The first opening in a run starts it afresh; a
  // path opened before in the run is appended to, so that a guest that
  // returns keeps its earlier frames.
  virtual OpenedFile open(const std::string& path) = 0;
};

}  // namespace nb
