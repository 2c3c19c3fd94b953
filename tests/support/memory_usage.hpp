// Memory of this process or a child, as the kernel counts it: what is
// resident now and the most that ever was. Freed memory is handed back to
// the kernel first (malloc_trim), so that "now" shows what is still in use
// rather than what the allocator keeps for later.
#pragma once

#include "support/sanitizers.hpp"
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace nb::test {

inline constexpr size_t MiB = 1024 * 1024;

// Resident bytes of this process.
inline size_t residentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// A "VmRSS:" or "VmHWM:" figure of /proc/<pid>/status, in bytes.
inline size_t statusBytes(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) != 0) continue;
    size_t kB = 0;
    std::sscanf(line.c_str() + field.size(), "%zu", &kB);
    return kB * 1024;
  }
  return 0;
}

// The most this process ever had resident.
inline size_t peakResidentBytes() { return statusBytes("self", "VmHWM:"); }

inline size_t residentBytesOf(pid_t pid) { return statusBytes(std::to_string(pid), "VmRSS:"); }
inline size_t peakResidentBytesOf(pid_t pid) { return statusBytes(std::to_string(pid), "VmHWM:"); }

inline double inMiB(size_t bytes) { return double(bytes) / double(MiB); }

// Resident memory fell back to within `allowed` of `baseline`.
inline ::testing::AssertionResult memoryCameBack(size_t baseline, size_t after, size_t allowed) {
  if (addressSanitizer || after <= baseline + allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << inMiB(after) << " MiB resident after, against "
                                       << inMiB(baseline) << " MiB before";
}

}  // namespace nb::test
