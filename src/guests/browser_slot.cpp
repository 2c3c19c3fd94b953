/*
 * Hands a guest's single browser slot to the newest link and closes the link it displaces.
 */
#include "guests/browser_slot.hpp"

namespace nb {

void BrowserSlot::attach(std::shared_ptr<GuestLink> link, const ClientKey& client) {
  std::shared_ptr<GuestLink> previous = link_.lock();
  // A link already closed counts as no predecessor: the newcomer is then a connect but not a
  // replacement.
  if (previous && previous->closed()) previous.reset();
  link_ = std::move(link);
  client_ = client;
  ++counts_.browserConnects;
  if (!previous) return;
  ++counts_.browserReplacements;
  previous->close();
}

GuestLink* BrowserSlot::open() const {
  auto link = link_.lock();
  return link && !link->closed() ? link.get() : nullptr;
}

bool BrowserSlot::heldBy(const ClientKey& client) const { return open() && client_ == client; }

void BrowserSlot::close() {
  if (GuestLink* link = open()) link->close();
}

}  // namespace nb
