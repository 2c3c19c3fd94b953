// The outgoing side of a browser connection as the rest of the gateway sees
// it: a bounded queue of frames for the guest, and the connection's end.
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
  // Bytes waiting in the outgoing queue.
  virtual size_t queuedBytes() const = 0;
  // Ends the connection, and with it the link, which stops being the
  // guest's; later calls do nothing.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

}  // namespace nb
