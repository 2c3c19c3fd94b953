// The TLS certificate and key in use (-tls-cert, -tls-key): read at start,
// and again on SIGHUP and when either file is replaced (file_watch.hpp).
// Every new handshake starts from the pair in use; a connection keeps the
// pair it began with for as long as it lasts, so that a renewal drops no
// browser. A pair that cannot be loaded is logged with the reason and the
// one in use is kept.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <string>

#include "link/file_watch.hpp"
#include "link/tls_credentials.hpp"

namespace nb {

class Log;

class CertificateStore {
 public:
  CertificateStore(std::string certPath, std::string keyPath)
      : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

  // Reads the pair. Returns the problem (naming the file, never showing the
  // key), or an empty text when the pair replaced the one in use.
  std::string load();
  // From now on, on the loop: SIGHUP reloads, and so does a change of the
  // files, each logging the outcome. Returns the problem when the files
  // cannot be watched (SIGHUP still reloads), or an empty text.
  std::string reloadOnChanges(boost::asio::io_context& io, Log& log);

  // What a new handshake starts from; null before the first load.
  SSL_CTX* context() const { return credentials_.context.get(); }
  const CertificateInfo& info() const { return credentials_.info; }
  const std::string& certPath() const { return certPath_; }
  uint64_t reloads() const { return reloads_; }
  uint64_t reloadFailures() const { return reloadFailures_; }

 private:
  // Reloads and logs the outcome.
  void reload(Log& log);
  void waitHangup(Log& log);
  // After a change in the files' folders: reloads when either file is
  // another one now.
  void filesChanged(Log& log);

  std::string certPath_, keyPath_;
  TlsCredentials credentials_;
  // The files as last read, so that a change elsewhere in their folders
  // reads nothing.
  std::optional<FileIdentity> certRead_, keyRead_;
  uint64_t reloads_ = 0, reloadFailures_ = 0;
  std::unique_ptr<boost::asio::signal_set> hangup_;
  std::unique_ptr<FileWatch> watch_;
};

}  // namespace nb
