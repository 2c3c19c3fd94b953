// The seccomp filter of -sandbox: the system calls a running gateway makes,
// and nothing else. Loaded once on every thread (the loop, the resolver
// threads, the capture's writer) after the start has opened what it needs.
//
// The allow-list is in system_call_filter.cpp, grouped by who needs each
// call. Some calls are allowed only with certain arguments:
// - openat (and open) only to read, except in the capture's folder, where
//   the writer makes the files of guests that arrive later;
// - mmap and mprotect never with PROT_EXEC: no code is loaded or made once
//   the gateway runs;
// - socket only for IPv4 and IPv6 TCP and UDP (the relays, the resolver),
//   Unix sockets (glibc asks nscd, if it runs) and a route netlink socket
//   (glibc reads the host's addresses for some lookups); no raw or packet
//   sockets;
// - ioctl only FIONBIO and FIONREAD, what Asio asks of a socket;
// - tgkill only towards this process (raise() and abort());
// - clone only for a thread (a pool may grow as work waits); clone3, whose
//   flags the filter cannot read, fails with ENOSYS, on which glibc falls
//   back to clone. fork and execve are refused: no process is started once
//   the gateway runs.
// Calls of another architecture's table (an i386 or x32 system call on
// x86-64) end the process: nothing in the gateway makes them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace nb {

struct FilterSettings {
  // The descriptor of the folder where files may still be made; -1: none.
  int captureFolder = -1;
  // This process, the only target of tgkill.
  pid_t pid = 0;
};

// The calls allowed whatever their arguments, and those allowed with some.
std::vector<std::string_view> allowedSystemCalls();

// Loads the filter on every thread of the process. Returns the problem, or
// an empty text once the filter is in force.
std::string loadSystemCallFilter(const FilterSettings& settings);

}  // namespace nb
