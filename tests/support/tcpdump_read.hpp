// A capture file read back by tcpdump, the way a user would open it: every
// packet as tcpdump prints it with -xx, so that a test can hold the bytes
// and tcpdump's decoding against what it expects.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/bytes.hpp"

namespace nb::test {

inline bool tcpdumpInstalled() { return std::system("command -v tcpdump >/dev/null 2>&1") == 0; }

struct Packet {
  std::string summary;  // tcpdump's line about it
  Bytes bytes;
};

// Every packet of the file, or nothing when tcpdump fails.
inline std::optional<std::vector<Packet>> tcpdumpRead(const std::string& path) {
  std::string cmd = "tcpdump -r '" + path + "' -nn -e -xx --time-stamp-precision=nano 2>/dev/null";
  std::FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return std::nullopt;
  std::vector<Packet> packets;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string_view l(line);
    if (l.substr(0, 3) == "\t0x") {
      if (packets.empty()) break;
      std::string_view hex = l.substr(l.find(':') + 1);
      for (size_t i = 0; i + 1 < hex.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
          continue;
        packets.back().bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        ++i;
      }
    } else if (!l.empty() && l[0] != ' ' && l[0] != '\t') {
      packets.push_back({std::string(l.substr(0, l.size() - 1)), {}});
    }
  }
  if (::pclose(out) != 0) return std::nullopt;
  return packets;
}

}  // namespace nb::test
