// One guest's capture: the guest's frames, stamped and framed as pcap
// records, handed to the gateway's capture for its file. Recording never
// waits for the disk: a record that finds the writer's queue full is left
// out and counted. Made by a GatewayCapture (gateway_capture.hpp), which
// holds the bounds and says when the capture ends.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_writer.hpp"
#include "packet/bytes.hpp"

namespace nb {

class GatewayCapture;

class PacketCapture {
 public:
  // Closes the file; never waits for the writer.
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // One frame, stamped with the current time (loop thread only). When only
  // part of the frame is at hand, `originalLen` is its whole length.
  void record(ByteSpan frame);
  void record(ByteSpan frame, size_t originalLen);

  const std::string& path() const { return path_; }
  uint64_t framesCaptured() const { return captured_; }
  uint64_t framesLeftOut() const { return leftOut_; }
  // Its file failed, or the whole capture ended.
  bool ended() const;

 private:
  friend class GatewayCapture;
  PacketCapture(GatewayCapture& owner, CaptureWriter::FileId file, std::string path, bool only)
      : owner_(&owner), file_(file), path_(std::move(path)), only_(only) {}

  GatewayCapture* owner_;  // nullptr once the gateway's capture is gone
  const CaptureWriter::FileId file_;
  const std::string path_;
  const bool only_;  // the capture's only file
  uint64_t captured_ = 0;
  uint64_t leftOut_ = 0;
  bool failed_ = false;
};

}  // namespace nb
