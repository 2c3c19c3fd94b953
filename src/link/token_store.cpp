/*
 * Loads the token file into a separate result and replaces tokens_ only once reading and parsing
 * have both succeeded. A SIGHUP runs the same load again from a handler that rearms itself, so
 * reloadOnHangup is called once.
 */
#include "link/token_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"

namespace nb {

// `error` must be empty on entry, since it is never cleared here. Reading stops once the text
// passes `most`, at most one buffer over, so a huge file cannot fill memory.
std::string readSmallFile(const std::string& path, size_t most, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    error = std::strerror(errno);
    return {};
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= most) text.append(buf, n);
  // Taken before fclose, which may change errno.
  if (std::ferror(f)) error = std::strerror(errno);
  std::fclose(f);
  if (error.empty() && text.size() > most) error = "larger than " + std::to_string(most) + " bytes";
  return text;
}

std::string TokenStore::load() {
  std::string error;
  std::string text = readSmallFile(path_, maxTokenFileLen, error);
  if (!error.empty()) return "token file " + path_ + ": " + error;
  TokenFileParse parsed = parseTokenFile(text);
  if (!parsed.error.empty()) return "token file " + path_ + ": " + parsed.error;
  tokens_ = std::move(parsed.tokens);
  return {};
}

void TokenStore::reloadOnHangup(boost::asio::io_context& io, Log& log) {
  hangup_ = std::make_unique<boost::asio::signal_set>(io, SIGHUP);
  waitHangup(log);
}

void TokenStore::waitHangup(Log& log) {
  // The handler keeps the addresses of this store and the log, so both must stay in place while it
  // waits.
  hangup_->async_wait([this, &log](const boost::system::error_code& ec, int) {
    if (ec) return;  // the signal set was destroyed
    if (std::string error = load(); !error.empty()) {
      log.printf("access tokens not reloaded, %zu kept: %s", tokens_.size(), error.c_str());
    } else {
      log.printf("access tokens reloaded: %zu from %s", tokens_.size(), path_.c_str());
      if (reloaded_) reloaded_();
    }
    // One async_wait delivers one signal, so it is rearmed after a failed reload too.
    waitHangup(log);
  });
}

}  // namespace nb
