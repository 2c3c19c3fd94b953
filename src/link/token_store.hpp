// The access tokens in use: read from the -token-file at start and again
// on SIGHUP. A file that cannot be read or parsed on reload leaves the
// tokens in use as they were, and the log says why. Neither the log nor an
// error ever holds a token.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <string>

#include "guests/access_tokens.hpp"

namespace nb {

class Log;

// A token file larger than this is refused: it is read on the loop.
inline constexpr size_t maxTokenFileLen = 1 << 20;  // bytes

// The whole file, or the problem in `error` (the system's reason, or that
// it is larger than `most` bytes); never its text.
std::string readSmallFile(const std::string& path, size_t most, std::string& error);

class TokenStore {
 public:
  explicit TokenStore(std::string path) : path_(std::move(path)) {}

  // Reads the file. Returns the problem ("token file PATH: line 3: ..."),
  // or an empty string when the tokens were replaced.
  std::string load();
  // Reloads on every SIGHUP, on the loop, logging the outcome.
  void reloadOnHangup(boost::asio::io_context& io, Log& log);
  // Runs `reloaded` after every reload that replaced the tokens.
  void whenReloaded(std::function<void()> reloaded) { reloaded_ = std::move(reloaded); }

  const AccessTokens& tokens() const { return tokens_; }
  size_t size() const { return tokens_.size(); }
  const std::string& path() const { return path_; }

 private:
  void waitHangup(Log& log);

  std::string path_;
  AccessTokens tokens_;
  std::unique_ptr<boost::asio::signal_set> hangup_;
  std::function<void()> reloaded_;
};

}  // namespace nb
