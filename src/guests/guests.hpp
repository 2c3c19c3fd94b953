// The guests of one gateway. With one guest (the default) every browser
// drives it, whatever the path, exactly as a single-guest gateway does.
// With several, the request path names the guest: "/" is "default",
// "/NAME" is NAME (1 to 64 of A-Z a-z 0-9 . _ -); a new name gets a guest
// of its own while fewer than the maximum exist.
//
// Who may drive a guest that exists:
//  - One guest, or several with access tokens: any browser let in; a new
//    one replaces the one before. A guest whose browser has been gone for
//    `guestLinger` (120 s) is removed with its flows, checked every
//    `guestSweep` (10 s).
//  - Several without tokens (sessions): a guest belongs to the browser
//    that made it. That browser is given a session secret
//    (session_cookie.hpp); a later browser on the name drives the guest
//    only with that secret, and is refused (InUse) without it. A guest
//    whose browser left is kept for its owner's reload for `ownerGrace`,
//    then removed and its name free for anyone; one its browser left before
//    it had sent a frame or had a flow holds nothing worth keeping and goes
//    at the next sweep, every `sessionSweep`. So a connection that upgrades
//    and closes holds a name for a second, not for minutes.
// With tokens, each guest remembers the token that let its browser in; a
// reload of the token file that takes that token away ends the guest's
// session: its browser is closed and its flows with it.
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
#include <vector>

#include "base/clock.hpp"
#include "config/destination_rules.hpp"
#include "guest/guest.hpp"
#include "guests/browser_slot.hpp"
#include "port/guest_budget.hpp"
#include "port/guest_memory.hpp"
#include "guests/access_tokens.hpp"
#include "base/log.hpp"
#include "port/log_limiter.hpp"
#include "config/memory_budgets.hpp"
#include "config/rate_limits.hpp"

namespace nb {

class PacketCapture;

inline constexpr Duration guestLinger = 120s;
inline constexpr Duration guestSweep = 10s;
inline constexpr Duration ownerGrace = 30s;
inline constexpr Duration sessionSweep = 1s;
inline constexpr size_t maxGuestNameLen = 64;

// What every guest of the gateway is made with.
struct GuestSettings {
  GuestBudget budget;
  DestinationRules rules;
  bool tcpOptions = false;
  // -log: which lines the guests write.
  LogLevel logLevel = LogLevel::Events;
  // -ping and -udp-errors.
  bool ping = false;
  bool udpErrors = false;
  // Each guest belongs to the browser that made it (see above); only with
  // several guests.
  bool sessions = false;
  // Each guest's memory budgets, and the gateway's, which they share.
  MemoryBudgets memory;
  // -dns-all.
  bool dnsAll = false;
  // How fast each guest's flows may go, and its forwarded ports' apart.
  RateLimits rates;
  // -connect-first, -tcp-idle and -udp-idle (nothing: the default rules).
  bool connectFirst = false;
  std::optional<Duration> tcpIdle;
  std::optional<Duration> udpIdle;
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

  enum class Refusal { None, NoSuchPath, Full, InUse };
  struct Request {
    std::string_view target;
    // The values of the request's Cookie headers, for the session secret.
    std::vector<std::string_view> cookies;
    // With access tokens: the token that let the request in.
    std::optional<TokenCredential> credential;
  };
  struct Admission {
    Guest* guest = nullptr;
    // The guest's browser slot, where the new browser replaces the one
    // before.
    BrowserSlot* browser = nullptr;
    Refusal refusal = Refusal::None;
    std::string name;  // of the guest asked for
    // With sessions, for the browser that becomes the guest's owner: the
    // header line that hands it its secret; otherwise empty.
    std::string sessionCookie;
  };
  // The guest a browser on `target` is to drive, made when new. A refusal
  // of a path that names no guest is logged at once, of a full gateway at
  // most once a second; InUse is left to the caller, who knows the client.
  Admission admit(const Request& request);
  Admission admit(std::string_view target) { return admit(Request{target}); }
  // The browser slot of the guest `target` names, or nullptr; nothing is
  // made.
  const BrowserSlot* browserFor(std::string_view target) const;
  // Ends every browser connection (the listener is going away).
  void closeBrowsers();
  // Ends the session of every guest whose browser came in with a token
  // that `tokens` no longer hold (good for that guest): its browser is
  // closed, and the guest removed with its flows (the one guest of a
  // single-guest gateway starts afresh instead). Returns how many ended.
  size_t endSessionsWithout(const AccessTokens& tokens);

  // Each guest's frames go to the capture `open` makes for its name (from
  // now on, and for every guest made later); nullptr: that guest has none.
  using CaptureOpener = std::function<std::unique_ptr<PacketCapture>(const std::string& name)>;
  void captureWith(CaptureOpener open);
  // Ends every guest's capture; what they recorded is left to the
  // capture's writer.
  void endCaptures();

  // Every guest in turn, with its open browser's link (nullptr: none).
  void forEach(const std::function<void(const Guest&, const GuestLink*)>& visit) const;
  // For lines of the gateway as a whole, and the limiter of those a client
  // can repeat.
  Log& log() { return log_; }
  LogLimiter& logLimiter() { return lineLimiter_; }
  const LogLimiter& logLimiter() const { return lineLimiter_; }
  const Clock& clock() const { return clock_; }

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
  using Entries = std::map<std::string, std::unique_ptr<Entry>>;
  Entry& create(const std::string& name);
  // Makes the entry's guest, named `name`, with its capture when there is
  // one.
  void build(Entry& entry, const std::string& name);
  void remove(Entries::iterator it, std::string_view why);
  // Whether the guest may go (its name free for anyone), and why.
  std::optional<std::string> removable(const Entry& entry, TimePoint now) const;
  // With sessions: whether the guest has an owner and `request` lacks its
  // secret.
  bool ownedByAnother(const Entry& entry, const Request& request,
                      const std::string& name) const;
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
  Entries guests_;
  std::unique_ptr<Timer> sweeper_;
  CaptureOpener openCapture_;
  LogLimiter lineLimiter_;
};

}  // namespace nb
