#include "port/guest_memory.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace nb {
namespace {

size_t left(size_t limit, size_t used) { return limit - std::min(limit, used); }

size_t resumeRoomOf(size_t budget) {
  return std::max(std::min(budget / 8, memoryResumeMost), std::min(memoryResumeLeast, budget / 2));
}

}  // namespace

void MemoryPool::gave(size_t n) {
  held_ -= std::min(n, held_);
  givenSinceScan_ += n;
  if (waiting_.empty() || givenSinceScan_ < resumeRoomOf(limit_)) return;
  givenSinceScan_ = 0;
  // Members that still cannot take enough wait on; looking at them again
  // only after another eighth of the pool is given back keeps the cost of
  // a busy pool to a few scans per budget's worth of bytes.
  std::vector<GuestMemory*> looked = std::move(waiting_);
  waiting_.clear();
  for (GuestMemory* member : looked) {
    if (member->room() >= member->resumeRoom()) {
      member->waitingForPool_ = false;
      member->resumeSoon();
    } else {
      waiting_.push_back(member);
    }
  }
}

void MemoryPool::waitFor(GuestMemory& member) {
  if (member.waitingForPool_) return;
  member.waitingForPool_ = true;
  waiting_.push_back(&member);
}

void MemoryPool::leave(GuestMemory& member) {
  held_ -= std::min(member.held_, held_);
  --members_;
  std::erase(waiting_, &member);
  member.waitingForPool_ = false;
}

GuestMemory::GuestMemory(boost::asio::io_context& io) : io_(io) {}

GuestMemory::~GuestMemory() {
  *alive_ = false;
  if (pool_) pool_->leave(*this);
}

void GuestMemory::join(MemoryPool* pool, size_t limit) {
  if (pool_) pool_->leave(*this);
  pool_ = pool;
  limit_ = limit;
  if (pool_) {
    ++pool_->members_;
    pool_->held_ += held_;
  }
}

size_t GuestMemory::room() const {
  size_t own = left(limit_, held_);
  if (!pool_) return own;
  const MemoryPool& p = *pool_;
  size_t withinShare = left(p.share(), held_);
  size_t belowHalf = left(p.limit_ / 2, p.held_);
  return std::min({own, left(p.limit_, p.held_), std::max(withinShare, belowHalf)});
}

Drop GuestMemory::refusal() const {
  return left(limit_, held_) <= room() ? Drop::GuestMemoryFull : Drop::GatewayMemoryFull;
}

void GuestMemory::take(size_t n) {
  held_ += n;
  if (pool_) pool_->held_ += n;
}

void GuestMemory::give(size_t n) {
  held_ -= std::min(n, held_);
  givenSinceResume_ += n;
  if (pool_) pool_->gave(n);
  if (waiters_.empty() || resumePosted_) return;
  size_t needed = resumeOnAnyGive_ ? 0 : resumeRoom();
  if (givenSinceResume_ >= needed && room() >= needed) resumeSoon();
}

void GuestMemory::whenRoom(std::function<void()> resume, bool afterFailure) {
  waiters_.push_back(std::move(resume));
  resumeOnAnyGive_ |= afterFailure;
  // Room the gateway's budget withholds comes back through the pool.
  if (pool_ && refusal() == Drop::GatewayMemoryFull) pool_->waitFor(*this);
}

size_t GuestMemory::resumeRoom() const {
  return resumeRoomOf(pool_ ? std::min(limit_, pool_->limit_) : limit_);
}

void GuestMemory::resumeSoon() {
  if (resumePosted_) return;
  resumePosted_ = true;
  boost::asio::post(io_, [this, alive = alive_] {
    if (*alive) resume();
  });
}

void GuestMemory::resume() {
  resumePosted_ = false;
  resumeOnAnyGive_ = false;
  givenSinceResume_ = 0;
  // A resumed flow that is still short waits again, in the next list.
  std::vector<std::function<void()>> resumed = std::move(waiters_);
  waiters_.clear();
  for (auto& fn : resumed) fn();
}

}  // namespace nb
