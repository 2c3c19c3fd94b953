// Reads back a classic pcap file with nanosecond timestamps, as the
// capture writes it, so that a test can check every record.
#pragma once

#include <optional>
#include <vector>

#include "packet/bytes.hpp"

namespace nb::test {

struct PcapRecord {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint32_t originalLen = 0;
  Bytes data;
};

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The records of a whole file, or nothing when its header or a record is
// malformed or cut short.
inline std::optional<std::vector<PcapRecord>> readPcap(ByteSpan file) {
  if (file.size() < 24 || le32(&file[0]) != 0xa1b23c4d || le32(&file[20]) != 1) return std::nullopt;
  std::vector<PcapRecord> records;
  size_t at = 24;
  while (at < file.size()) {
    if (file.size() - at < 16) return std::nullopt;
    PcapRecord r{le32(&file[at]), le32(&file[at + 4]), le32(&file[at + 12]), {}};
    uint32_t captured = le32(&file[at + 8]);
    at += 16;
    if (file.size() - at < captured || r.nanoseconds >= 1'000'000'000) return std::nullopt;
    r.data.assign(file.begin() + ptrdiff_t(at), file.begin() + ptrdiff_t(at + captured));
    at += captured;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace nb::test
