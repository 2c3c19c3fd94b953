// What the guests' flows may hold in their buffers: bytes waiting for a
// host, host bytes waiting for the guest's acknowledgment, guest data held
// after a gap, datagrams a forwarded client has sent. Each guest has a
// budget of its own (GuestMemory), and the gateway one for all guests
// together (MemoryPool); memory_budgets.hpp says how large they are.
//
// A flow asks for room before it takes bytes, and is charged for the
// memory it then holds (take, give). Without room it advertises a smaller
// window, stops reading its host and waits (whenRoom); it is resumed on
// the loop's next turn once the guest may take `resumeRoom()` again and at
// least that much has been given back since the last resumption, so a
// trickle of freed bytes never wakes every waiting flow. Nothing already
// acknowledged is ever given up to make room.
//
// Sharing the pool. A guest may take up to its equal share of the pool
// (the pool's budget over its members) while the pool has room; beyond
// that share only while the pool stays at most half full. When the budgets
// add up to more than the pool, a guest that holds much thus leaves the
// second half to the guests that hold less than their share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "packet/drops.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class GuestMemory;

// The most that resumeRoom() asks to be given back (bytes): with a large
// budget an eighth of it would keep flows waiting long after they could
// go on.
inline constexpr size_t memoryResumeMost = 8 * 1024 * 1024;
// The least it asks for (bytes), unless the budget is smaller than two:
// a buffer chunk of the larger kind of TCP flow (tcp_limits.hpp, which
// checks that they agree), so that a resumed flow can take one.
inline constexpr size_t memoryResumeLeast = 64 * 1024;

class MemoryPool {
 public:
  explicit MemoryPool(size_t limit) : limit_(limit) {}
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  size_t limit() const { return limit_; }
  size_t held() const { return held_; }
  size_t members() const { return members_; }
  // Each member's equal part of the budget.
  size_t share() const { return limit_ / (members_ > 0 ? members_ : 1); }

 private:
  friend class GuestMemory;
  void gave(size_t n);
  // `member` has flows waiting for the pool to free room.
  void waitFor(GuestMemory& member);
  void leave(GuestMemory& member);

  size_t limit_;
  size_t held_ = 0;
  size_t members_ = 0;
  // Given back since the waiting members were last looked at.
  size_t givenSinceScan_ = 0;
  std::vector<GuestMemory*> waiting_;
};

class GuestMemory {
 public:
  // Without a pool and without a budget until join(); `io` runs the
  // resumptions.
  explicit GuestMemory(boost::asio::io_context& io);
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // From now on the guest shares `pool` (nullptr: none), with a budget of
  // `limit` bytes of its own. Only while it holds nothing.
  void join(MemoryPool* pool, size_t limit);

  size_t limit() const { return limit_; }
  size_t held() const { return held_; }
  // Bytes the guest may take now.
  size_t room() const;
  // Which budget keeps room() low: the guest's own or the gateway's.
  Drop refusal() const;

  void take(size_t n);
  void give(size_t n);

  // Runs `resume` once, on a later turn of the loop, when there is room
  // again (see above); after a failed allocation, as soon as any memory
  // is given back.
  void whenRoom(std::function<void()> resume, bool afterFailure = false);
  size_t waiting() const { return waiters_.size(); }
  // The room that resumes waiting flows: an eighth of the budget (of the
  // pool's, when smaller), at most memoryResumeMost, and at least
  // memoryResumeLeast, unless the budget is smaller than two of that.
  size_t resumeRoom() const;

 private:
  friend class MemoryPool;
  void resumeSoon();
  void resume();

  boost::asio::io_context& io_;
  MemoryPool* pool_ = nullptr;
  size_t limit_ = SIZE_MAX;
  size_t held_ = 0;
  size_t givenSinceResume_ = 0;
  std::vector<std::function<void()>> waiters_;
  bool resumePosted_ = false;
  bool resumeOnAnyGive_ = false;
  bool waitingForPool_ = false;
  // Tells a posted resumption that the guest is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nb
