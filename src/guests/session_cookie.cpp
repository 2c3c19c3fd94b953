/*
 * Makes the secret, name and header line of a guest's session cookie, and finds such cookies again
 * in a request's Cookie headers. Both directions build on sessionCookieName(), so a lookup must
 * pass the same guest name. Nothing is stored or compared here.
 */
#include "guests/session_cookie.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace nb {

namespace {

constexpr size_t secretBytes = 32;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string newSessionSecret() {
  std::array<uint8_t, secretBytes> bytes{};
  size_t filled = 0;
  // getrandom blocks only until the pool is first ready, and a request of
  // at most 256 bytes is never cut short but by a signal.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += size_t(n);
    else if (errno != EINTR) std::abort();  // no kernel CSPRNG: no secret can be made
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    // High half first, so the byte 0x3f becomes "3f" and the text is twice as long as the bytes.
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0x0f]);
  }
  return text;
}

std::string sessionCookieName(std::string_view guest) {
  return "netbridge-guest-" + std::string(guest);
}

std::string sessionCookieLine(std::string_view guest, std::string_view secret) {
  return "Set-Cookie: " + sessionCookieName(guest) + "=" + std::string(secret) +
         "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

// The returned views point into the caller's header text, which must outlive them. Repeated names
// give one value each.
std::vector<std::string_view> cookieValues(const std::vector<std::string_view>& cookieHeaders,
                                           std::string_view name) {
  std::vector<std::string_view> values;
  for (std::string_view header : cookieHeaders) {
    while (!header.empty()) {
      size_t semi = header.find(';');
      std::string_view pair = trim(header.substr(0, semi));
      // Without a semicolon this was the last pair, and the empty rest ends the loop.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      // Only the first '=' splits: "a=b=c" is the name a with the value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // The length test keeps a lone quote, which is both first and last character, as it stands.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      values.push_back(value);
    }
  }
  return values;
}

}  // namespace nb
