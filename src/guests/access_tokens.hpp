// Access tokens for the WebSocket upgrade: the token file's format and the
// check of a request against it. Pure: no I/O, no log.
//
// The file holds one entry per line: "TOKEN", good for any guest, or
// "NAME TOKEN", good only for the guest named NAME. Blank lines and lines
// beginning with '#' are skipped. Tokens and names hold only the
// characters a URL carries unescaped (letters, digits, - . _ ~), so the
// token in "?token=T" is compared as written.
//
// A request names its guest by its path: "/alice?token=T" asks for guest
// "alice". Until the gateway serves several guests, the one guest answers
// on every path; a NAME line's token then opens only the path /NAME, so a
// URL given out now keeps its meaning once paths select guests.
//
// Tokens are kept only as SHA-256 digests and compared digest to digest
// with CRYPTO_memcmp against every entry, so neither the time of a check
// nor its length depends on where a presented token differs from a real
// one. Nothing here ever returns or formats a token.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

using TokenDigest = std::array<uint8_t, 32>;

struct AccessToken {
  std::string guest;  // empty: any guest
  TokenDigest digest{};
};

// What let a browser in: the digest of its token and the guest name the
// token was checked for, so that a reload of the file can tell whether it
// still would.
struct TokenCredential {
  TokenDigest digest{};
  std::string guest;
};

using AccessTokens = std::vector<AccessToken>;

struct TokenFileParse {
  AccessTokens tokens;
  // "line 3: ...", naming the problem but never the line's text; empty
  // when the file was good.
  std::string error;
};

TokenFileParse parseTokenFile(std::string_view text);

enum class TokenCheck { Missing, Refused, Accepted };

// The guest a request target asks for: its path without the leading '/'
// and without the query ("/alice?token=T" -> "alice", "/" -> "").
std::string_view guestNameOf(std::string_view target);

// Whether `word` is not empty and holds only what a token or a name may:
// letters, digits and - . _ ~.
bool urlSafe(std::string_view word);

// SHA-256 of a token (or of any other secret kept only as a digest).
TokenDigest tokenDigest(std::string_view token);
// Compared in constant time.
bool sameDigest(const TokenDigest& a, const TokenDigest& b);

// Whether the "token" query parameter of `target` is a token of `tokens`
// that is good for `guest`. An accepted token is described in `admitted`.
TokenCheck checkToken(const AccessTokens& tokens, std::string_view target, std::string_view guest,
                      TokenCredential* admitted = nullptr);

// Whether `tokens` still hold the token of `credential`, good for its guest.
bool stillAdmits(const AccessTokens& tokens, const TokenCredential& credential);

}  // namespace nb
