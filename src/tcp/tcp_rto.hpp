// The retransmission timeout of one flow: the estimator of RFC 6298 with
// our own floor and ceiling, and exponential backoff.
#pragma once

#include <algorithm>

#include "base/clock.hpp"
#include "tcp/tcp_limits.hpp"

namespace nb {

class RtoEstimator {
 public:
  // The timeout to arm now, backoff included.
  Duration current() const { return rto_; }

  // A round-trip time measured on a segment sent only once (Karn's rule:
  // the caller never samples a retransmitted segment). Also ends any
  // backoff.
  void sample(Duration rtt) {
    if (!haveSample_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      haveSample_ = true;
    } else {
      Duration err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttvar_ = (3 * rttvar_ + err) / 4;
      srtt_ = (7 * srtt_ + rtt) / 8;
    }
    rto_ = clamp(srtt_ + std::max<Duration>(granularity, 4 * rttvar_));
  }

  // The timer expired: wait twice as long for the next attempt.
  void backoff() { rto_ = clamp(2 * rto_); }

  // New data was acknowledged without a sample (every segment it covered
  // had been retransmitted). The path works again, so the backoff ends:
  // otherwise a guest that drops whatever follows a gap would have all its
  // data acknowledged through retransmissions, never give a sample, and
  // see the timeout climb to the ceiling while the flow crawls.
  void progress() {
    rto_ = haveSample_ ? clamp(srtt_ + std::max<Duration>(granularity, 4 * rttvar_))
                       : tcplimit::initialRto;
  }

 private:
  static constexpr Duration granularity = 1ms;
  static Duration clamp(Duration d) {
    return std::clamp<Duration>(d, tcplimit::minRto, tcplimit::maxRto);
  }

  Duration rto_ = tcplimit::initialRto;
  Duration srtt_{};
  Duration rttvar_{};
  bool haveSample_ = false;
};

}  // namespace nb
