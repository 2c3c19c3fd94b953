// A flow and its guest's memory budget: what still fits, and the wait for
// room when nothing does.
#include "flows/tcp_flow.hpp"
#include "guest.hpp"

namespace nb {

size_t TcpFlow::fitting(const ByteQueue& queue) const { return queue.fitting(memory_.room()); }

bool TcpFlow::windowShortOfMemory() const {
  size_t free = tuning_.hostWriteBuffer - toHost_.size();
  return freeWindow() < std::min<size_t>(free, tuning_.windowLimit);
}

bool TcpFlow::memoryForRead() {
  if (fitting(toGuest_) >= mss()) return true;
  holdBackForMemory(memory_.refusal());
  return false;
}

void TcpFlow::holdBackForMemory(Drop why) {
  // Counted once a wait, not for every segment that finds it so.
  if (!memoryWaiting_) guest_.drops.count(why);
  waitForMemory(why);
}

void TcpFlow::waitForMemory(Drop why) {
  if (memoryWaiting_) return;
  memoryWaiting_ = true;
  memory_.whenRoom(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onMemoryRoom();
      },
      why == Drop::OutOfMemory);
}

void TcpFlow::onMemoryRoom() {
  memoryWaiting_ = false;
  if (ended_) return;
  // A window the guest saw close, or fall below the mark, is announced
  // now that it has opened, rather than left to the guest's probes.
  uint32_t window = advertisedWindow();
  bool reopened = window > lastWindow_ &&
                  (lastWindow_ == 0 || (lastWindow_ < tuning_.windowUpdateMark &&
                                        window >= tuning_.windowUpdateMark));
  if (synAcked() && reopened && !guestFinReceived(state_)) sendAck();
  readHost();
}

}  // namespace nb
