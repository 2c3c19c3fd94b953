#include "guests.hpp"

#include <algorithm>
#include <vector>

#include "capture/packet_capture.hpp"
#include "link/browser_connection.hpp"
#include "log_limiter.hpp"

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
  // Joins prefix and text first, so that the underlying log gets them as one line.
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

struct Guests::Entry {
  // The guest logs through this, so it too must be declared before the guest and destroyed after
  // it.
  std::unique_ptr<Log> namedLog;  // only when there can be several guests
  // Before the guest, so that it outlives the guest's last frame.
  std::unique_ptr<PacketCapture> capture;
  std::unique_ptr<Guest> guest;
  // Weak, because an open connection keeps itself alive and must be free to end without the entry.
  std::weak_ptr<BrowserConnection> browser;
};

std::optional<std::string> guestNameForTarget(std::string_view target) {
  // Without a '?', find() gives npos and substr() takes the whole target. "/alice?x=1" becomes
  // "/alice"; "/a/b" fails below because '/' is not a name character.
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
      pool_(size_t(std::min<uint64_t>(settings_.memory.gateway, SIZE_MAX))) {
  // The one guest of a single-guest gateway exists from the start, as its
  // flows outlive every browser.
  if (!several()) create("default");
}

// Defined here because Entry is incomplete in the header, and destroying the map needs the whole
// type.
Guests::~Guests() = default;

Guests::Entry& Guests::create(const std::string& name) {
  auto entry = std::make_unique<Entry>();
  Log* log = &log_;
  if (several()) {
    entry->namedLog = std::make_unique<NamedLog>(log_, name);
    log = entry->namedLog.get();
  }
  entry->guest = std::make_unique<Guest>(io_, clock_, net_, resolver_, *log);
  entry->guest->budget = settings_.budget;
  entry->guest->destinationRules = settings_.rules;
  entry->guest->tcpOptions = settings_.tcpOptions;
  entry->guest->memory.join(&pool_, size_t(std::min<uint64_t>(settings_.memory.guest, SIZE_MAX)));
  // Forwarded ports lead to the default guest only.
  if (settings_.memory.forwarded && name == "default")
    entry->guest->forwardedMemory.join(&pool_, size_t(settings_.memory.forwarded));
  if (openCapture_) {
    entry->capture = openCapture_(name);
    entry->guest->setCapture(entry->capture.get());
  }
  Entry& made = *entry;
  guests_.emplace(name, std::move(entry));
  if (several() && !sweeper_) {
    sweeper_ = clock_.makeTimer();
    sweeper_->start(guestSweep, [this] { sweep(); });
  }
  return made;
}

Guests::Admission Guests::admit(std::string_view target) {
  Entry* entry;
  if (!several()) {
    // The constructor made this entry and nothing erases it, so begin() is valid.
    entry = guests_.begin()->second.get();
  } else {
    auto name = guestNameForTarget(target);
    if (!name) {
      // Without the query, which may hold a token.
      std::string path(target.substr(0, target.find('?')));
      log_.printf("refused browser on path %s: not a guest name", path.c_str());
      return {nullptr, nullptr, Refusal::NoSuchPath};
    }
    auto it = guests_.find(*name);
    // A known name is let in even when the gateway is full; the limit applies only to new ones.
    if (it != guests_.end()) {
      entry = it->second.get();
    } else if (guests_.size() >= maxGuests_) {
      TimePoint now = clock_.now();
      // Refusals within the interval are only counted, and the next line printed reports how many
      // were held back.
      if (lastFullLine_ && now - *lastFullLine_ < LogLimiter::interval) {
        ++fullHeldBack_;
      } else {
        log_.printf("refused guest %s: all %zu guests are in use%s", name->c_str(), maxGuests_,
                    LogLimiter::heldBackNote(fullHeldBack_).c_str());
        lastFullLine_ = now;
        fullHeldBack_ = 0;
      }
      return {nullptr, nullptr, Refusal::Full};
    } else {
      entry = &create(*name);
    }
  }
  // Both pointers lead into the entry, so they hold only until sweep() removes it.
  return {entry->guest.get(), &entry->browser, Refusal::None};
}

void Guests::closeBrowsers() {
  // The locked pointer keeps the connection alive through close(), which gives up its own
  // reference to itself.
  for (auto& [name, entry] : guests_)
    if (auto browser = entry->browser.lock()) browser->close();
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
    // Detached first, so that the guest never points to a destroyed capture.
    entry->guest->setCapture(nullptr);
    entry->capture.reset();
  }
}

void Guests::forEach(const std::function<void(const Guest&, const BrowserConnection*,
                                              const PacketCapture*)>& visit) const {
  for (auto& [name, entry] : guests_) {
    auto browser = entry->browser.lock();
    // A closed connection can still be locked while a pending handler holds it, hence the second
    // test.
    visit(*entry->guest, browser && !browser->closed() ? browser.get() : nullptr,
          entry->capture.get());
  }
}

Guest* Guests::find(const std::string& name) {
  auto it = guests_.find(name);
  return it == guests_.end() ? nullptr : it->second->guest.get();
}

Guest& Guests::defaultGuest() {
  if (Guest* g = find("default")) return *g;
  // With several guests, "default" may never have been asked for or may have been swept.
  return *create("default").guest;
}

void Guests::sweep() {
  TimePoint now = clock_.now();
  // Names are collected first, because erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> gone;
  for (auto& [name, entry] : guests_) {
    const Guest& g = *entry->guest;
    // Removal waits for the next sweep: with sweeps at 120 s and 130 s, a link lost at 5 s has
    // been gone 115 s, then 125 s, and goes at the second.
    if (!g.link() && now - g.linkLostAt() >= guestLinger) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    // Logged before the erase, which destroys the guest and its log.
    guests_.find(name)->second->guest->log.line("guest removed: its browser has been gone for 120 s");
    guests_.erase(name);
  }
  sweeper_->start(guestSweep, [this] { sweep(); });
}

}  // namespace nb
