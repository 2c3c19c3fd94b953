#include "guest/stream_receiver.hpp"

namespace nbguest {

StreamReceiver::StreamReceiver(uint32_t rcvNxt, uint32_t window, Deliver deliver)
    : rcvNxt_(rcvNxt), window_(window), deliver_(std::move(deliver)) {}

void StreamReceiver::deliverFrom(uint64_t at, nb::ByteSpan data) {
  if (at + data.size() <= delivered_ || at > delivered_) return;
  nb::ByteSpan fresh = data.subspan(size_t(delivered_ - at));
  deliver_(fresh);
  delivered_ += fresh.size();
  rcvNxt_ += uint32_t(fresh.size());
}

void StreamReceiver::takeFin() {
  if (finished_ || !finAt_ || *finAt_ != delivered_) return;
  rcvNxt_ += 1;
  finished_ = true;
}

bool StreamReceiver::take(uint32_t seq, nb::ByteSpan data, bool fin) {
  if (finished_) return true;
  // Where the segment starts against rcvNxt; anything at or beyond the
  // window's end is not taken.
  int64_t offset = int32_t(seq - rcvNxt_);
  if (offset >= int64_t(window_)) return true;
  if (offset + int64_t(data.size()) > int64_t(window_)) {
    data = data.first(size_t(int64_t(window_) - offset));
    fin = false;
  }
  int64_t end = offset + int64_t(data.size());
  if (end < 0 || (offset < 0 && end == 0 && !fin)) return true;  // wholly old
  uint64_t at = uint64_t(int64_t(delivered_) + offset);
  if (fin && !finAt_) finAt_ = at + data.size();

  if (offset > 0) {
    // After a gap: held, up to twice the window in all however the
    // gateway cuts its segments.
    if (data.empty() || heldBytes_ + data.size() > 2 * uint64_t(window_)) return true;
    nb::Bytes& slot = held_[at];
    if (data.size() > slot.size()) {
      heldBytes_ += data.size() - slot.size();
      slot.assign(data.begin(), data.end());
    }
    return true;
  }
  deliverFrom(at, data);
  bool filled = false;
  while (!held_.empty() && held_.begin()->first <= delivered_) {
    auto it = held_.begin();
    deliverFrom(it->first, it->second);
    heldBytes_ -= it->second.size();
    held_.erase(it);
    filled = true;
  }
  takeFin();
  return filled || finished_;
}

}  // namespace nbguest
