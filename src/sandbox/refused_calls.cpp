#include "sandbox/refused_calls.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace nb {
namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool canCount = true;
#else
constexpr bool canCount = false;
#endif

// si_code of a SIGSYS raised by a filter (SYS_SECCOMP in the kernel's
// asm-generic/siginfo.h, which glibc's signal.h does not carry).
constexpr int trappedByFilter = 1;

// Call numbers above the last are counted together in the last slot.
constexpr size_t countedNumbers = 1024;
std::array<std::atomic<uint64_t>, countedNumbers> refusals{};
// The pipe the handler wakes the loop through: [0] the loop's end.
std::array<int, 2> wake{-1, -1};

void failRefusedCall(int, siginfo_t* info, void* context) {
  // A SIGSYS sent by kill() is no system call to fail.
  if (info->si_code != trappedByFilter) return;
  const int savedErrno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = uint64_t(-EPERM);
#endif
  const size_t nr = std::min(size_t(unsigned(info->si_syscall)), countedNumbers - 1);
  refusals[nr].fetch_add(1, std::memory_order_relaxed);
  // The pipe may be full: the count is what matters, the byte only wakes.
  const char one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake[1], &one, 1);
  errno = savedErrno;
}

std::string callName(size_t nr) {
  if (nr == countedNumbers - 1) return "with a number above " + std::to_string(nr - 1);
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, int(nr));
  std::string text = name ? name : "number " + std::to_string(nr);
  std::free(name);
  return text;
}

}  // namespace

uint32_t refusedCallAction() { return canCount ? SCMP_ACT_TRAP : SCMP_ACT_ERRNO(EPERM); }

std::vector<RefusedCall> refusedCallsSoFar() {
  std::vector<RefusedCall> calls;
  for (size_t nr = 0; nr < countedNumbers; ++nr)
    if (uint64_t n = refusals[nr].load(std::memory_order_relaxed)) calls.push_back({callName(nr), n});
  return calls;
}

std::unique_ptr<RefusedCallLog> RefusedCallLog::start(boost::asio::io_context& io, Log& log,
                                                      std::string& problem) {
  std::unique_ptr<RefusedCallLog> calls(new RefusedCallLog(io, log));
  if (!canCount) return calls;  // the filter fails refused calls itself
  if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    problem = std::string("cannot make the pipe that reports refused calls: ") + std::strerror(errno);
    return nullptr;
  }
  calls->wake_.assign(wake[0]);
  struct sigaction sa{};
  sa.sa_sigaction = failRefusedCall;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) {
    problem = std::string("cannot handle SIGSYS: ") + std::strerror(errno);
    return nullptr;
  }
  calls->waitForRefusal();
  return calls;
}

RefusedCallLog::RefusedCallLog(boost::asio::io_context& io, Log& log)
    : log_(log), wake_(io), pause_(io), reported_(countedNumbers, 0) {}

void RefusedCallLog::waitForRefusal() {
  wake_.async_read_some(boost::asio::buffer(buf_), [this](const boost::system::error_code& ec,
                                                          size_t) {
    if (ec) return;
    // Whatever else has woken the pipe is said in the same lines.
    boost::system::error_code ignored;
    wake_.non_blocking(true, ignored);
    while (wake_.read_some(boost::asio::buffer(buf_), ignored) > 0) {
    }
    report();
    pause_.expires_after(refusalReportInterval);
    pause_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) waitForRefusal();
    });
  });
}

void RefusedCallLog::report() {
  for (size_t nr = 0; nr < countedNumbers; ++nr) {
    const uint64_t n = refusals[nr].load(std::memory_order_relaxed);
    if (n == reported_[nr]) continue;
    reported_[nr] = n;
    log_.printf("sandbox refused system call %s: it failed with EPERM (%llu so far)",
                callName(nr).c_str(), static_cast<unsigned long long>(n));
  }
}

}  // namespace nb
