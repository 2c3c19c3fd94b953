// The bounds of a gateway's capture, in one place. Every guest's file goes
// through one writer thread, so each bound is the gateway's, whatever the
// number of guests or of names that come and go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"

namespace nb {

// Frames and their record headers waiting for the writer, all guests
// together. A frame that finds no room is left out of the capture and
// counted; the loop never waits for the disk.
inline constexpr size_t captureQueueBytes = 4 * 1024 * 1024;  // bytes
// Files one run of the gateway makes at most, one per guest name. Above
// the most guests served at once (-guests allows 10000), so only names
// that come and go run into it; it bounds the inodes and the writer's
// table of names as the byte limit bounds the bytes.
inline constexpr size_t maxCaptureFiles = 16384;  // files
// How long the end of the process waits for the writer to write out what
// is queued: a hung disk must not keep SIGTERM from ending it.
inline constexpr Duration captureFinishTimeout = 10s;

struct CaptureLimits {
  // The capture ends before its files together pass this (-pcap-limit).
  // Each opening of a file counts its 24-byte file header, written or not.
  uint64_t totalBytes = uint64_t(1) << 30;  // bytes
  size_t queueBytes = captureQueueBytes;    // bytes
  size_t maxFiles = maxCaptureFiles;        // files
};

}  // namespace nb
