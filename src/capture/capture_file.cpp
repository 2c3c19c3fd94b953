#include "capture/capture_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nb {
namespace {

class FileSink final : public CaptureSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }

  std::string write(ByteSpan bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::strerror(errno);
      if (n == 0) return "no room left";
      bytes = bytes.subspan(size_t(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<CaptureSink> openCaptureFile(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
    return nullptr;
  }
  // O_CREAT's mode applies only to a new file: an existing one keeps its
  // own, which may let others read the guest's traffic. Only a regular
  // file is changed; a device such as /dev/null is left as it is.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 &&
      ::fchmod(fd, 0600) != 0) {
    error = std::string("cannot make it private: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileSink>(fd);
}

}  // namespace nb
