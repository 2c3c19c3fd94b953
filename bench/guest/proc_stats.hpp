// What /proc tells about another process: CPU time and memory.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace nbguest {

// User plus system CPU time, in seconds; negative when unreadable.
double cpuSeconds(pid_t pid);
// Resident set size now and at its peak, in KiB; -1 when unreadable.
long rssKiB(pid_t pid);
long peakRssKiB(pid_t pid);

}  // namespace nbguest
