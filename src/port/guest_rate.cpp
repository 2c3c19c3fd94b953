/*
 * Limits bytes per direction and new flows with token buckets that no tick refills: a bucket
 * stores a deficit and the moment it was measured, and each query credits the time since. Flows
 * read room() and report what they used through take(), while datagrams and new flows are admitted
 * or refused at once. A flow short of room leaves a callback with whenRoom(), and the lane's
 * single timer leads to resumeLane(), which runs the whole list.
 */
#include "port/guest_rate.hpp"

#include <algorithm>

namespace nb {
namespace {

using Wide = unsigned __int128;

constexpr uint64_t nanosPerSecond = 1'000'000'000;

uint64_t nanosOf(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0 ? 0 : uint64_t(ns);
}

uint64_t clampToU64(Wide v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }

// Tokens that come in `d` at `rate` a second, whole ones only.
uint64_t tokensIn(Duration d, uint64_t rate) {
  // The product is formed in 128 bits because nanoseconds times a large rate can exceed 64.
  return clampToU64(Wide(nanosOf(d)) * rate / nanosPerSecond);
}

}  // namespace

TokenBucket::TokenBucket(uint64_t rate, uint64_t burst, TimePoint now)
    : rate_(std::max<uint64_t>(rate, 1)), burst_(burst), at_(now) {}

TokenBucket::Wide TokenBucket::lackAt(TimePoint now) const {
  // A `now` at or before `at_` brings nothing, which also keeps a negative span out of the sum.
  Wide came = now > at_ ? Wide(nanosOf(now - at_)) * rate_ : 0;
  return lack_ > came ? lack_ - came : 0;
}

uint64_t TokenBucket::available(TimePoint now) const {
  // Rounded up, so a token that is partly back still counts as missing: with a burst of 10 and a
  // lack of 1 token-nanosecond, 9 are available.
  Wide missing = (lackAt(now) + nanosPerSecond - 1) / nanosPerSecond;
  return missing >= burst_ ? 0 : burst_ - uint64_t(missing);
}

void TokenBucket::take(uint64_t n, TimePoint now) {
  lack_ = lackAt(now) + Wide(n) * nanosPerSecond;
  // Never moved back, or the same stretch of time would be credited twice.
  at_ = std::max(at_, now);
}

bool TokenBucket::tryTake(uint64_t n, TimePoint now) {
  if (available(now) < n) return false;
  take(n, now);
  return true;
}

Duration TokenBucket::timeUntil(uint64_t n, TimePoint now) const {
  if (n > burst_) return Duration::max();
  Wide allowed = Wide(burst_ - n) * nanosPerSecond;
  Wide lack = lackAt(now);
  if (lack <= allowed) return Duration::zero();
  // Rounded up so the wait does not end just before the token is whole: one token short at rate 3
  // gives 333333334 ns.
  Wide ns = (lack - allowed + rate_ - 1) / rate_;
  constexpr auto most = uint64_t(std::chrono::nanoseconds::max().count());
  return std::chrono::nanoseconds(int64_t(std::min<Wide>(ns, most)));
}

GuestRate::GuestRate(Clock& clock) : clock_(clock) {
  for (Lane& l : lanes_) l.timer = clock_.makeTimer();
  lane(RateDirection::ToGuest).queued = true;
}

GuestRate::~GuestRate() = default;

void GuestRate::set(const RateLimits& limits) {
  limits_ = limits;
  TimePoint now = clock_.now();
  auto bucket = [&](uint64_t rate) -> std::optional<TokenBucket> {
    if (rate == 0) return std::nullopt;
    // At least one token, since a burst rounded down to 0 would refuse every flow for good.
    return TokenBucket(rate, std::max<uint64_t>(1, tokensIn(rateBurst, rate)), now);
  };
  const uint64_t rates[] = {limits.toGuest, limits.fromGuest};
  for (size_t i = 0; i < 2; ++i) {
    Lane& l = lanes_[i];
    l.bucket = bucket(rates[i]);
    if (!l.bucket) continue;
    uint64_t interval = std::max<uint64_t>(tokensIn(rateResumeInterval, rates[i]), rateResumeLeast);
    // Capped at the burst, because timeUntil() answers Duration::max() for more and the waiting
    // flows would not be resumed.
    l.resumeRoom = std::min(interval, l.bucket->burst());
  }
  flows_ = bucket(limits.flows);
}

size_t GuestRate::room(RateDirection d) const {
  const Lane& l = lane(d);
  if (!l.bucket) return SIZE_MAX;
  // Flows resumed earlier in the same round may already be back in `waiters`; without `resuming`
  // the later ones would find no room.
  if (l.queued && !l.waiters.empty() && !l.resuming) return 0;
  return size_t(std::min<uint64_t>(l.bucket->available(clock_.now()), SIZE_MAX));
}

size_t GuestRate::most(RateDirection d) const {
  const Lane& l = lane(d);
  return l.bucket ? size_t(std::min<uint64_t>(l.bucket->burst(), SIZE_MAX)) : SIZE_MAX;
}

void GuestRate::take(RateDirection d, size_t n) {
  if (Lane& l = lane(d); l.bucket) l.bucket->take(n, clock_.now());
}

bool GuestRate::admit(RateDirection d, size_t n) {
  Lane& l = lane(d);
  return !l.bucket || l.bucket->tryTake(n, clock_.now());
}

bool GuestRate::admitFlow() { return !flows_ || flows_->tryTake(1, clock_.now()); }

void GuestRate::whenRoom(RateDirection d, std::function<void()> resume) {
  Lane& l = lane(d);
  l.waiters.push_back(std::move(resume));
  // A timer already running serves this flow too; resumeLane() checks the bucket again when it
  // fires.
  if (l.timer->armed()) return;
  Duration wait = l.bucket ? l.bucket->timeUntil(l.resumeRoom, clock_.now()) : Duration::zero();
  l.timer->start(wait, [this, &l] { resumeLane(l); });
}

void GuestRate::resumeLane(Lane& l) {
  // What came may have gone meanwhile (to datagrams, or to bytes a window
  // had offered): the flows wait on until it is there.
  if (l.bucket) {
    Duration wait = l.bucket->timeUntil(l.resumeRoom, clock_.now());
    if (wait > Duration::zero()) return l.timer->start(wait, [this, &l] { resumeLane(l); });
  }
  // Flows that wait on wait again in the order they were resumed, so
  // starting at the second lets each go first in turn: the first to wait
  // does not always take what has come.
  std::vector<std::function<void()>> resumed = std::move(l.waiters);
  l.waiters.clear();
  size_t first = resumed.size() > 1 ? 1 : 0;
  l.resuming = true;
  // Waiters A, B, C run as B, C, A; if all wait again, the next round runs C, A, B.
  for (size_t i = 0; i < resumed.size(); ++i) resumed[(first + i) % resumed.size()]();
  l.resuming = false;
}

}  // namespace nb
