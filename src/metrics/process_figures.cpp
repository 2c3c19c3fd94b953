#include "metrics/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
  // The kernel counts in pages: 3 resident pages of 4096 bytes give 12288.
  return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

std::optional<double> startTimeSeconds() {
  std::FILE* stat = std::fopen("/proc/stat", "re");
  if (!stat) return std::nullopt;
  unsigned long long bootTime = 0;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, stat))
    found = std::sscanf(line, "btime %llu", &bootTime) == 1;
  std::fclose(stat);

  std::FILE* self = std::fopen("/proc/self/stat", "re");
  if (!self) return std::nullopt;
  char text[1024];
  size_t n = std::fread(text, 1, sizeof text - 1, self);
  std::fclose(self);
  text[n] = '\0';
  // The name in parentheses may hold spaces: the fields count from its end.
  const char* after = std::strrchr(text, ')');
  unsigned long long startTicks = 0;
  if (!found || !after ||
      std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                             "%*d %*d %llu",
                  &startTicks) != 1)
    return std::nullopt;
  return double(bootTime) + double(startTicks) / double(::sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace nb
