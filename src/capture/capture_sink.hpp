// Where a capture's bytes end up. The writer thread of a PacketCapture is
// the only caller, so a sink may block as long as the disk takes.
#pragma once

#include <string>

#include "packet/bytes.hpp"

namespace nb {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Writes all of `bytes`. Returns the problem, or an empty text.
  virtual std::string write(ByteSpan bytes) = 0;
};

}  // namespace nb
