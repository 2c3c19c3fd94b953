#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox/system_call_filter.hpp"

namespace nb {
namespace {

constexpr const char* defaultUser = "nobody";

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

// Started as another user, the process may still hold capabilities it was
// given (an ambient CAP_NET_BIND_SERVICE); they have served their purpose.
// Without any, nothing is asked of capset, which a service manager's own
// filter may refuse.
std::string dropCapabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("cannot clear the ambient capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, held) != 0) return failed("cannot read the capabilities");
  bool any = false;
  for (const auto& word : held) any = any || word.effective || word.permitted || word.inheritable;
  if (!any) return {};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0) return failed("cannot drop the capabilities");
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

  if (!settings.tokenFile.empty() && ::access(settings.tokenFile.c_str(), R_OK) != 0) {
    r.problem = failed("token file " + settings.tokenFile + " cannot be read as " + who +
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
