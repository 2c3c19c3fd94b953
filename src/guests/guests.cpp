/*
 * Maps request paths to guests and decides which browser may drive which. admit() is the way in:
 * it resolves the name, turns away a browser without the owner's secret, makes the guest if it is
 * new and hands back its slot. An Entry ties a guest to its log, capture, slot, owner and token;
 * create() and build() set it up, and remove() ends it, called from admit(), sweep() or
 * endSessionsWithout(). With several guests a timer runs sweep(); a single guest is never removed,
 * only rebuilt in place.
 */
#include "guests/guests.hpp"

#include <algorithm>
#include <vector>

#include "capture/packet_capture.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "guests/session_cookie.hpp"

namespace nb {
namespace {

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Lines of one guest, marked with its name.
class NamedLog final : public Log {
 public:
  NamedLog(Log& out, const std::string& name) : out_(out), prefix_("[" + name + "] ") {}
  void line(std::string_view text) override {
    std::string marked = prefix_;
    marked.append(text);
    out_.line(marked);
  }

 private:
  Log& out_;
  const std::string prefix_;
};

}  // namespace

// Members are destroyed last to first: the slot goes before the guest whose counters it refers to,
// and the guest before its capture and log. Keep this order.
struct Guests::Entry {
  std::unique_ptr<Log> namedLog;  // only when there can be several guests
  // Before the guest, so that it outlives the guest's last frame.
  std::unique_ptr<PacketCapture> capture;
  std::unique_ptr<Guest> guest;
  // Made with the guest, whose counters it keeps.
  std::optional<BrowserSlot> browser;
  // With sessions: the digest of the secret its owner was given.
  std::optional<TokenDigest> owner;
  // With access tokens: the token that let its latest browser in.
  std::optional<TokenCredential> admittedBy;
};

namespace {

// A guest that never had a frame from its guest nor a flow: removing it
// loses nothing.
bool unused(const Guest& g) {
  return g.traffic.framesFromGuest == 0 && g.tcpFlows().size() == 0 && g.udpFlows().size() == 0;
}

std::string seconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

// "/" and "/default" give the same guest. Nothing is percent-decoded, and a '%' or a second '/'
// makes the path no name. 64 characters pass, 65 do not.
std::optional<std::string> guestNameForTarget(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty()) return "default";
  if (path.size() > maxGuestNameLen) return std::nullopt;
  for (char c : path)
    if (!nameCharacter(c)) return std::nullopt;
  return std::string(path);
}

Guests::Guests(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver,
               Log& log, size_t maxGuests, GuestSettings settings)
    : io_(io),
      clock_(clock),
      net_(net),
      resolver_(resolver),
      log_(log),
      maxGuests_(maxGuests),
      settings_(std::move(settings)),
      pool_(size_t(std::min<uint64_t>(settings_.memory.gateway, SIZE_MAX))),
      lineLimiter_(clock, settings_.logLevel) {
  // The one guest of a single-guest gateway exists from the start, as its
  // flows outlive every browser.
  if (!several()) create("default");
}

// Defined here because destroying guests_ needs the complete Entry, which the header only
// declares.
Guests::~Guests() = default;

// `name` must not be in guests_ yet: emplace would keep the old entry, and the reference returned
// would outlive the new one. Log and capture come before build(), which hands both to the guest.
Guests::Entry& Guests::create(const std::string& name) {
  auto entry = std::make_unique<Entry>();
  if (several()) entry->namedLog = std::make_unique<NamedLog>(log_, name);
  if (openCapture_) entry->capture = openCapture_(name);
  build(*entry, name);
  Entry& made = *entry;
  guests_.emplace(name, std::move(entry));
  if (several() && !sweeper_) {
    sweeper_ = clock_.makeTimer();
    sweeper_->start(settings_.sessions ? sessionSweep : guestSweep, [this] { sweep(); });
  }
  return made;
}

void Guests::build(Entry& entry, const std::string& name) {
  Log& log = entry.namedLog ? *entry.namedLog : log_;
  entry.guest = std::make_unique<Guest>(io_, clock_, net_, resolver_, log);
  entry.guest->budget = settings_.budget;
  entry.guest->destinationRules = settings_.rules;
  entry.guest->tcpOptions = settings_.tcpOptions;
  entry.guest->logLimiter().setLevel(settings_.logLevel);
  entry.guest->ping = settings_.ping;
  entry.guest->udpErrors = settings_.udpErrors;
  entry.guest->connectFirst = settings_.connectFirst;
  if (settings_.tcpIdle) entry.guest->tcpFlows().setIdleLimit(*settings_.tcpIdle);
  if (settings_.udpIdle) entry.guest->udpFlows().setIdleLimit(*settings_.udpIdle);
  // Where size_t has 32 bits, a budget of 5 GiB is cut to 4294967295; a plain cast would wrap it
  // to 1 GiB.
  entry.guest->memory.join(&pool_, size_t(std::min<uint64_t>(settings_.memory.guest, SIZE_MAX)));
  entry.guest->rate.set(settings_.rates);
  entry.guest->forwardedRate.set(settings_.rates);
  // Forwarded ports lead to the default guest only.
  if (settings_.memory.forwarded && name == "default")
    entry.guest->forwardedMemory.join(&pool_, size_t(settings_.memory.forwarded));
  entry.guest->dnsAll = settings_.dnsAll;
  entry.guest->setCapture(entry.capture.get());
  // A new slot each time, as the old one would go on counting in the counters of a guest that
  // endSessionsWithout() has destroyed.
  entry.browser.emplace(entry.guest->traffic);
}

void Guests::remove(Entries::iterator it, std::string_view why) {
  // Logged before the erase, which destroys the guest and the log it writes through.
  it->second->guest->log.line(why);
  guests_.erase(it);
}

std::optional<std::string> Guests::removable(const Entry& entry, TimePoint now) const {
  const Guest& g = *entry.guest;
  if (g.link()) return std::nullopt;
  Duration linger = settings_.sessions ? ownerGrace : guestLinger;
  // Tested before the linger time, so an unused guest gets no grace. For a used one with sessions,
  // a link lost at 100 s keeps the guest at 129 s and lets it go at 130 s.
  if (settings_.sessions && unused(g)) return "guest removed: its browser left before using it";
  if (now - g.linkLostAt() < linger) return std::nullopt;
  return "guest removed: its browser has been gone for " + seconds(linger);
}

bool Guests::ownedByAnother(const Entry& entry, const Request& request,
                            const std::string& name) const {
  if (!settings_.sessions || !entry.owner) return false;
  // The request may carry several values under this cookie name; one match is enough. Digests are
  // compared, as the secret itself is not kept.
  for (std::string_view secret : cookieValues(request.cookies, sessionCookieName(name)))
    if (sameDigest(tokenDigest(secret), *entry.owner)) return false;
  return true;
}

Guests::Admission Guests::admit(const Request& request) {
  if (!several()) {
    // begin() is valid here: the constructor made the one guest, and a revoked token rebuilds it
    // in place.
    Entry& entry = *guests_.begin()->second;
    entry.admittedBy = request.credential;
    return {entry.guest.get(), &*entry.browser, Refusal::None, "default"};
  }
  auto name = guestNameForTarget(request.target);
  if (!name) {
    // Without the query, which may hold a token.
    std::string path(request.target.substr(0, request.target.find('?')));
    if (auto note = lineLimiter_.mayWrite(LogKind::RefusedPath))
      log_.printf("refused browser on path %s: not a guest name%s", logSafe(path).c_str(),
                  note->c_str());
    return {nullptr, nullptr, Refusal::NoSuchPath, path};
  }
  auto it = guests_.find(*name);
  if (it != guests_.end() && ownedByAnother(*it->second, request, *name)) {
    // Someone else's guest, unless its owner has gone for good.
    auto gone = removable(*it->second, clock_.now());
    if (!gone) return {nullptr, nullptr, Refusal::InUse, *name};
    // Removed now rather than at the next sweep, so the newcomer goes on below to a fresh guest
    // without an owner.
    remove(it, *gone);
    it = guests_.end();
  }
  if (it == guests_.end()) {
    // `>=`, as defaultGuest() makes its guest without asking about the maximum and can take the
    // count past it.
    if (guests_.size() >= maxGuests_) {
      if (auto note = lineLimiter_.mayWrite(LogKind::GuestsFull))
        log_.printf("refused guest %s: all %zu guests are in use%s", name->c_str(), maxGuests_,
                    note->c_str());
      return {nullptr, nullptr, Refusal::Full, *name};
    }
    create(*name);
    it = guests_.find(*name);
  }
  Entry& entry = *it->second;
  entry.admittedBy = request.credential;
  Admission admitted{entry.guest.get(), &*entry.browser, Refusal::None, *name};
  // Also true of a guest that defaultGuest() made: the first browser admitted to it becomes its
  // owner. The secret leaves only in this cookie line; the entry keeps its digest.
  if (settings_.sessions && !entry.owner) {
    std::string secret = newSessionSecret();
    entry.owner = tokenDigest(secret);
    admitted.sessionCookie = sessionCookieLine(*name, secret);
  }
  return admitted;
}

const BrowserSlot* Guests::browserFor(std::string_view target) const {
  auto it = guests_.begin();
  if (several()) {
    auto name = guestNameForTarget(target);
    it = name ? guests_.find(*name) : guests_.end();
  }
  return it == guests_.end() ? nullptr : &*it->second->browser;
}

void Guests::closeBrowsers() {
  for (auto& [name, entry] : guests_) entry->browser->close();
}

size_t Guests::endSessionsWithout(const AccessTokens& tokens) {
  size_t ended = 0;
  for (auto it = guests_.begin(); it != guests_.end();) {
    Entry& entry = *it->second;
    // admittedBy outlives the browser, so a guest whose browser has already left is ended and
    // counted too. A guest admitted without a credential is passed over.
    if (!entry.admittedBy || stillAdmits(tokens, *entry.admittedBy)) {
      ++it;
      continue;
    }
    ++ended;
    entry.browser->close();
    if (several()) {
      // it++ steps on before remove() erases the entry; std::map keeps its other iterators valid.
      remove(it++, "guest removed: the access token its browser came with was revoked");
      continue;
    }
    // The one guest stays, as forwarded ports lead to it, but as new.
    entry.guest->log.line("guest reset: the access token its browser came with was revoked");
    entry.guest.reset();
    entry.admittedBy.reset();
    build(entry, it->first);
    ++it;
  }
  return ended;
}

void Guests::captureWith(CaptureOpener open) {
  openCapture_ = std::move(open);
  for (auto& [name, entry] : guests_) {
    entry->capture = openCapture_(name);
    entry->guest->setCapture(entry->capture.get());
  }
}

void Guests::endCaptures() {
  openCapture_ = nullptr;
  for (auto& [name, entry] : guests_) {
    // Detached first: the guest holds a plain pointer to the capture destroyed next.
    entry->guest->setCapture(nullptr);
    entry->capture.reset();
  }
}

void Guests::forEach(const std::function<void(const Guest&, const GuestLink*)>& visit) const {
  for (auto& [name, entry] : guests_) visit(*entry->guest, entry->browser->open());
}

Guest* Guests::find(const std::string& name) {
  auto it = guests_.find(name);
  return it == guests_.end() ? nullptr : it->second->guest.get();
}

Guest& Guests::defaultGuest() {
  if (Guest* g = find("default")) return *g;
  return *create("default").guest;
}

void Guests::sweep() {
  TimePoint now = clock_.now();
  for (auto it = guests_.begin(); it != guests_.end();) {
    auto gone = removable(*it->second, now);
    if (gone) remove(it++, *gone);
    else ++it;
  }
  // create() starts the timer only when there is none, so each sweep has to set the next.
  sweeper_->start(settings_.sessions ? sessionSweep : guestSweep, [this] { sweep(); });
}

}  // namespace nb
