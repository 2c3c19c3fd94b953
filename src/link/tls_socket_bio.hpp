// The OpenSSL BIO under a connection's TLS: the connection's own
// non-blocking socket, read and written with one system call per request
// and never raising SIGPIPE. It first hands out the bytes the listener had
// already read when TLS began (what came behind a PROXY protocol header,
// and the bytes that showed a handshake begins), so that the handshake
// sees the stream whole without those bytes being pushed back into the
// socket.
#pragma once

#include <openssl/bio.h>

#include "packet/bytes.hpp"

namespace nb {

// A BIO on `fd`, which it does not close; `early` is copied. nullptr when
// OpenSSL is out of memory.
BIO* newSocketBio(int fd, ByteSpan early);
// While set, each write tells the kernel that more follows at once
// (MSG_MORE), so that a run of records leaves in packets as large as a
// plain write's instead of one a record. The last record of a run must be
// written with it clear: that one pushes the run out.
void setMoreFollows(BIO* bio, bool more);

}  // namespace nb
