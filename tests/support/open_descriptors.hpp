// How many file descriptors this process holds, as /proc/self/fd lists
// them: for tests that check the sockets of ended flows were given back.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace nb::test {

inline size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n > 3 ? n - 3 : 0;  // less ".", ".." and the directory's own descriptor
}

}  // namespace nb::test
