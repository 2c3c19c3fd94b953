/*
 * Gives each refusal reason its fixed, hyphenated name.
 */
#include "link/browser_refusals.hpp"

namespace nb {

std::string_view refusalName(BrowserRefusal r) {
  // Without a default case, a compiler that warns about unhandled enumerators points out a reason
  // added without a name.
  switch (r) {
    case BrowserRefusal::UpgradeWithoutKey: return "upgrade-without-key";
    case BrowserRefusal::OriginNotAllowed: return "origin-not-allowed";
    case BrowserRefusal::TokenMissing: return "token-missing";
    case BrowserRefusal::TokenNotAccepted: return "token-not-accepted";
    case BrowserRefusal::TokenTriesExceeded: return "token-tries-exceeded";
    case BrowserRefusal::TokenRevoked: return "token-revoked";
    case BrowserRefusal::NotAGuestName: return "not-a-guest-name";
    case BrowserRefusal::GuestsFull: return "guests-full";
    case BrowserRefusal::GuestInUse: return "guest-in-use";
    case BrowserRefusal::TooManyFromAddress: return "too-many-from-address";
    case BrowserRefusal::ProxyHeaderUntrusted: return "proxy-header-untrusted";
    case BrowserRefusal::ProxyHeaderMalformed: return "proxy-header-malformed";
    // Count is the number of reasons, not a reason, so it gets the same text as a value outside
    // the enumeration.
    case BrowserRefusal::Count: break;
  }
  return "unknown";
}

}  // namespace nb
