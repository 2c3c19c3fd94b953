// One connection's TLS, over its own non-blocking socket (tls_socket_bio):
// the server's handshake, then plaintext read and written in place.
// OpenSSL encrypts a write straight from the caller's buffer into its
// record and sends the record with one system call; a read decrypts into
// the caller's buffer. So the frames of the outgoing queue leave without
// being copied anywhere first, as on a plain connection.
//
// Every call does what it can at once and never waits: one that cannot go
// on says which readiness of the socket it waits for. A write that waited
// must be called again with the same bytes in front (the outgoing queue's
// unwritten bytes stay where they are until written), as OpenSSL requires.
// Reads and writes may interleave freely.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "link/tls_handshakes.hpp"
#include "packet/bytes.hpp"

namespace nb {

class TlsSession {
 public:
  enum class Wait : uint8_t { None, Readable, Writable };
  struct Io {
    size_t bytes = 0;
    // Not None: nothing was done; call again once the socket is ready so.
    Wait wait = Wait::None;
    // Set when the connection cannot go on (eof once the client closed).
    boost::system::error_code error;
  };

  // A server session on `fd` with `context`'s certificate (the session
  // holds a reference to it, so that a reload of the certificate leaves
  // this connection as it is). `early`: bytes already read from the
  // socket. nullptr when OpenSSL is out of memory.
  static std::unique_ptr<TlsSession> accept(SSL_CTX* context, int fd, ByteSpan early);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Done when neither wait nor error is set.
  Io handshake();
  // After a handshake that failed: why, and OpenSSL's words for it.
  TlsHandshakeResult failure() const { return failure_; }
  const std::string& failureDetail() const { return failureDetail_; }

  Io read(MutableByteSpan into);
  // Writes one record of `from`'s first bytes. `moreFollows`: more bytes
  // are written right after `from`, so that the kernel may join them.
  Io write(ByteSpan from, bool moreFollows = false);
  // Sends the close_notify alert if the socket takes it at once.
  void shutdown();

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  // The outcome of a call that returned `rc`.
  Io outcome(int rc);
  void noteFailure(int sslError, unsigned long err, int sysErrno);

  SSL* ssl_;
  TlsHandshakeResult failure_ = TlsHandshakeResult::ProtocolError;
  std::string failureDetail_;
};

}  // namespace nb
