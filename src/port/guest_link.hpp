// The outgoing side of a browser connection as the rest of the gateway sees
// it: a bounded queue of frames for the guest.
#pragma once

#include "packet/bytes.hpp"

namespace nb {

class GuestLink {
 public:
  virtual ~GuestLink() = default;
  // Room for one frame of at most `maxLen` bytes at the tail of the outgoing
  // queue, or an empty span when the frame has to be dropped (the queue is
  // at its hard limit). Frames are built in place, so payload is copied
  // once, straight into the queue.
  virtual MutableByteSpan reserveFrame(size_t maxLen) = 0;
  // Queues the first `len` bytes of the span last reserved as one message.
  virtual void commitFrame(size_t len) = 0;
  // True while the queue is above its high-water mark: producers of host
  // data pause until the guest's linkDrained() resumes them.
  virtual bool congested() const = 0;
};

}  // namespace nb
