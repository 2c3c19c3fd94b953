// A browser link that keeps every frame sent to the guest.
#pragma once

#include <deque>

#include "port/guest_link.hpp"
#include "packet/bytes.hpp"

namespace nb::test {

class FakeLink final : public GuestLink {
 public:
  MutableByteSpan reserveFrame(size_t maxLen) override {
    if (full) return {};
    scratch_.assign(maxLen, 0);
    return scratch_;
  }
  void commitFrame(size_t len) override {
    scratch_.resize(len);
    frames.push_back(std::move(scratch_));
    scratch_.clear();
  }
  bool congested() const override { return congestedFlag; }
  size_t queuedBytes() const override {
    size_t n = 0;
    for (const Bytes& f : frames) n += f.size();
    return n;
  }
  void close() override { closedFlag = true; }
  bool closed() const override { return closedFlag; }

  // Removes and returns the oldest frame; an empty one when none is left.
  Bytes take() {
    if (frames.empty()) return {};
    Bytes f = std::move(frames.front());
    frames.pop_front();
    return f;
  }

  std::deque<Bytes> frames;
  bool congestedFlag = false;
  bool full = false;
  bool closedFlag = false;

 private:
  Bytes scratch_;
};

}  // namespace nb::test
