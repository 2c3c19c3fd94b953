// The guests of one gateway. With one guest (the default) every browser
// drives it, whatever the path, exactly as a single-guest gateway does.
// With several, the request path names the guest: "/" is "default",
// "/NAME" is NAME (1 to 64 of A-Z a-z 0-9 . _ -); a new name gets a guest
// of its own while fewer than the maximum exist. A guest whose browser has
// been gone for `guestLinger` (120 s) is removed with its flows, checked
// every `guestSweep` (10 s).
//
// Each guest's log lines carry its name ("[alice] DHCP OFFER ...") when
// there can be several.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "flows/destination_rules.hpp"
#include "guest.hpp"
#include "guest_budget.hpp"
#include "guest_memory.hpp"
#include "log.hpp"
#include "memory_budgets.hpp"

namespace nb {

class BrowserConnection;
class PacketCapture;

inline constexpr Duration guestLinger = 120s;
inline constexpr Duration guestSweep = 10s;
inline constexpr size_t maxGuestNameLen = 64;

// What every guest of the gateway is made with.
struct GuestSettings {
  GuestBudget budget;
  DestinationRules rules;
  bool tcpOptions = false;
  // Each guest's memory budgets, and the gateway's, which they share.
  MemoryBudgets memory;
};

// The guest name a request target asks for: "/" -> "default", "/alice" ->
// "alice" (any query dropped); nothing when the path is not such a name.
std::optional<std::string> guestNameForTarget(std::string_view target);

class Guests {
 public:
  Guests(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver, Log& log,
         size_t maxGuests, GuestSettings settings);
  ~Guests();
  Guests(const Guests&) = delete;
  Guests& operator=(const Guests&) = delete;

  enum class Refusal { None, NoSuchPath, Full };
  struct Admission {
    Guest* guest = nullptr;
    // The guest's current browser connection, which a new one replaces.
    std::weak_ptr<BrowserConnection>* browser = nullptr;
    Refusal refusal = Refusal::None;
  };
  // The guest a browser on `target` is to drive, made when new. A refusal
  // is logged: a path that names no guest at once, a full gateway at most
  // once a second.
  Admission admit(std::string_view target);
  // Ends every browser connection (the listener is going away).
  void closeBrowsers();

  // Each guest's frames go to the capture `open` makes for its name (from
  // now on, and for every guest made later); nullptr: that guest has none.
  using CaptureOpener = std::function<std::unique_ptr<PacketCapture>(const std::string& name)>;
  void captureWith(CaptureOpener open);
  // Ends every capture, writing out what is buffered.
  void endCaptures();

  // Every guest in turn, with its current browser connection (nullptr:
  // none) and its capture (nullptr: none).
  void forEach(const std::function<void(const Guest&, const BrowserConnection*,
                                        const PacketCapture*)>& visit) const;
  // For lines of the gateway as a whole.
  Log& log() { return log_; }

  bool several() const { return maxGuests_ > 1; }
  size_t size() const { return guests_.size(); }
  // The guest under `name`, or nullptr.
  Guest* find(const std::string& name);
  // The guest forwarded ports lead to: "default", made when needed.
  Guest& defaultGuest();
  // What the guests' flow buffers hold together.
  const MemoryPool& memory() const { return pool_; }

 private:
  struct Entry;
  Entry& create(const std::string& name);
  void sweep();

  boost::asio::io_context& io_;
  Clock& clock_;
  HostNetwork& net_;
  Resolver& resolver_;
  Log& log_;
  const size_t maxGuests_;
  const GuestSettings settings_;
  // Before the guests, which leave it as they go.
  MemoryPool pool_;
  std::map<std::string, std::unique_ptr<Entry>> guests_;
  std::unique_ptr<Timer> sweeper_;
  CaptureOpener openCapture_;
  std::optional<TimePoint> lastFullLine_;
  uint64_t fullHeldBack_ = 0;
};

}  // namespace nb
