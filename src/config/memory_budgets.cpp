/*
 * Finds how much memory the process may use, splits it into budgets for the gateway and its
 * guests, and words the result for the operator. Each source of a limit answers UINT64_MAX when it
 * sets none, so the least of them is the limit that counts. memoryBudgets() only calculates: it
 * takes that figure and the options as arguments.
 */
#include "config/memory_budgets.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace nb {
namespace {

// The number a control group file holds; nothing for "max" or no file.
uint64_t readLimitFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // A file that is absent makes the extraction fail, which reads as no limit.
  if (!(in >> text) || text == "max") return UINT64_MAX;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return UINT64_MAX;
  }
}

// The memory limit of this process's control group: version 2's
// memory.max, or version 1's memory.limit_in_bytes, under the group's own
// path or, inside a container that mounts its group as the root, there.
uint64_t cgroupLimit() {
  uint64_t limit = UINT64_MAX;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    size_t first = line.find(':');
    // When `first` is npos, adding 1 wraps to 0; the test below then skips the line.
    size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // Version 2 lines leave this field empty, as in "0::/a/b". Version 1 names controllers, as in
    // "4:cpu,memory:/a"; the commas put around the list below make "memory" match only as a whole
    // name.
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")})
        limit = std::min(limit, readLimitFile(dir + "/memory.max"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      for (const std::string& dir :
           {"/sys/fs/cgroup/memory" + path, std::string("/sys/fs/cgroup/memory")})
        limit = std::min(limit, readLimitFile(dir + "/memory.limit_in_bytes"));
    }
  }
  return limit;
}

uint64_t resourceLimit(int resource) {
  rlimit lim{};
  // The soft limit is read, the one the kernel enforces.
  if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return uint64_t(lim.rlim_cur);
}

}  // namespace

uint64_t processMemoryLimit() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  uint64_t machine = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : UINT64_MAX;
  return std::min({machine, cgroupLimit(), resourceLimit(RLIMIT_AS), resourceLimit(RLIMIT_DATA)});
}

MemoryBudgets memoryBudgets(size_t guests, uint64_t processMemory, uint64_t guestOption,
                            uint64_t gatewayOption, bool forwarding) {
  MemoryBudgets b;
  // With 16 GiB of process memory and no option, this is 4 GiB.
  b.gateway = gatewayOption ? gatewayOption : processMemory / processMemoryDivisor;
  if (guestOption) {
    b.guest = guestOption;
  } else if (guests > 1) {
    uint64_t equal = b.gateway / guests;
    // Of 4 GiB, 8 guests could have 512 MiB each and get 64 MiB; 100 guests get their share of
    // about 41 MiB; 2000 would get 2 MiB and are raised to 4 MiB, more together than the gateway's
    // budget.
    b.guest = std::max(std::min(sharedGuestMemory, equal), minSharedGuestMemory);
  } else {
    b.guest = b.gateway;
  }
  // Needed for a -guest-memory above the gateway's budget, and for the 4 MiB floor when the
  // gateway has less.
  b.guest = std::min(b.guest, b.gateway);
  if (forwarding) {
    b.forwarded = b.guest / forwardedMemoryDivisor;
    // The two parts still add up to the guest's budget: 64 MiB becomes 48 and 16.
    // memoryBudgetsLine() adds them again.
    b.guest -= b.forwarded;
  }
  return b;
}

std::string bytesText(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = double(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // A decimal is shown only when there is a fraction: 1536 MiB prints as "1.5 GiB", 64 MiB without
  // one.
  bool whole = value == double(uint64_t(value));
  std::snprintf(text, sizeof text, whole ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string memoryBudgetsLine(const MemoryBudgets& budgets, uint64_t processMemory,
                              bool gatewayGiven) {
  std::string line = "flow buffers may hold " + bytesText(budgets.guest + budgets.forwarded) +
                     " a guest";
  if (budgets.forwarded)
    line += " (" + bytesText(budgets.forwarded) + " of it for forwarded ports)";
  line += ", " + bytesText(budgets.gateway) + " in all";
  static_assert(processMemoryDivisor == 4, "the line says a quarter");
  if (!gatewayGiven)
    line += " (a quarter of the " + bytesText(processMemory) + " this process may use)";
  line += "; set with -guest-memory and -gateway-memory";
  return line;
}

}  // namespace nb
