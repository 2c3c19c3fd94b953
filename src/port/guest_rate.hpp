// How fast a guest's flows may go (-guest-rate, -guest-flow-rate): the
// bytes they carry each second towards the guest and from it, and the new
// flows the guest opens each second. rate_limits.hpp says how large the
// limits are.
//
// Each limit is a token bucket: tokens come at the rate, a bucket holds at
// most a burst's worth (rateBurst of them), and starts full. A byte or a
// flow passes by taking a token. The bucket is kept as what it lacks of a
// full one at a moment, in token-nanoseconds (a token is 10^9 of them,
// and each nanosecond brings `rate`): taking n tokens adds n * 10^9, time
// takes away. Integers throughout, so nothing is lost to rounding however
// many small takes there are; only what is held is rounded down to whole
// tokens.
//
// The levers are those of the memory budget (guest_memory.hpp), pulled the
// same way. A TCP flow asks room() before it reads its host (towards the
// guest) and before it offers a window (from the guest); short of it, the
// host is not read, the window offers only what fits (nothing below a
// segment), and the flow waits (whenRoom) until rateResumeInterval's worth
// has come back. The waiting flows are resumed together, by one timer,
// each time starting one further along. Towards the guest, room() is
// nothing to any other flow while flows wait, so that none jumps the
// queue and each read is a useful one; the flows of one guest share its
// rate. From the guest, a window once offered is a promise the flow keeps
// (tcp_flow.hpp), so room() is what the bucket holds, whoever waits. A
// datagram (UDP, an echo) passes whole or not at all (admit), whoever
// waits: it is dropped beyond the rate, as a congested link drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "config/rate_limits.hpp"

namespace nb {

// Tokens that come at `rate` a second, at most `burst` held.
class TokenBucket {
 public:
  // Full at `now`. `rate` at least 1.
  TokenBucket(uint64_t rate, uint64_t burst, TimePoint now);

  uint64_t rate() const { return rate_; }
  uint64_t burst() const { return burst_; }
  // Whole tokens held at `now`.
  uint64_t available(TimePoint now) const;
  // Takes `n` tokens at `now`; more than are held leaves a debt that the
  // tokens to come pay first.
  void take(uint64_t n, TimePoint now);
  // Takes `n` tokens when that many are held; false, taking none, when not.
  bool tryTake(uint64_t n, TimePoint now);
  // How long after `now` until `n` tokens are held: zero when they are;
  // Duration::max() when `n` is more than a burst.
  Duration timeUntil(uint64_t n, TimePoint now) const;

 private:
  using Wide = unsigned __int128;
  // What the bucket lacks of a full one at `now` (token-nanoseconds).
  Wide lackAt(TimePoint now) const;

  uint64_t rate_;
  uint64_t burst_;
  // What it lacked at `at_`: at most a burst's worth, save for a debt.
  Wide lack_ = 0;
  TimePoint at_;
};

enum class RateDirection : uint8_t { ToGuest, FromGuest };

class GuestRate {
 public:
  explicit GuestRate(Clock& clock);
  ~GuestRate();
  GuestRate(const GuestRate&) = delete;
  GuestRate& operator=(const GuestRate&) = delete;

  // From now on the guest is held to `limits` (0: none), its buckets full.
  // Flows that wait are resumed as before.
  void set(const RateLimits& limits);
  const RateLimits& limits() const { return limits_; }

  // Bytes a flow may take now in direction `d`; SIZE_MAX without a limit.
  // Towards the guest, nothing while flows wait, outside their resumption.
  size_t room(RateDirection d) const;
  // The most room() can be in direction `d`: a burst; SIZE_MAX without a
  // limit.
  size_t most(RateDirection d) const;
  // `n` bytes have passed.
  void take(RateDirection d, size_t n);
  // A datagram of `n` bytes: true, and taken, when the bucket holds them.
  bool admit(RateDirection d, size_t n);
  // A new flow: true, and a token taken, within the flow rate.
  bool admitFlow();
  // Runs `resume` once, from a timer of the clock, when rateResumeInterval's
  // worth of bytes (at least rateResumeLeast, at most a burst) is held
  // again in direction `d`, however much was taken while it waited.
  void whenRoom(RateDirection d, std::function<void()> resume);
  size_t waiting(RateDirection d) const { return lane(d).waiters.size(); }

 private:
  struct Lane {
    std::optional<TokenBucket> bucket;
    std::unique_ptr<Timer> timer;
    std::vector<std::function<void()>> waiters;
    // Bytes held that resume the waiting flows.
    uint64_t resumeRoom = 0;
    // Flows that wait go first (towards the guest).
    bool queued = false;
    bool resuming = false;
  };
  Lane& lane(RateDirection d) { return lanes_[size_t(d)]; }
  const Lane& lane(RateDirection d) const { return lanes_[size_t(d)]; }
  void resumeLane(Lane& lane);

  Clock& clock_;
  RateLimits limits_;
  Lane lanes_[2];
  std::optional<TokenBucket> flows_;
};

}  // namespace nb
