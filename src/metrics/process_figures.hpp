// Figures of this process that the kernel keeps, read from /proc when
// asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace nb {

// Open file descriptors, or nothing when /proc cannot be read. The listing
// of /proc/self/fd is opened at the first call and kept: a process that has
// changed its user (-sandbox) may no longer open it, but may read it.
std::optional<uint64_t> openDescriptors();
// Resident memory in bytes, or nothing when /proc cannot be read.
std::optional<uint64_t> residentBytes();
// When the process started, in seconds since the Unix epoch, from the boot
// time and the process's start in clock ticks after it; nothing when /proc
// cannot be read.
std::optional<double> startTimeSeconds();
// User and system CPU time of all the process's threads, in seconds.
double cpuSeconds();

}  // namespace nb
