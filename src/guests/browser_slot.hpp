// The browser that drives one guest. A browser's link takes the slot from
// the one before, which is closed then: a guest has one browser at a time,
// and the one replaced learns so at once, not when its next write fails.
// Every browser attached is a connect, and one that closes an open browser
// a replacement, counted in the guest's LinkCounters.
//
// The slot holds its link weakly: a browser connection keeps itself alive
// while open, and whoever remembers it must not keep it beyond its end.
#pragma once

#include <memory>

#include "config/client_address.hpp"
#include "port/guest_link.hpp"
#include "port/link_counters.hpp"

namespace nb {

class BrowserSlot {
 public:
  explicit BrowserSlot(LinkCounters& counts) : counts_(counts) {}

  // Makes `link`, of a browser from `client`, the guest's browser. The link
  // is the guest's link already (Guest::attachLink), so the one it replaces
  // is not the guest's any more when closed here, and the guest's producers
  // never find it without a link in between.
  void attach(std::shared_ptr<GuestLink> link, const ClientKey& client);
  // The browser's link while it is open; nullptr when there is none.
  GuestLink* open() const;
  // Whether the open browser is one from `client`.
  bool heldBy(const ClientKey& client) const;
  // Ends the open browser's link, if there is one.
  void close();

 private:
  LinkCounters& counts_;
  std::weak_ptr<GuestLink> link_;
  ClientKey client_;
};

}  // namespace nb
