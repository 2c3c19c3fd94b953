// The receiving half of the synthetic guest's TCP: takes the gateway's
// segments of one connection and hands the stream on strictly in order.
//
// Only the part of a segment beyond rcvNxt is new. A segment after a gap
// (the one before it lost) is held, within the window the guest offers,
// and handed on once the gap is filled; it asks for an ACK at once, which
// the gateway reads as a duplicate ACK. So is an ACK asked for at once for
// a segment that fills a gap, and for a segment wholly old. A FIN counts
// once every byte before it has been taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "packet/bytes.hpp"

namespace nbguest {

class StreamReceiver {
 public:
  using Deliver = std::function<void(nb::ByteSpan)>;
  // `rcvNxt`: the first byte expected; `window`: bytes beyond it that may
  // be held.
  StreamReceiver(uint32_t rcvNxt, uint32_t window, Deliver deliver);

  // Takes one segment; true when it asks for an ACK at once.
  bool take(uint32_t seq, nb::ByteSpan data, bool fin);

  uint32_t rcvNxt() const { return rcvNxt_; }
  uint64_t delivered() const { return delivered_; }
  bool finished() const { return finished_; }
  uint64_t heldBytes() const { return heldBytes_; }

 private:
  // Hands on whatever of `data` (starting at stream offset `at`) lies
  // beyond what was delivered.
  void deliverFrom(uint64_t at, nb::ByteSpan data);
  void takeFin();

  uint32_t rcvNxt_;
  uint32_t window_;
  Deliver deliver_;
  uint64_t delivered_ = 0;  // the stream offset of rcvNxt_
  // Held segments by stream offset.
  std::map<uint64_t, nb::Bytes> held_;
  uint64_t heldBytes_ = 0;
  std::optional<uint64_t> finAt_;  // stream offset of the FIN, once seen
  bool finished_ = false;
};

}  // namespace nbguest
