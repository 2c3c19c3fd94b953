#include "sandbox/system_call_filter.hpp"

#include <asm/ioctls.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sandbox/refused_calls.hpp"

namespace nb {
namespace {

// Allowed whatever their arguments, by who needs them.
constexpr std::array plainCalls{
    // The loop: Asio's reactor, its timers and wake-ups, and the sockets
    // of the browsers, the relays and the forwarded ports.
    "epoll_wait", "epoll_pwait", "epoll_ctl", "timerfd_settime", "read", "readv", "write",
    "writev", "recvfrom", "recvmsg", "recvmmsg", "sendto", "sendmsg", "sendmmsg", "accept",
    "accept4", "connect", "shutdown", "getsockname", "getpeername", "getsockopt", "setsockopt",
    "close", "fcntl",
    // Memory, on every thread.
    "brk", "munmap", "mremap", "madvise",
    // Threads waiting for each other, time, signals, the end of the process.
    "futex", "sched_yield", "nanosleep", "clock_nanosleep", "clock_gettime", "gettimeofday",
    "getpid", "gettid", "restart_syscall", "rt_sigreturn", "rt_sigprocmask", "rt_sigaction",
    "exit", "exit_group", "getrandom",
    // A thread's start, for a pool that grows as work waits.
    "set_robust_list", "rseq",
    // The resolver threads: the files of name lookups, the replies of DNS
    // servers, the host's name (the default search domain).
    "poll", "ppoll", "fstat", "newfstatat", "statx", "lseek", "pread64", "uname",
    // /metrics: the listing of the process's descriptors.
    "getdents64",
    // The capture's writer, on the files it holds.
    "ftruncate", "fchmod",
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's and UndefinedBehaviorSanitizer's runtime, in the
// sanitizer builds of the tests: it tests memory for access through a
// pipe, reads its own executable's name, and sizes its stacks.
constexpr std::array sanitizerCalls{"pipe", "pipe2", "readlink", "readlinkat", "sigaltstack",
                                    "getrlimit", "prlimit64", "sched_getaffinity"};
#else
constexpr std::array<const char*, 0> sanitizerCalls{};
#endif

// The calls allowed with some arguments only (see the header).
constexpr std::array conditionalCalls{"open", "openat", "mmap", "mprotect", "socket", "ioctl",
                                      "tgkill", "clone"};

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;

// Adds one rule; false when libseccomp refused it. A call this
// architecture does not have (open on arm64) is skipped.
bool allow(const Filter& f, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;
  return seccomp_rule_add_array(f.get(), SCMP_ACT_ALLOW, nr, unsigned(args.size()),
                                args.size() ? args.begin() : nullptr) == 0;
}

bool allowConditional(const Filter& f, const FilterSettings& s) {
  // Reading anywhere: the resolver's files, /proc/self, the token file.
  const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  bool ok = allow(f, "openat", {SCMP_A2(SCMP_CMP_MASKED_EQ, writing, O_RDONLY)}) &&
            allow(f, "open", {SCMP_A1(SCMP_CMP_MASKED_EQ, writing, O_RDONLY)});
  // Making and writing files only in the capture's folder, relative to it.
  if (s.captureFolder >= 0)
    ok = ok && allow(f, "openat", {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(s.captureFolder))});

  ok = ok && allow(f, "mmap", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}) &&
       allow(f, "mprotect", {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});

  // SOCK_NONBLOCK and SOCK_CLOEXEC share the type argument.
  constexpr scmp_datum_t typeMask = 0xf;
  for (int domain : {AF_INET, AF_INET6, AF_UNIX})
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
      ok = ok && allow(f, "socket",
                       {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(domain)),
                        SCMP_A1(SCMP_CMP_MASKED_EQ, typeMask, scmp_datum_t(type))});
  for (int type : {SOCK_RAW, SOCK_DGRAM})
    ok = ok && allow(f, "socket",
                     {SCMP_A0(SCMP_CMP_EQ, AF_NETLINK),
                      SCMP_A1(SCMP_CMP_MASKED_EQ, typeMask, scmp_datum_t(type)),
                      SCMP_A2(SCMP_CMP_EQ, NETLINK_ROUTE)});

  // The request is an int in the kernel: the upper half of the register
  // is not compared.
  for (unsigned long request : {FIONBIO, FIONREAD})
    ok = ok && allow(f, "ioctl", {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, request)});

  // A thread, never a process: fork's clone has no CLONE_THREAD. The flags
  // are the first argument on x86-64 and arm64 alike.
  ok = ok && allow(f, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});

  return ok && allow(f, "tgkill", {SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(s.pid))});
}

}  // namespace

std::vector<std::string_view> allowedSystemCalls() {
  std::vector<std::string_view> names(plainCalls.begin(), plainCalls.end());
  names.insert(names.end(), conditionalCalls.begin(), conditionalCalls.end());
  return names;
}

std::string loadSystemCallFilter(const FilterSettings& settings) {
  Filter f(seccomp_init(refusedCallAction()), seccomp_release);
  if (!f) return "cannot make a seccomp filter";
  // On every thread at once, and no-new-privileges with it.
  if (seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_TSYNC, 1) != 0 ||
      seccomp_attr_set(f.get(), SCMP_FLTATR_CTL_NNP, 1) != 0 ||
      seccomp_attr_set(f.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0)
    return "cannot set the seccomp filter's attributes";
  for (const char* name : plainCalls)
    if (!allow(f, name)) return std::string("cannot allow system call ") + name;
  for (const char* name : sanitizerCalls)
    if (!allow(f, name)) return std::string("cannot allow system call ") + name;
  if (!allowConditional(f, settings)) return "cannot add the seccomp filter's argument rules";
  // clone3 keeps its flags in memory the filter cannot read: ENOSYS makes
  // glibc fall back to clone, whose flags it can. Not counted as refused.
  if (int nr = seccomp_syscall_resolve_name("clone3");
      nr != __NR_SCMP_ERROR && seccomp_rule_add(f.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0) != 0)
    return "cannot answer clone3";
  if (int rc = seccomp_load(f.get()); rc != 0)
    return std::string("cannot load the seccomp filter: ") + std::strerror(-rc);
  return {};
}

}  // namespace nb
