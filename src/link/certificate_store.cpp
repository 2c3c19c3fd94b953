/*
 * Loads the TLS pair and swaps it in once the load has succeeded, so a failed reload leaves the
 * earlier credentials in use. SIGHUP and a settled change in the watched folders both lead to
 * reload(), which counts and logs the outcome.
 */
#include "link/certificate_store.hpp"

#include <csignal>

#include "base/log.hpp"

namespace nb {

std::string CertificateStore::load() {
  // The identities are taken before the contents, so a file replaced during the load differs from
  // the recorded one and the next change notice reads it again.
  certRead_ = fileIdentity(certPath_);
  keyRead_ = fileIdentity(keyPath_);
  TlsCredentials loaded = loadTlsCredentials(certPath_, keyPath_, std::time(nullptr));
  if (!loaded.context) return loaded.error;
  credentials_ = std::move(loaded);
  return {};
}

std::string CertificateStore::reloadOnChanges(boost::asio::io_context& io, Log& log) {
  hangup_ = std::make_unique<boost::asio::signal_set>(io, SIGHUP);
  waitHangup(log);
  watch_ = std::make_unique<FileWatch>(io);
  std::string problem = watch_->watch({certPath_, keyPath_}, [this, &log] { filesChanged(log); });
  if (!problem.empty()) watch_.reset();
  return problem;
}

void CertificateStore::reload(Log& log) {
  if (std::string error = load(); !error.empty()) {
    ++reloadFailures_;
    log.printf("TLS certificate not reloaded, serial %s kept: %s", info().serial.c_str(),
               error.c_str());
    return;
  }
  ++reloads_;
  log.printf("TLS certificate reloaded: %s, serial %s, valid until %s", info().subject.c_str(),
             info().serial.c_str(), info().notAfterText.c_str());
}

void CertificateStore::waitHangup(Log& log) {
  hangup_->async_wait([this, &log](const boost::system::error_code& ec, int) {
    if (ec) return;  // the signal set was destroyed
    reload(log);
    // One wait takes one signal, so it is armed again.
    waitHangup(log);
  });
}

void CertificateStore::filesChanged(Log& log) {
  if (fileIdentity(certPath_) == certRead_ && fileIdentity(keyPath_) == keyRead_) return;
  reload(log);
}

}  // namespace nb
