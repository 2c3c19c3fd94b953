/*
 * Reads the token file into digests and decides whether a request's token opens a guest.
 * parseTokenFile() makes the table; checkToken() takes the token out of the request target, hashes
 * it and has admits() look it up, handing back digest and guest as a credential. stillAdmits()
 * later puts that credential through the same lookup against a newer table, so both answers follow
 * one rule. No state is kept between calls.
 */
#include "guests/access_tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace nb {

namespace {

// '\r' counts as blank, so a file with CRLF line ends gives the same words as one without.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Every entry is compared, whichever matches: no early exit.
bool admits(const AccessTokens& tokens, const TokenDigest& digest, std::string_view guest) {
  bool accepted = false;
  for (const AccessToken& t : tokens) {
    bool forGuest = t.guest.empty() || t.guest == guest;
    // `|=` always evaluates its right side; `accepted || ...` would skip the comparisons after a
    // match.
    accepted |= sameDigest(digest, t.digest) & forGuest;
  }
  return accepted;
}

// The value of the first "token" parameter of the query, if any.
std::optional<std::string_view> tokenParameter(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view param = query.substr(0, query.find('&'));
    if (param.substr(0, 6) == "token=") return param.substr(6);
    // "x=1&token=T" loses 4 characters here and leaves "token=T". The last parameter has no '&' to
    // drop, hence the min.
    query.remove_prefix(std::min(query.size(), param.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

bool urlSafe(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return !word.empty();
}

TokenDigest tokenDigest(std::string_view token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

bool sameDigest(const TokenDigest& a, const TokenDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenFileParse parseTokenFile(std::string_view text) {
  TokenFileParse r;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    std::vector<std::string_view> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::string where = "line " + std::to_string(lineNo) + ": ";
    if (w.size() > 2) {
      // Entries read before the bad line stay in r.tokens, so a caller must look at the error
      // before using them.
      r.error = where + "more than two words (NAME TOKEN)";
      return r;
    }
    std::string_view token = w.back();
    // A one-word line leaves the guest empty, which admits() takes as good for any guest. A
    // two-word line cannot, as words() yields no empty word.
    std::string_view guest = w.size() == 2 ? w[0] : std::string_view();
    if (!urlSafe(token) || (w.size() == 2 && !urlSafe(guest))) {
      r.error = where + "a name or token may hold only letters, digits and - . _ ~";
      return r;
    }
    r.tokens.push_back({std::string(guest), tokenDigest(token)});
  }
  if (r.tokens.empty()) r.error = "no tokens";
  return r;
}

std::string_view guestNameOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return path;
}

TokenCheck checkToken(const AccessTokens& tokens, std::string_view target, std::string_view guest,
                      TokenCredential* admitted) {
  auto presented = tokenParameter(target);
  if (!presented || presented->empty()) return TokenCheck::Missing;
  TokenDigest digest = tokenDigest(*presented);
  if (!admits(tokens, digest, guest)) return TokenCheck::Refused;
  // The guest kept is the one asked for, not the entry's, so a token good for any guest is later
  // checked again for this name.
  if (admitted) *admitted = {digest, std::string(guest)};
  return TokenCheck::Accepted;
}

bool stillAdmits(const AccessTokens& tokens, const TokenCredential& credential) {
  return admits(tokens, credential.digest, credential.guest);
}

}  // namespace nb
