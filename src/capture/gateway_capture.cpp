/*
 * Keeps the whole capture's accounts on the loop's thread and passes the work to the writer. A
 * file gets an id, a PacketCapture and an entry in open_; its records come in through take(),
 * which checks the byte limit first and the queue second. Failures return later by id through
 * collect(), which marks the capture failed if it is still there. Once ended_ is set, no more
 * files or records are accepted, but what is queued is still written.
 */
#include "capture/gateway_capture.hpp"

#include "capture/packet_capture.hpp"
#include "capture/pcap_format.hpp"
#include "base/line_rate.hpp"

namespace nb {

std::unique_ptr<GatewayCapture> GatewayCapture::start(std::unique_ptr<CaptureStore> store,
                                                      CaptureLimits limits, const Clock& clock,
                                                      Log& log, std::function<void()> news,
                                                      std::string& error) {
  auto writer = CaptureWriter::start(std::move(store), limits.queueBytes, std::move(news), error);
  if (!writer) return nullptr;
  return std::unique_ptr<GatewayCapture>(new GatewayCapture(std::move(writer), limits, clock, log));
}

GatewayCapture::GatewayCapture(std::unique_ptr<CaptureWriter> writer, CaptureLimits limits,
                               const Clock& clock, Log& log)
    : writer_(std::move(writer)), limits_(limits), clock_(clock), log_(log) {}

GatewayCapture::~GatewayCapture() {
  // Captures may outlive this object; a null owner_ keeps their destructors from calling release()
  // on it. This runs before writer_ is destroyed, which then writes out the queue.
  for (auto& [file, capture] : open_) capture->owner_ = nullptr;
}

// --- Files ------------------------------------------------------------------------

std::unique_ptr<PacketCapture> GatewayCapture::onlyFile(const std::string& path, OpenedFile opened) {
  // roomForHeader() is tested last because it can end the whole capture.
  if (ended_ || !opened.sink || !roomForHeader()) return nullptr;
  const CaptureWriter::FileId file = nextFile_++;
  if (!writer_->adopt(file, path, std::move(opened))) return nullptr;
  return made(file, path, true);
}

std::unique_ptr<PacketCapture> GatewayCapture::open(const std::string& path) {
  if (ended_) return nullptr;
  const bool returning = made_.count(path) != 0;
  // Only new paths count. With a maximum of 2 and files made for A and B, C is refused while A may
  // be opened again.
  if (!returning && made_.size() >= limits_.maxFiles) {
    refuse(CaptureRefusal::TooManyFiles, "pcap " + path + ": not made: the capture has made " +
                                             std::to_string(limits_.maxFiles) +
                                             " files, the most for one run");
    return nullptr;
  }
  if (!roomForHeader()) return nullptr;
  // Ids are never reused, so a late report about an earlier opening of a path cannot mark the
  // capture that has the path now.
  const CaptureWriter::FileId file = nextFile_++;
  if (!writer_->open(file, path)) {
    refuse(CaptureRefusal::QueueFull, "pcap " + path + ": not opened: the writer is behind (its queue of " +
                                          std::to_string(limits_.queueBytes) + " bytes is full)");
    return nullptr;
  }
  // Added only once the writer has taken the command, so a refused opening uses up none of the
  // maxFiles places.
  made_.insert(path);
  return made(file, path, false);
}

std::unique_ptr<PacketCapture> GatewayCapture::made(CaptureWriter::FileId file,
                                                    const std::string& path, bool only) {
  // A returning file needs no header, but whether it still holds what this
  // run wrote is only known to the writer: the bound counts one always.
  bytes_ += pcap::fileHeaderLen;
  std::unique_ptr<PacketCapture> capture(new PacketCapture(*this, file, path, only));
  // open_ does not own the capture. The capture's destructor calls release(), which removes the
  // pointer before it dangles.
  open_.emplace(file, capture.get());
  return capture;
}

bool GatewayCapture::roomForHeader() {
  // Reaching the limit exactly is allowed: with a limit of 100, a 24-byte header fits at 76 bytes
  // and ends the capture at 77.
  if (bytes_ + pcap::fileHeaderLen <= limits_.totalBytes) return true;
  endAll("the limit of " + std::to_string(limits_.totalBytes) + " bytes is reached");
  return false;
}

void GatewayCapture::release(PacketCapture& capture) {
  open_.erase(capture.file_);
  // The close queues behind the file's records, so those are written first. A report that arrives
  // after this finds no entry in open_ and is logged without frame counts.
  writer_->close(capture.file_);
}

// --- Records ----------------------------------------------------------------------

GatewayCapture::Taken GatewayCapture::take(PacketCapture& from, ByteSpan header, ByteSpan data) {
  const size_t len = header.size() + data.size();
  // Tested before the writer sees the record, so the limit never cuts one in half. At 950 of 1000
  // bytes, a record of 16 + 60 would make 1026 and ends the capture for all guests.
  if (bytes_ + len > limits_.totalBytes) {
    endAll("the limit of " + std::to_string(limits_.totalBytes) + " bytes is reached");
    return Taken::Ended;
  }
  if (!writer_->write(from.file_, header, data)) {
    ++leftOut_;
    refuse(CaptureRefusal::QueueFull, "capture left out a frame: the writer is behind (its queue of " +
                                          std::to_string(limits_.queueBytes) + " bytes is full)");
    return Taken::LeftOut;
  }
  // Charged only when queued: a frame left out uses none of the limit.
  bytes_ += len;
  ++captured_;
  return Taken::Queued;
}

// --- Ends and refusals --------------------------------------------------------------

void GatewayCapture::endAll(const std::string& why) {
  // Later calls return here, so the limit is counted and logged once.
  if (ended_) return;
  ended_ = true;
  refusals_.count(CaptureRefusal::LimitReached);
  log_.printf("capture ended: %s (%llu frames captured, %llu left out)", why.c_str(),
              static_cast<unsigned long long>(captured_), static_cast<unsigned long long>(leftOut_));
}

void GatewayCapture::collect() {
  for (CaptureWriter::Report& r : writer_->takeReports()) {
    auto it = open_.find(r.file);
    // Null when the guest's capture was destroyed before its report was collected; the failure is
    // still counted and logged.
    PacketCapture* capture = it == open_.end() ? nullptr : it->second;
    if (capture) capture->failed_ = true;
    if (r.refusal != CaptureRefusal::WriteFailed) {
      refuse(r.refusal, "pcap " + r.path + ": " + r.problem);
      continue;
    }
    std::string counts;
    if (capture)
      counts = " (" + std::to_string(capture->captured_) + " frames captured, " +
               std::to_string(capture->leftOut_) + " left out)";
    // Set directly rather than through endAll(), which would count LimitReached instead of the
    // write failure.
    if (capture && capture->only_) {
      // The one file was the whole capture.
      ended_ = true;
      refusals_.count(r.refusal);
      log_.printf("capture ended: writing failed: %s%s", r.problem.c_str(), counts.c_str());
    } else {
      refuse(r.refusal, "capture of " + r.path + " ended: writing failed: " + r.problem + counts);
    }
  }
}

bool GatewayCapture::flush(Duration within) {
  bool done = writer_->flush(within);
  // Runs after a timeout too, so reports already waiting are not left behind.
  collect();
  return done;
}

void GatewayCapture::refuse(CaptureRefusal why, const std::string& line) {
  // Counted before the rate check, so the totals include refusals whose line is held back. Each
  // reason has its own rate, so a flood of one does not silence another.
  refusals_.count(why);
  uint64_t heldBack = 0;
  if (lines_[size_t(why)].allow(clock_.now(), &heldBack))
    log_.line(line + heldBackNote(heldBack));
}

}  // namespace nb
