// Where a capture's bytes end up. The writer thread of a PacketCapture is
// the only caller, so a sink may block as long as the disk takes.
#pragma once

#include <memory>
#include <string>

#include "packet/bytes.hpp"

namespace nb {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Writes all of `bytes`. Returns the problem, or an empty text.
  virtual std::string write(ByteSpan bytes) = 0;
};

// Creates (or empties) the file at `path` with mode 0600. A symbolic link
// at that path is refused rather than followed, so that a link planted
// there cannot make the gateway overwrite a file it points to. Returns
// nullptr and the problem in `error` when the file cannot be opened.
std::unique_ptr<CaptureSink> openCaptureFile(const std::string& path, std::string& error);

}  // namespace nb
