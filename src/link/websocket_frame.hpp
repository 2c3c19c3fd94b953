// WebSocket (RFC 6455) base framing and the handshake's accept key: pure
// functions without I/O, shared by the gateway and its tools.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "packet/bytes.hpp"

namespace nb::ws {

enum Opcode : uint8_t {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10,
};

// Largest payload the gateway reads in one frame.
inline constexpr size_t maxReadPayload = 4096;
// Largest frame header: 2 bytes, 8 of extended length, 4 of mask.
inline constexpr size_t maxHeaderLen = 14;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key, taken exactly as received.
std::string wsAccept(std::string_view key);

enum class ParseStatus { Frame, NeedMore, TooLarge };

struct ParsedFrame {
  ParseStatus status = ParseStatus::NeedMore;
  size_t consumed = 0;  // header and payload, when status is Frame
  uint8_t opcode = 0;   // low four bits of byte 0
  bool fin = false;
  MutableByteSpan payload;  // unmasked in place, inside `in`
  // TooLarge only: the payload length the header announced.
  uint64_t announcedLen = 0;
};

// Parses the frame at the front of `in`. The length limit is checked as
// soon as the length is known, before the mask and payload are needed, so
// TooLarge is reported without waiting for them; `payload` then holds what
// has arrived of the refused payload, unmasked, when the mask key is in. A
// masked payload is unmasked in place.
ParsedFrame wsParseFrame(MutableByteSpan in, size_t maxPayload = maxReadPayload);

// Writes a frame header (FIN set) and returns its length. With a mask the
// MASK bit and key are written; the caller masks the payload.
size_t wsWriteHeader(uint8_t* out, uint8_t opcode, size_t payloadLen,
                     const std::array<uint8_t, 4>* mask = nullptr);
inline size_t wsHeaderLen(size_t payloadLen, bool masked = false) {
  return (payloadLen < 126 ? 2 : payloadLen <= 0xffff ? 4 : 10) + (masked ? 4 : 0);
}
// XORs the payload with the key, `offset` bytes into the masked stream.
void wsMask(MutableByteSpan payload, const std::array<uint8_t, 4>& key, size_t offset = 0);
// A whole unmasked frame.
Bytes wsWriteFrame(uint8_t opcode, ByteSpan payload);

}  // namespace nb::ws
