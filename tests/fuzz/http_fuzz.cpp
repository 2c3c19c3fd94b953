// The HTTP request path up to the upgrade, as a session walks it: requests
// parsed one after another from the connection's bytes (arriving in pieces
// of input-chosen sizes), each header classified, bodies read and
// forgotten, until a request ends the connection or becomes the browser
// connection, whose first WebSocket frames may already be in the buffer.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "link/discard_body.hpp"
#include "link/link_limits.hpp"
#include "link/origin.hpp"
#include "link/request_kind.hpp"
#include "link/websocket_frame.hpp"

namespace {

using namespace nb;
namespace http = boost::beast::http;

const std::vector<std::string> allowLists[3] = {{}, {"*"}, {"https://app.example"}};

// The connection's bytes, handed out in pieces as reads would return them.
class Connection {
 public:
  Connection(ByteSpan bytes, uint8_t piece) : bytes_(bytes), piece_(piece % 64 + 1) {}
  // Bytes received and not yet consumed by the parser.
  ByteSpan buffered() const { return bytes_.subspan(consumed_, received_ - consumed_); }
  void consume(size_t n) { consumed_ += n; }
  bool receive() {
    if (received_ == bytes_.size()) return false;
    received_ = std::min(bytes_.size(), received_ + piece_);
    return true;
  }

 private:
  ByteSpan bytes_;
  size_t piece_;
  size_t received_ = 0;
  size_t consumed_ = 0;
};

// Feeds the parser until `done` holds; false when the connection would end
// (no more bytes, or the parser refused them).
template <class Done>
bool parseUntil(http::request_parser<DiscardBody>& parser, Connection& conn, Done done) {
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (done()) return true;
    boost::system::error_code ec;
    ByteSpan in = conn.buffered();
    size_t n = in.empty() ? 0 : parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    FUZZ_CHECK(n <= in.size());
    conn.consume(n);
    if (ec == http::error::need_more || in.empty()) {
      if (done()) return true;
      if (!conn.receive()) return false;
      continue;
    }
    if (ec) return false;
  }
  return false;
}

void checkClass(const http::fields& header, const std::vector<std::string>& allowed,
                const RequestClass& c) {
  auto upgrade = header.find(http::field::upgrade);
  bool asksUpgrade =
      upgrade != header.end() && boost::beast::iequals(upgrade->value(), "websocket");
  FUZZ_CHECK(asksUpgrade == (c.kind != RequestKind::Plain));
  switch (c.kind) {
    case RequestKind::Plain:
    case RequestKind::UpgradeWithoutKey: break;
    case RequestKind::ForeignOrigin:
      FUZZ_CHECK(!originAllowed(c.origin, allowed));
      break;
    case RequestKind::Upgrade: {
      FUZZ_CHECK(!c.key.empty());
      auto origin = header.find(http::field::origin);
      FUZZ_CHECK(origin == header.end() || originAllowed(origin->value(), allowed));
      FUZZ_CHECK(ws::wsAccept(c.key).size() == 28);
      break;
    }
  }
}

// What follows the upgrade request is read as WebSocket frames.
void readFrames(ByteSpan early) {
  std::vector<uint8_t> buf(early.begin(), early.end());
  MutableByteSpan rest(buf);
  for (int i = 0; i < 10000 && !rest.empty(); ++i) {
    ws::ParsedFrame f = ws::wsParseFrame(rest);
    if (f.status != ws::ParseStatus::Frame) return;
    FUZZ_CHECK(f.consumed > 0 && f.consumed <= rest.size());
    rest = rest.subspan(f.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t setup = in.u8();
  const auto& allowed = allowLists[setup % 3];
  Connection conn(in.rest(), uint8_t(setup >> 2));

  // An origin that passes the check names a loopback host or an allowed
  // page; bytes a header cannot carry never pass.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (originAllowed(raw, {})) FUZZ_CHECK(raw.find('\0') == std::string_view::npos);

  for (int request = 0; request < 64; ++request) {
    std::optional<http::request_parser<DiscardBody>> parser;
    parser.emplace();
    parser->header_limit(link::headerLimit);
    parser->body_limit(link::bodyLimit);
    if (!parseUntil(*parser, conn, [&] { return parser->is_header_done(); })) return 0;

    RequestClass c = classifyRequest(parser->get(), allowed);
    checkClass(parser->get(), allowed, c);
    if (c.kind == RequestKind::Upgrade) {
      readFrames(conn.buffered());
      return 0;
    }
    if (!parseUntil(*parser, conn, [&] { return parser->is_done(); })) return 0;
    if (!parser->keep_alive()) return 0;
  }
  return 0;
}
