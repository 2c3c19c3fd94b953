// A flow, its guest's memory budget and its guest's rate: what still fits,
// and the wait for room when nothing does.
#include <algorithm>

#include "tcp/tcp_flow.hpp"
#include "port/guest_port.hpp"

namespace nb {
namespace {

RateDirection rateDirectionOf(Drop why) {
  return why == Drop::TcpRateToGuest ? RateDirection::ToGuest : RateDirection::FromGuest;
}

bool isRateRefusal(Drop why) { return why == Drop::TcpRateToGuest || why == Drop::TcpRateFromGuest; }

}  // namespace

RateDirection TcpFlow::directionOf(const ByteQueue& queue) const {
  // toGuest_ fills from the host, toHost_ from the guest.
  return &queue == &toGuest_ ? RateDirection::ToGuest : RateDirection::FromGuest;
}

size_t TcpFlow::fitting(const ByteQueue& queue) const {
  return std::min(queue.fitting(memory_.room()), rateRoom(queue));
}

size_t TcpFlow::rateRoom(const ByteQueue& queue) const {
  RateDirection d = directionOf(queue);
  if (d == RateDirection::ToGuest) return rate_.room(d);
  // What a window offered and the guest has not sent yet is taken whatever
  // the rate says: the rate is owed the bytes, and the windows stay shut
  // until it has them.
  return std::max<size_t>(rate_.room(d), promised());
}

uint32_t TcpFlow::promised() const {
  uint32_t left = windowEdge_ - rcvNxt_;
  // Beyond any window: an edge behind the stream, or from before the
  // guest's SYN-ACK numbered it.
  return left <= tuning_.windowLimit ? left : 0;
}

void TcpFlow::noteWindowEdge() {
  // A window that shrinks leaves the edge where it was: the guest may
  // still send up to it.
  uint32_t edge = rcvNxt_ + lastWindow_;
  if (promised() == 0 || seqBefore(windowEdge_, edge)) windowEdge_ = edge;
}

Drop TcpFlow::refusal(const ByteQueue& queue) const {
  if (rateRoom(queue) >= queue.fitting(memory_.room())) return memory_.refusal();
  return directionOf(queue) == RateDirection::ToGuest ? Drop::TcpRateToGuest
                                                      : Drop::TcpRateFromGuest;
}

void TcpFlow::passed(const ByteQueue& queue, size_t n) { rate_.take(directionOf(queue), n); }

bool TcpFlow::windowShortOfMemory() const {
  size_t free = tuning_.hostWriteBuffer - toHost_.size();
  // A rate whose burst is less than the buffer makes no window short that
  // a full bucket would not make longer: waiting would bring nothing.
  size_t most = std::min({free, size_t(tuning_.windowLimit), rate_.most(RateDirection::FromGuest)});
  return freeWindow() < most;
}

bool TcpFlow::memoryForRead() {
  if (fitting(toGuest_) >= mss()) return true;
  holdBack(refusal(toGuest_));
  return false;
}

void TcpFlow::holdBack(Drop why) {
  // Counted once a wait, not for every segment that finds it so.
  bool& waiting = isRateRefusal(why) ? rateWaiting_[size_t(rateDirectionOf(why))] : memoryWaiting_;
  if (!waiting) guest_.drops.count(why);
  waitForRoom(why);
}

void TcpFlow::waitForRoom(Drop why) {
  if (isRateRefusal(why)) {
    RateDirection d = rateDirectionOf(why);
    if (rateWaiting_[size_t(d)]) return;
    rateWaiting_[size_t(d)] = true;
    return rate_.whenRoom(d, [weak = weak_from_this(), d] {
      auto self = weak.lock();
      if (!self) return;
      self->rateWaiting_[size_t(d)] = false;
      self->onRoom();
    });
  }
  if (memoryWaiting_) return;
  memoryWaiting_ = true;
  memory_.whenRoom(
      [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->memoryWaiting_ = false;
        self->onRoom();
      },
      why == Drop::OutOfMemory);
}

void TcpFlow::onRoom() {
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
