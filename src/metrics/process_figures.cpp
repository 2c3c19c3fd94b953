#include "metrics/process_figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace nb {

std::optional<uint64_t> openDescriptors() {
  static DIR* dir = nullptr;
  if (!dir) dir = ::opendir("/proc/self/fd");  // again later, should descriptors run out
  if (!dir) return std::nullopt;
  ::rewinddir(dir);
  uint64_t n = 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  return n - 1;  // the descriptor of the listing itself
}

std::optional<uint64_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (read != 2) return std::nullopt;
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

}  // namespace nb
