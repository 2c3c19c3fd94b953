// The capture of a whole gateway: every guest's file, written by one
// thread however many guests there are, within bounds that are the
// gateway's.
//
// Each guest records through a PacketCapture of its own, which hands its
// records to the one CaptureWriter (capture_writer.hpp) and never waits for
// it. What this side keeps, on the loop's thread:
//  - the bytes of all files together, against the limit (-pcap-limit); each
//    opening of a file counts a file header. When the next record would
//    pass the limit, the capture ends for every guest, with one log line.
//  - the paths this run has made files for, at most maxCaptureFiles. A
//    guest name that returns after its guest was removed gets its earlier
//    file again, appended to (see capture_file.hpp), so that its frames
//    stay in one file in the order they were seen, and a name never takes
//    a file of its own invention that another guest's name could clash
//    with.
//  - the refusals, by reason (capture_refusal.hpp). Each is logged at most
//    once a second per reason, with the number held back, since a guest
//    can repeat them.
// The writer's reports (a file it could not open or write) come back
// through collect(), which the writer's `news` has the loop run.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "capture/capture_limits.hpp"
#include "capture/capture_refusal.hpp"
#include "capture/capture_sink.hpp"
#include "capture/capture_writer.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/line_rate.hpp"

namespace nb {

class PacketCapture;

class GatewayCapture {
 public:
  // Starts the writer thread. `news` is called on that thread when it has
  // reports: it must have the loop run collect(). nullptr, with the
  // system's reason in `error`, when no thread can be made.
  static std::unique_ptr<GatewayCapture> start(std::unique_ptr<CaptureStore> store,
                                               CaptureLimits limits, const Clock& clock, Log& log,
                                               std::function<void()> news, std::string& error);
  // Writes out what is queued, then stops the writer. A guest's capture
  // that is still there records nothing from then on.
  ~GatewayCapture();
  GatewayCapture(const GatewayCapture&) = delete;
  GatewayCapture& operator=(const GatewayCapture&) = delete;

  // The capture's only file, which the caller opened itself (one guest's,
  // at the start): when it fails, the capture ends.
  std::unique_ptr<PacketCapture> onlyFile(const std::string& path, OpenedFile opened);
  // A guest's file at `path`, opened by the writer. nullptr when the
  // capture has ended or the file is refused now (counted and logged).
  std::unique_ptr<PacketCapture> open(const std::string& path);

  // Counts and logs what the writer reported, and ends the captures of the
  // files concerned.
  void collect();
  // Waits until what is queued is written, for at most `within`, then
  // collects. False when the writer did not finish in time.
  bool flush(Duration within = captureFinishTimeout);

  uint64_t framesCaptured() const { return captured_; }
  uint64_t framesLeftOut() const { return leftOut_; }
  uint64_t bytes() const { return bytes_; }  // counted against the limit
  const CaptureRefusals& refusals() const { return refusals_; }
  bool ended() const { return ended_; }

 private:
  friend class PacketCapture;
  enum class Taken { Queued, LeftOut, Ended };

  GatewayCapture(std::unique_ptr<CaptureWriter> writer, CaptureLimits limits, const Clock& clock,
                 Log& log);
  std::unique_ptr<PacketCapture> made(CaptureWriter::FileId file, const std::string& path, bool only);
  bool roomForHeader();
  // A record for `from`'s file.
  Taken take(PacketCapture& from, ByteSpan header, ByteSpan data);
  void release(PacketCapture& capture);
  void endAll(const std::string& why);
  // Counts `why` and logs `line` unless a line of that reason went out in
  // the last second.
  void refuse(CaptureRefusal why, const std::string& line);

  std::unique_ptr<CaptureWriter> writer_;
  const CaptureLimits limits_;
  const Clock& clock_;
  Log& log_;
  uint64_t bytes_ = 0;
  uint64_t captured_ = 0;
  uint64_t leftOut_ = 0;
  bool ended_ = false;
  CaptureRefusals refusals_;
  std::unordered_set<std::string> made_;  // paths with a file this run
  CaptureWriter::FileId nextFile_ = 1;
  std::unordered_map<CaptureWriter::FileId, PacketCapture*> open_;
  std::array<LineRate, size_t(CaptureRefusal::Count)> lines_{};
};

}  // namespace nb
