/*
 * Produces the client's upgrade request and judges the server's answer, working on strings without
 * touching a socket. One key ties the steps together: the value from newHandshakeKey goes into the
 * request and must be given again to the response check, which derives the expected accept value
 * from it. The check reads the header lines in one pass, then names the first condition that was
 * not met.
 */
#include "tapwire/handshake.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "link/websocket_frame.hpp"

namespace tapwire {

std::string newHandshakeKey() {
  std::array<unsigned char, 16> nonce{};
  // getrandom of 16 bytes does not fail short once the pool is ready.
  [[maybe_unused]] ssize_t n = getrandom(nonce.data(), nonce.size(), 0);
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating NUL, so 25 of
  // the 32 bytes are used. The returned length leaves the NUL out.
  std::array<unsigned char, 32> text{};
  int len = EVP_EncodeBlock(text.data(), nonce.data(), int(nonce.size()));
  return std::string(reinterpret_cast<char*>(text.data()), size_t(len));
}

std::string upgradeRequest(const WsUrl& url, std::string_view key, std::string_view origin) {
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
  req += "\r\n";
  return req;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// keep negative char values away from std::tolower, where they are undefined.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

// True when the comma-separated header value lists `token`.
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalsNoCase(trim(value.substr(0, comma)), token)) return true;
    // Without this exit, npos + 1 would be 0, nothing would be removed and the loop would never
    // end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string checkUpgradeResponse(std::string_view header, std::string_view key) {
  size_t eol = header.find("\r\n");
  std::string_view status = header.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols": the code is the second word.
  size_t sp = status.find(' ');
  if (!status.starts_with("HTTP/1.") || sp == std::string_view::npos)
    return "not an HTTP response";
  // Four characters are compared so that "1010" does not pass as 101; the second test admits a
  // status line that ends right after the code.
  if (status.substr(sp + 1, 4) != "101 " && status.substr(sp + 1) != "101")
    return "upgrade refused: " + std::string(trim(status.substr(sp + 1)));

  bool upgrade = false, connection = false, accepted = false;
  // Compared exactly later on, unlike the header names and tokens, because case matters in Base64.
  std::string expected = nb::ws::wsAccept(key);
  std::string_view rest = eol == std::string_view::npos ? "" : header.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    size_t colon = line.find(':');
    // This also passes over the blank line that closes the header.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Upgrade")) upgrade = equalsNoCase(value, "websocket");
    else if (equalsNoCase(name, "Connection")) connection = listsToken(value, "upgrade");
    else if (equalsNoCase(name, "Sec-WebSocket-Accept")) accepted = value == expected;
  }
  if (!upgrade) return "response lacks Upgrade: websocket";
  if (!connection) return "response lacks Connection: upgrade";
  if (!accepted) return "wrong or missing Sec-WebSocket-Accept";
  return "";
}

}  // namespace tapwire
