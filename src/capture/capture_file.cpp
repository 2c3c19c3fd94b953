#include "capture/capture_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace nb {
namespace {

class FileSink final : public CaptureSink {
 public:
  FileSink(int fd, DiskCaptureStore::Written& written) : fd_(fd), written_(written) {}
  ~FileSink() override { ::close(fd_); }

  std::string write(ByteSpan bytes) override {
    const size_t total = bytes.size();
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string problem = n < 0 ? std::strerror(errno) : "no room left";
        // Part of a record would make the rest of the file unreadable.
        if (::ftruncate(fd_, off_t(written_.size)) == 0) ::lseek(fd_, 0, SEEK_END);
        return problem;
      }
      bytes = bytes.subspan(size_t(n));
    }
    written_.size += total;
    return {};
  }

 private:
  int fd_;
  DiskCaptureStore::Written& written_;
};

OpenedFile refused(CaptureRefusal why, std::string problem) {
  OpenedFile r;
  r.refusal = why;
  r.problem = std::move(problem);
  return r;
}

std::string notRegular(mode_t mode) {
  const char* what = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISDIR(mode)  ? "a folder"
                                      : "something";
  return std::string("is ") + what + ", not a regular file";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// What is at `path` (in `folder`) before anything is opened: a problem, or
// nothing for a regular file or no file at all.
std::optional<OpenedFile> lookBeforeOpening(int folder, const char* path) {
  struct stat st{};
  if (::fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refused(CaptureRefusal::OpenFailed, std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return refused(CaptureRefusal::SymbolicLink, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) return refused(CaptureRefusal::NotRegularFile, notRegular(st.st_mode));
  return std::nullopt;
}

}  // namespace

DiskCaptureStore::~DiskCaptureStore() {
  if (folder_ != AT_FDCWD) ::close(folder_);
}

std::string DiskCaptureStore::keepFolderOf(const std::string& pattern) {
  int fd = ::open(folderOf(pattern).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  folder_ = fd;
  return {};
}

OpenedFile DiskCaptureStore::open(const std::string& path) {
  // In the kept folder, a file is named by its own name alone.
  const char* name = path.c_str();
  if (folder_ != AT_FDCWD && path.rfind('/') != std::string::npos) name += path.rfind('/') + 1;
  if (auto problem = lookBeforeOpening(folder_, name)) return std::move(*problem);
  int fd = ::openat(folder_, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
  if (fd < 0) {
    if (errno == ELOOP) return refused(CaptureRefusal::SymbolicLink, "is a symbolic link");
    // A FIFO with no reader, or a socket, put there since it was looked at.
    if (errno == ENXIO) return refused(CaptureRefusal::NotRegularFile, "is not a regular file");
    return refused(CaptureRefusal::OpenFailed, std::strerror(errno));
  }
  auto fail = [fd](CaptureRefusal why, std::string problem) {
    ::close(fd);
    return refused(why, std::move(problem));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(CaptureRefusal::OpenFailed, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(CaptureRefusal::NotRegularFile, notRegular(st.st_mode));

  auto earlier = written_.find(path);
  const bool sameFile = earlier != written_.end() && earlier->second.device == st.st_dev &&
                        earlier->second.inode == st.st_ino;
  const bool append = sameFile && st.st_size > 0 && uint64_t(st.st_size) == earlier->second.size;
  if (earlier != written_.end() && !append && st.st_size != 0)
    return fail(CaptureRefusal::FileChanged, "changed since this run wrote it; left as it is");
  // O_CREAT's mode applies only to a new file: an existing one keeps its
  // own, which may let others read the guests' traffic.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    return fail(CaptureRefusal::OpenFailed, std::string("cannot make it private: ") + std::strerror(errno));
  // Emptied only now that it is known to be a regular file of ours.
  if (!append && st.st_size != 0 && ::ftruncate(fd, 0) != 0)
    return fail(CaptureRefusal::OpenFailed, std::strerror(errno));
  if (append && ::lseek(fd, 0, SEEK_END) < 0) return fail(CaptureRefusal::OpenFailed, std::strerror(errno));

  Written& written = written_[path];
  written = {st.st_dev, st.st_ino, append ? uint64_t(st.st_size) : 0};
  OpenedFile opened;
  opened.sink = std::make_unique<FileSink>(fd, written);
  opened.needsHeader = !append;
  return opened;
}

std::string capturePatternProblem(const std::string& path) {
  if (auto problem = lookBeforeOpening(AT_FDCWD, path.c_str());
      problem && problem->refusal == CaptureRefusal::NotRegularFile)
    return problem->problem;
  if (::access(folderOf(path).c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

}  // namespace nb
