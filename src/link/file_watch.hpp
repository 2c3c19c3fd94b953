// Tells when the files at some paths may have been replaced, by watching
// their folders with inotify: a renewal (an ACME client, a secret volume)
// writes the new file beside the old and renames it over, or points a
// symbolic link elsewhere, which a watch on the old file itself would never
// see. Any arrival in one of the folders counts, and the call comes once
// the folders have been quiet for a moment, so that a pair of files
// replaced one after the other is seen once; whether a file really changed
// is for the caller to find out (see fileIdentity()).
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nb {

// What tells one file from its replacement: the device and inode it
// resolves to, its size and its modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Nothing when the path does not resolve to a file now.
std::optional<FileIdentity> fileIdentity(const std::string& path);

class FileWatch {
 public:
  explicit FileWatch(boost::asio::io_context& io);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches the folders of `paths`; `changed` runs on the loop after each
  // quiet spell that followed an arrival. Returns the problem when inotify
  // refuses (then nothing is watched), or an empty text.
  std::string watch(const std::vector<std::string>& paths, std::function<void()> changed);

 private:
  void readEvents();

  boost::asio::posix::stream_descriptor events_;
  boost::asio::steady_timer settle_;
  std::array<char, 4096> buffer_{};
  std::function<void()> changed_;
};

}  // namespace nb
