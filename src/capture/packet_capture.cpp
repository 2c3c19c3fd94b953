/*
 * Frames pass from record() on the loop thread through filling_ to the sink on the writer thread.
 * A failed write stops the writer and leaves its text in failure_, which the loop picks up at the
 * next record() and turns into end(). Once ended_ is set, record() does nothing.
 */
#include "capture/packet_capture.hpp"

#include <chrono>
#include <cstring>

#include "capture/pcap_format.hpp"

namespace nb {

PacketCapture::PacketCapture(std::unique_ptr<CaptureSink> sink, CaptureLimits limits, Log& log)
    : sink_(std::move(sink)), limits_(limits), log_(log) {
  filling_.reserve(limits_.bufferBytes);
  auto header = pcap::fileHeader();
  // No lock is needed here, as the writer thread does not exist yet; it finds the header waiting
  // when it starts.
  filling_.assign(header.begin(), header.end());
  fileBytes_ = header.size();
  writer_ = std::thread([this] { writerLoop(); });
}

PacketCapture::~PacketCapture() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void PacketCapture::record(ByteSpan frame) { record(frame, frame.size()); }

void PacketCapture::record(ByteSpan frame, size_t originalLen) {
  if (ended_) return;
  const size_t kept = std::min<size_t>(frame.size(), pcap::snapLength);
  const size_t len = pcap::recordHeaderLen + kept;
  // Counts bytes accepted, not yet written, so the file cannot pass the limit later. A 100-byte
  // frame needs 116.
  if (fileBytes_ + len > limits_.fileBytes) {
    end("the limit of " + std::to_string(limits_.fileBytes) + " bytes is reached");
    return;
  }
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  auto header = pcap::recordHeader(now, uint32_t(kept),
                                   uint32_t(std::min<size_t>(originalLen, UINT32_MAX)));
  bool wakeWriter = false;
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) {
      failure = failure_;
    } else if (filling_.size() + len > limits_.bufferBytes) {
      ++leftOut_;
      return;
    } else {
      // If the buffer already held bytes, the writer has been woken or will see them when it next
      // tests its condition, so another notify is needless.
      wakeWriter = filling_.empty();
      filling_.insert(filling_.end(), header.begin(), header.end());
      filling_.insert(filling_.end(), frame.begin(), frame.begin() + ptrdiff_t(kept));
    }
  }
  // Logged outside the lock.
  if (!failure.empty()) return end("writing failed: " + failure);
  if (wakeWriter) wake_.notify_one();
  fileBytes_ += len;
  ++captured_;
}

void PacketCapture::end(const std::string& why) {
  ended_ = true;
  log_.printf("capture ended: %s (%llu frames captured, %llu left out)", why.c_str(),
              static_cast<unsigned long long>(captured_), static_cast<unsigned long long>(leftOut_));
}

void PacketCapture::flush() {
  std::unique_lock lock(mutex_);
  // An empty filling_ is not enough, since the swapped-out buffer may still be on its way to the
  // sink. A failure also ends the wait, because the writer is gone by then.
  written_.wait(lock, [this] { return (filling_.empty() && !writing_) || !failure_.empty(); });
}

void PacketCapture::writerLoop() {
  Bytes draining;
  draining.reserve(limits_.bufferBytes);
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !filling_.empty() || stopping_; });
    if (filling_.empty()) return;  // stopping, and everything is written
    // The emptied buffer goes back to the loop with its capacity, so the two allocations are
    // reused.
    std::swap(draining, filling_);
    writing_ = true;
    lock.unlock();
    std::string problem = sink_->write(draining);
    draining.clear();
    lock.lock();
    writing_ = false;
    if (!problem.empty()) {
      failure_ = problem;
      filling_.clear();
      written_.notify_all();
      return;
    }
    written_.notify_all();
  }
}

}  // namespace nb
