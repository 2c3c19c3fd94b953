/*
 * Writes the client's side of a WebSocket opening handshake and reads the server's answer, working
 * on text alone and leaving the socket to the caller. The key made for a request must be kept
 * until the answer arrives, because the accept value is recomputed from it. Header lines are read
 * through one shared walker that trims names and values, and names are matched without regard to
 * case. Failure travels in the results: an empty string means the upgrade was accepted, and status
 * 0 means the status line could not be read.
 */
#include "tapwire/handshake.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "link/websocket_frame.hpp"
#include "tapwire/limits.hpp"

namespace tapwire {

std::string newHandshakeKey() {
  std::array<unsigned char, 16> nonce{};
  // getrandom of 16 bytes does not fail short once the pool is ready.
  [[maybe_unused]] ssize_t n = getrandom(nonce.data(), nonce.size(), 0);
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating NUL, so 25
  // bytes are written. The returned length leaves out the NUL.
  std::array<unsigned char, 32> text{};
  int len = EVP_EncodeBlock(text.data(), nonce.data(), int(nonce.size()));
  return std::string(reinterpret_cast<char*>(text.data()), size_t(len));
}

// Arguments are copied in unchanged, so none may hold a line break. An empty origin or cookie
// string leaves its header out altogether.
std::string upgradeRequest(const WsUrl& url, std::string_view key, std::string_view origin,
                           std::string_view cookies) {
  std::string req;
  req.reserve(256);
  req += "GET " + url.path + " HTTP/1.1\r\n";
  req += "Host: " + url.hostHeader + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: ";
  req += key;
  req += "\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) {
    req += "Origin: ";
    req += origin;
    req += "\r\n";
  }
  if (!cookies.empty()) {
    req += "Cookie: ";
    req += cookies;
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as std::equal takes its length from a alone. The casts keep
  // negative chars away from tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

// True when the comma-separated header value lists `token`.
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    // With no comma left, substr takes the whole remainder. "keep-alive, Upgrade" therefore
    // matches "upgrade" on the second pass.
    if (equalsNoCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Calls `field(name, value)` for every header line after the status line.
template <class Field>
void forEachField(std::string_view header, Field field) {
  size_t eol = header.find("\r\n");
  std::string_view rest = eol == std::string_view::npos ? "" : header.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    size_t colon = line.find(':');
    // This also passes over the empty line that ends the header.
    if (colon == std::string_view::npos) continue;
    field(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

// What a cookie may hold to be sent back as it came (RFC 6265's cookie
// octets, and a token's characters for the name).
bool cookieSafe(std::string_view pair) {
  size_t eq = pair.find('=');
  if (eq == 0 || eq == std::string_view::npos || pair.size() > maxCookieLen) return false;
  // Bytes above 0x7f are refused whether char is signed or not: as negative values they fail the
  // first test, as positive ones the second.
  for (char c : pair)
    if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

int responseStatus(std::string_view header) {
  std::string_view status = header.substr(0, header.find("\r\n"));
  // "HTTP/1.1 101 Switching Protocols": the code is the second word.
  size_t sp = status.find(' ');
  if (!status.starts_with("HTTP/1.") || sp == std::string_view::npos) return 0;
  std::string_view code = status.substr(sp + 1, 3);
  int value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  bool whole = status.size() == sp + 4 || status[sp + 4] == ' ';
  if (ec != std::errc() || end != code.data() + 3 || !whole) return 0;
  return value;
}

bool refusedForGood(int status) { return status == 401 || status == 403; }

std::optional<size_t> contentLength(std::string_view header) {
  std::optional<size_t> length;
  forEachField(header, [&](std::string_view name, std::string_view value) {
    if (!equalsNoCase(name, "Content-Length")) return;
    size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A value with trailing text, such as "12abc", or one too large for size_t is ignored. If
    // several lines parse, the last one wins.
    if (ec == std::errc() && end == value.data() + value.size()) length = n;
  });
  return length;
}

std::vector<std::string> setCookies(std::string_view header) {
  std::vector<std::string> cookies;
  forEachField(header, [&](std::string_view name, std::string_view value) {
    if (!equalsNoCase(name, "Set-Cookie")) return;
    // Attributes are cut off: "id=7; Path=/" leaves "id=7".
    std::string_view pair = trim(value.substr(0, value.find(';')));
    if (cookieSafe(pair) && cookies.size() < maxCookies) cookies.emplace_back(pair);
  });
  return cookies;
}

std::string printableLine(std::string_view text, size_t most) {
  // Without a line break, find_first_of gives npos and the limit alone decides.
  text = text.substr(0, std::min(text.find_first_of("\r\n"), most));
  std::string out;
  for (char c : text) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

std::string checkUpgradeResponse(std::string_view header, std::string_view key) {
  int status = responseStatus(header);
  if (status == 0) return "not an HTTP response";
  if (status != 101) {
    std::string_view line = header.substr(0, header.find("\r\n"));
    // A nonzero status guarantees the space, so "HTTP/1.1 403 Forbidden" is reported as "403
    // Forbidden".
    return "upgrade refused: " + printableLine(trim(line.substr(line.find(' ') + 1)), 200);
  }

  bool upgrade = false, connection = false, accepted = false;
  std::string expected = nb::ws::wsAccept(key);
  forEachField(header, [&](std::string_view name, std::string_view value) {
    // Upgrade must match as a whole value, while Connection may be a list. The accept value is
    // compared exactly, since case matters in base64.
    if (equalsNoCase(name, "Upgrade")) upgrade = equalsNoCase(value, "websocket");
    else if (equalsNoCase(name, "Connection")) connection = listsToken(value, "upgrade");
    else if (equalsNoCase(name, "Sec-WebSocket-Accept")) accepted = value == expected;
  });
  if (!upgrade) return "response lacks Upgrade: websocket";
  if (!connection) return "response lacks Connection: upgrade";
  if (!accepted) return "wrong or missing Sec-WebSocket-Accept";
  return "";
}

}  // namespace tapwire
