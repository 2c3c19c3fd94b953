// The capture file on disk, as a sink for a PacketCapture.
#pragma once

#include <memory>
#include <string>

#include "capture/capture_sink.hpp"

namespace nb {

// Creates (or empties) the file at `path` with mode 0600. A symbolic link
// at that path is refused rather than followed, so that a link planted
// there cannot make the gateway overwrite a file it points to. Returns
// nullptr and the problem in `error` when the file cannot be opened.
std::unique_ptr<CaptureSink> openCaptureFile(const std::string& path, std::string& error);

}  // namespace nb
