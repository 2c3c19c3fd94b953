/*
 * Runs one server-side TLS connection on an OpenSSL session. handshake, read and write share one
 * pattern: clear the old error state, make the OpenSSL call, and let outcome turn anything but
 * success into a wait or an error. outcome also has noteFailure record the reason, which failure
 * and failureDetail then report. The clearing matters because OpenSSL's error queue belongs to the
 * thread, not the session: an entry left by another connection would be taken for this one's.
 */
#include "link/tls_session.hpp"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "link/tls_socket_bio.hpp"

namespace nb {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Alerts arrive as reasons of their own: the alert's code above this.
constexpr int alertReasonBase = SSL_AD_REASON_OFFSET;

bool certificateAlert(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE: case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED: case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN: case SSL_AD_UNKNOWN_CA:
      return true;
    default:
      return false;
  }
}

// Sorts a reason code of OpenSSL's SSL library. A received alert comes as its code plus the
// offset: unknown_ca, 48, arrives as 1048 and ends as CertificateRefused.
TlsHandshakeResult resultOf(int reason) {
  switch (reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL: case SSL_R_VERSION_TOO_LOW: case SSL_R_WRONG_VERSION_NUMBER:
    case alertReasonBase + SSL_AD_PROTOCOL_VERSION:
      return TlsHandshakeResult::ProtocolVersion;
    case SSL_R_NO_SHARED_CIPHER: case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM: case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case alertReasonBase + SSL_AD_INSUFFICIENT_SECURITY:
      return TlsHandshakeResult::NoSharedCipher;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return TlsHandshakeResult::Closed;
    default:
      if (reason > alertReasonBase && certificateAlert(reason - alertReasonBase))
        return TlsHandshakeResult::CertificateRefused;
      return TlsHandshakeResult::ProtocolError;
  }
}

}  // namespace

std::unique_ptr<TlsSession> TlsSession::accept(SSL_CTX* context, int fd, ByteSpan early) {
  SSL* ssl = SSL_new(context);
  if (!ssl) return nullptr;
  BIO* bio = newSocketBio(fd, early);
  if (!bio) {
    // The session does not own the BIO before SSL_set_bio, and here there is none to free.
    SSL_free(ssl);
    return nullptr;
  }
  // One BIO serves both directions; the session takes it over, and SSL_free releases it in the
  // destructor.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return std::unique_ptr<TlsSession>(new TlsSession(ssl));
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Io TlsSession::handshake() {
  ERR_clear_error();
  // A failing call need not set errno, so a stale value would end up in failureDetail_ in place of
  // "end of stream".
  errno = 0;
  return outcome(SSL_do_handshake(ssl_));
}

TlsSession::Io TlsSession::read(MutableByteSpan into) {
  // Returns 0 bytes with neither wait nor error, so a count of 0 alone does not mean that the
  // client closed.
  if (into.empty()) return {};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_read_ex(ssl_, into.data(), into.size(), &n) == 1) return {n, Wait::None, {}};
  return outcome(0);
}

TlsSession::Io TlsSession::write(ByteSpan from, bool moreFollows) {
  if (from.empty()) return {};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  // A record holds at most this much; a client may agree less, which
  // only means that a record said to be followed is followed.
  BIO* bio = SSL_get_wbio(ssl_);
  // Must be set before the write, which sends the record. With 20000 bytes, a record takes at most
  // 16384 and the rest follows, whatever the caller said.
  setMoreFollows(bio, moreFollows || from.size() > SSL3_RT_MAX_PLAIN_LENGTH);
  int rc = SSL_write_ex(ssl_, from.data(), from.size(), &n);
  // What OpenSSL writes by itself (an alert, a key update) is never held.
  setMoreFollows(bio, false);
  if (rc == 1) return {n, Wait::None, {}};
  return outcome(0);
}

void TlsSession::shutdown() {
  // Cleared before and after: the alert is a last courtesy whose result is ignored, and its errors
  // must not reach the thread's next session.
  ERR_clear_error();
  // Only once the handshake is done: before it there is nothing to end.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

TlsSession::Io TlsSession::outcome(int rc) {
  if (rc == 1) return {};
  // Saved first, since the calls below may change errno.
  const int sysErrno = errno;
  // SSL_get_error also looks at the error queue, so the queue may be cleared only at the end.
  const int sslError = SSL_get_error(ssl_, rc);
  switch (sslError) {
    case SSL_ERROR_WANT_READ:
      return {0, Wait::Readable, {}};
    case SSL_ERROR_WANT_WRITE:
      return {0, Wait::Writable, {}};
    default:
      break;
  }
  const unsigned long err = ERR_peek_error();
  noteFailure(sslError, err, sysErrno);
  Io io;
  if (sslError == SSL_ERROR_ZERO_RETURN || (sslError == SSL_ERROR_SYSCALL && sysErrno == 0) ||
      failure_ == TlsHandshakeResult::Closed) {
    io.error = asio::error::eof;
  } else if (sslError == SSL_ERROR_SYSCALL && sysErrno != 0) {
    io.error = error_code(sysErrno, boost::system::system_category());
  } else {
    io.error = error_code(int(err), asio::error::get_ssl_category());
  }
  ERR_clear_error();
  return io;
}

void TlsSession::noteFailure(int sslError, unsigned long err, int sysErrno) {
  if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL) {
    failure_ = TlsHandshakeResult::Closed;
    failureDetail_ = sysErrno ? std::strerror(sysErrno) : "end of stream";
    return;
  }
  // Reason numbers are given out per library, so resultOf may only see those of the SSL library;
  // the same number from another one means something else.
  const bool ours = ERR_GET_LIB(err) == ERR_LIB_SSL;
  failure_ = ours ? resultOf(ERR_GET_REASON(err)) : TlsHandshakeResult::ProtocolError;
  const char* reason = ERR_reason_error_string(err);
  failureDetail_ = reason ? reason : "unknown error " + std::to_string(err);
}

}  // namespace nb
