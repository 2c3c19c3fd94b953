// Finding the guest's card when no frame of the guest has shown it yet.
//
// Connections we open towards the guest (forwarded ports) go to the MAC of
// the guest's latest frame. After a restart of the gateway a guest that
// only serves (an SSH daemon, a web server) may send nothing for hours,
// and its forwarded ports would stay dead until it did. So we ask, as a
// router asks for a host on its link: an ARP request for the leased
// address from the gateway's, whose answer shows the MAC; whoever waits
// for it goes on at once.
//
// Requests go out at most once per `guestMacProbeInterval`, however many
// connections wait; a waiter's own retransmissions ask again. At most
// `maxGuestMacWaiters` wait at once: beyond that a waiter is not kept, and
// its own retransmission finds the MAC once it is known.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace nb {

inline constexpr Duration guestMacProbeInterval = 1s;
inline constexpr size_t maxGuestMacWaiters = 1024;

class GuestMacProbe {
 public:
  explicit GuestMacProbe(const Clock& clock) : clock_(clock) {}

  // Keeps `found` (when given) to run once the guest has answered. True
  // when a request is due now.
  bool ask(std::function<void()> found);
  // True while someone waits for an answer: a reply then is ours.
  bool asking() const { return asking_; }
  // The guest has answered: every waiter runs, once.
  void answered();

 private:
  const Clock& clock_;
  std::optional<TimePoint> lastRequest_;
  std::vector<std::function<void()>> waiters_;
  bool asking_ = false;
};

}  // namespace nb
