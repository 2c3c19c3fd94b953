/*
 * Watches folders through inotify and reports arrivals after a pause. watch() sets up the
 * descriptor and starts readEvents(), which arms itself again after each read and pushes the
 * settle timer forward; the callback runs when that timer expires. The events' contents are not
 * examined.
 */
#include "link/file_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "link/link_limits.hpp"

namespace nb {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A new file in place, one renamed or linked in, one written and closed.
constexpr uint32_t arrivals = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "cert.pem" gives ".", "/cert.pem" gives "/", and "/etc/tls/cert.pem" gives "/etc/tls".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so pointing a link at another file changes the identity.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileWatch::FileWatch(asio::io_context& io) : events_(io), settle_(io) {}

std::string FileWatch::watch(const std::vector<std::string>& paths, std::function<void()> changed) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::string("inotify: ") + std::strerror(errno);
  std::set<std::string> folders;
  for (const std::string& p : paths) folders.insert(folderOf(p));
  for (const std::string& folder : folders) {
    if (::inotify_add_watch(fd, folder.c_str(), arrivals | IN_ONLYDIR) < 0) {
      std::string problem = "inotify: " + folder + ": " + std::strerror(errno);
      ::close(fd);
      return problem;
    }
  }
  // From here the descriptor belongs to events_, which closes it.
  events_.assign(fd);
  changed_ = std::move(changed);
  readEvents();
  return {};
}

void FileWatch::readEvents() {
  events_.async_read_some(asio::buffer(buffer_), [this](const error_code& ec, size_t) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return;  // the watch is gone; SIGHUP still reloads
    // Each arrival starts the quiet spell again.
    settle_.expires_after(link::tlsFileSettle);
    settle_.async_wait([this](const error_code& waited) {
      // Moving the expiry cancels the pending wait, which then ends with an error and must not
      // call back.
      if (!waited) changed_();
    });
    readEvents();
  });
}

}  // namespace nb
