// Feeds arbitrary bytes to the WebSocket frame reader the way the browser
// connection does: frames are taken from the front of a buffer until it
// needs more bytes or refuses a frame.
#include <cstring>
#include <vector>

#include "link/websocket_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  nb::MutableByteSpan rest(buf);
  for (int i = 0; i < 100000 && !rest.empty(); ++i) {
    auto f = nb::ws::wsParseFrame(rest);
    if (f.status != nb::ws::ParseStatus::Frame) break;
    if (f.consumed == 0 || f.consumed > rest.size()) __builtin_trap();
    if (f.payload.size() > nb::ws::maxReadPayload) __builtin_trap();
    if (f.payload.data() < rest.data() || f.payload.data() + f.payload.size() > rest.data() + f.consumed)
      __builtin_trap();
    // What we would send back (a pong) must parse as the same frame.
    auto pong = nb::ws::wsWriteFrame(nb::ws::opPong, f.payload);
    auto back = nb::ws::wsParseFrame(pong);
    if (back.status != nb::ws::ParseStatus::Frame || back.payload.size() != f.payload.size() ||
        (f.payload.size() && std::memcmp(back.payload.data(), f.payload.data(), f.payload.size())))
      __builtin_trap();
    rest = rest.subspan(f.consumed);
  }
  return 0;
}
