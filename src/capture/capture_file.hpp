// Capture files on disk, as the store of a gateway's capture.
//
// A file is only ever a regular file of mode 0600, since it holds guests'
// traffic. What sits at its path is looked at before it is opened: a
// symbolic link is refused rather than followed, so that a link planted
// there cannot make the gateway overwrite the file it points to; a FIFO or
// a device is refused without being opened, since writing to it could
// block the writer for good. The opening itself does not wait either
// (O_NONBLOCK), should a FIFO have taken the file's place in between.
//
// The first opening of a path in a run empties the file, as a capture
// starts afresh. A path opened again in the run (a guest that returns) is
// appended to, but only while it still holds exactly what this run wrote:
// a file someone else has grown or replaced is left as it is and refused.
// A write that fails is undone to the last whole record, so that a file
// stays a valid capture whatever the disk did.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>

#include "capture/capture_sink.hpp"

namespace nb {

class DiskCaptureStore final : public CaptureStore {
 public:
  DiskCaptureStore() = default;
  DiskCaptureStore(const DiskCaptureStore&) = delete;
  DiskCaptureStore& operator=(const DiskCaptureStore&) = delete;
  ~DiskCaptureStore() override;

  OpenedFile open(const std::string& path) override;

  // Opens every later file through a descriptor of the folder of
  // `pattern` (the -pcap of several guests; their files differ only in
  // their own names), so that -sandbox can let files be made in that
  // folder and nowhere else. Returns the problem, or an empty text.
  std::string keepFolderOf(const std::string& pattern);
  // That folder's descriptor, or -1.
  int folder() const { return folder_ == AT_FDCWD ? -1 : folder_; }

  // What this run has written to a file, to know it again. Public for the
  // file's sink.
  struct Written {
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;  // bytes
  };

 private:
  // A node of this map never moves: each open file's sink keeps a pointer
  // to its entry.
  std::unordered_map<std::string, Written> written_;
  int folder_ = AT_FDCWD;
};

// Why `path`, as -pcap with several guests, cannot be the pattern of their
// files, or an empty text: its folder must let us make files, and a FIFO or
// device at the path itself is no place for a capture.
std::string capturePatternProblem(const std::string& path);

}  // namespace nb
