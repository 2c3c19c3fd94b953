// DNS over TCP (RFC 7766) answered by the gateway itself, with -dns-all:
// the far end of a guest's TCP flow to port 53, in place of a host
// socket. The TCP relay carries the guest's bytes to it and its answers
// back as for any connection; nothing is dialled.
//
// Each message comes with a two-byte length in front (RFC 1035 4.2.2),
// and may arrive in any pieces: a length split across segments, several
// queries in one. Each whole query goes to the guest's DNS relay, which
// answers it as a UDP query but never cuts the answer to a UDP size; the
// answers go back, framed the same way, in the order they are ready
// (RFC 7766 7: a client matches them by id). At most dnsTcpMaxQueries are
// in the gateway at once; beyond them write() takes no more bytes until
// an answer has been read, so the guest's window closes.
//
// The connection ends from our side (the end of the stream, which the
// flow turns into a FIN) once every query has been answered and read,
// when the guest has half-closed, a message could not be read (its
// framing is lost), or it has been idle for dnsTcpIdleLimit with no query
// waiting. Bytes that come after that are taken and thrown away.
//
// Handlers are posted on the loop, never run inside a call; after close()
// pending ones complete with operation_aborted.
#pragma once

#include <memory>

#include "base/clock.hpp"
#include "host/host_network.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class DnsRelay;

class DnsTcpStream final : public HostStream {
 public:
  // A connection the guest made to `server`:53.
  DnsTcpStream(boost::asio::io_context& io, Clock& clock, DnsRelay& relay, const IPv4& server);
  ~DnsTcpStream() override;

  void waitReadable(ReadyHandler ready) override;
  size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) override;
  void write(ByteSpan data, IoHandler done) override;
  void shutdownSend() override;
  void close() override;
  void abort() override { close(); }

 private:
  class Connection;
  std::shared_ptr<Connection> c_;
};

}  // namespace nb
