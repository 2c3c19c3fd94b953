#include "sandbox/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sandbox/system_call_filter.hpp"

namespace nb {
namespace {

constexpr const char* defaultUser = "nobody";
// Asks each thread to drop its capabilities; glibc keeps the first two
// real-time signals for itself, and SIGRTMIN is already past them.
const int dropSignal = SIGRTMIN;
// How long the threads have to do so: they are waiting, at the start.
constexpr std::chrono::seconds threadsDropTimeout{2};

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loads what name lookups load on their first use.
void warmUpResolver() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &list) == 0) ::freeaddrinfo(list);
}

// Root becomes `name`, with its groups. Returns the problem, or an empty
// text; `became` says who the process is now.
std::string becomeUser(const std::string& name, std::string& became) {
  errno = 0;
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return errno ? failed("user " + name) : "user " + name + ": no such user";
  if (pw->pw_uid == 0)
    return "user " + name + " is root: -sandbox needs a user without privileges (-user NAME)";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // Groups before the uid: once the uid is not root, they cannot change.
  if (::initgroups(name.c_str(), gid) != 0) return failed("cannot take the groups of user " + name);
  if (::setresgid(gid, gid, gid) != 0) return failed("cannot take the group of user " + name);
  if (::setresuid(uid, uid, uid) != 0) return failed("cannot become user " + name);
  // The way back must be closed.
  if (::setuid(0) == 0) return "user " + name + ": could become root again";
  became = "user " + name + " (" + std::to_string(uid) + ")";
  return {};
}

// The capabilities of the calling thread: false when it could not drop
// them. Async-signal-safe.
bool dropOwnCapabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  return ::syscall(SYS_capset, &header, none) == 0;
}

bool holdsCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, held) != 0) return true;
  for (const auto& word : held)
    if (word.effective || word.permitted || word.inheritable) return true;
  return false;
}

std::atomic<int> threadsDropped{0};
std::atomic<int> threadsFailed{0};

void dropInThisThread(int) {
  const int savedErrno = errno;
  if (!dropOwnCapabilities()) threadsFailed.fetch_add(1);
  threadsDropped.fetch_add(1);
  errno = savedErrno;
}

// Started as another user, the process may still hold capabilities it was
// given (an ambient CAP_NET_BIND_SERVICE); they have served their purpose.
// Each thread holds its own, so every other thread (the resolver's, the
// capture's writer) drops them in a signal handler, and this one last.
// Without any, nothing is asked of capset, which a service manager's own
// filter may refuse.
std::string dropCapabilities() {
  if (!holdsCapabilities()) return {};
  struct sigaction sa{}, old{};
  sa.sa_handler = dropInThisThread;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(dropSignal, &sa, &old) != 0) return failed("cannot drop the capabilities");
  int sent = 0;
  const pid_t self = ::gettid();
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(tasks)) {
      const pid_t tid = std::atoi(e->d_name);
      if (tid > 0 && tid != self && ::syscall(SYS_tgkill, ::getpid(), tid, dropSignal) == 0) ++sent;
    }
    ::closedir(tasks);
  }
  const auto deadline = std::chrono::steady_clock::now() + threadsDropTimeout;
  while (threadsDropped.load() < sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::sigaction(dropSignal, &old, nullptr);
  if (threadsDropped.load() < sent || threadsFailed.load() > 0 || !dropOwnCapabilities() ||
      holdsCapabilities())
    return "cannot drop the capabilities of every thread";
  return {};
}

}  // namespace

SandboxEntered enterSandbox(const SandboxSettings& settings) {
  SandboxEntered r;
  warmUpResolver();

  std::string who;
  if (::geteuid() == 0) {
    r.problem = becomeUser(settings.user.empty() ? defaultUser : settings.user, who);
  } else if (!settings.user.empty()) {
    r.problem = "-user " + settings.user + " needs the gateway to be started as root";
  } else {
    who = "user " + std::to_string(::getuid());
    r.problem = dropCapabilities();
  }
  if (!r.problem.empty()) return r;

  for (const SandboxSettings::ReloadedFile& file : settings.reloadedFiles) {
    if (::access(file.path.c_str(), R_OK) == 0) continue;
    r.problem = failed(file.what + " " + file.path + " cannot be read as " + who +
                       ", and SIGHUP re-reads it");
    return r;
  }

  if (settings.captureFolder >= 0 && ::faccessat(settings.captureFolder, ".", W_OK | X_OK, 0) != 0) {
    r.problem = failed("the capture's folder cannot be written as " + who +
                       ", and guests' files are made there");
    return r;
  }

  if (r.problem = loadSystemCallFilter({settings.captureFolder, ::getpid()}); !r.problem.empty())
    return r;
  r.summary = "sandbox: running as " + who + " without capabilities; " +
              std::to_string(allowedSystemCalls().size()) +
              " system calls allowed, any other fails with EPERM and is logged";
  return r;
}

}  // namespace nb
