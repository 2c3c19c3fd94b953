#include "link/websocket_frame.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace nb::ws {

namespace {

// The fixed GUID that RFC 6455 appends to every handshake key.
constexpr std::string_view handshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::string wsAccept(std::string_view key) {
  std::string text;
  text.reserve(key.size() + handshakeGUID.size());
  text.append(key).append(handshakeGUID);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestLen, EVP_sha1(), nullptr);

  // Base64 of 20 bytes is 28 characters; EVP_EncodeBlock adds a NUL.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, int(digestLen));
  return std::string(reinterpret_cast<const char*>(encoded), size_t(n));
}

ParsedFrame wsParseFrame(MutableByteSpan in, size_t maxPayload) {
  ParsedFrame f;
  if (in.size() < 2) return f;
  const uint8_t* p = in.data();
  const bool masked = p[1] & 0x80;
  f.opcode = p[0] & 0x0f;
  f.fin = p[0] & 0x80;
  size_t pos = 2;

  uint64_t len = p[1] & 0x7f;
  if (len == 126) {
    if (in.size() < 4) return f;
    len = be16(p + 2);
    pos = 4;
  } else if (len == 127) {
    if (in.size() < 10) return f;
    len = be64(p + 2);
    pos = 10;
  }
  // Refused as soon as the length is known, so a peer cannot make us wait
  // for (or buffer) a payload we would never accept.
  const bool tooLarge = len > maxPayload;
  if (tooLarge) {
    f.status = ParseStatus::TooLarge;
    f.announcedLen = len;
  }

  std::array<uint8_t, 4> key{};
  if (masked) {
    if (in.size() - pos < 4) return f;
    std::memcpy(key.data(), p + pos, 4);
    pos += 4;
  }
  if (tooLarge) {
    // The connection ends on this frame, so its bytes are never parsed
    // again: what has arrived can be unmasked for the record.
    f.payload = in.subspan(pos, std::min<size_t>(in.size() - pos, len));
    if (masked) wsMask(f.payload, key);
    return f;
  }
  if (in.size() - pos < len) return f;

  // Only a complete frame is unmasked, so NeedMore leaves the bytes as
  // they arrived and the caller can parse them again later.
  f.payload = in.subspan(pos, size_t(len));
  if (masked) wsMask(f.payload, key);
  f.status = ParseStatus::Frame;
  f.consumed = pos + size_t(len);
  return f;
}

size_t wsWriteHeader(uint8_t* out, uint8_t opcode, size_t payloadLen,
                     const std::array<uint8_t, 4>* mask) {
  out[0] = uint8_t(0x80 | (opcode & 0x0f));
  size_t pos;
  if (payloadLen < 126) {
    out[1] = uint8_t(payloadLen);
    pos = 2;
  } else if (payloadLen <= 0xffff) {
    out[1] = 126;
    put16(out + 2, uint16_t(payloadLen));
    pos = 4;
  } else {
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(uint64_t(payloadLen) >> (56 - 8 * i));
    pos = 10;
  }
  if (mask) {
    out[1] |= 0x80;
    std::memcpy(out + pos, mask->data(), 4);
    pos += 4;
  }
  return pos;
}

void wsMask(MutableByteSpan payload, const std::array<uint8_t, 4>& key, size_t offset) {
  // Every guest frame passes through here, so eight bytes are done per step.
  // The key laid out in memory order from `offset` repeats every 8 bytes,
  // which keeps this independent of the machine's byte order.
  uint8_t* p = payload.data();
  size_t n = payload.size();
  size_t i = 0;
  if (n >= 8) {
    uint8_t pattern[8];
    for (size_t j = 0; j < 8; ++j) pattern[j] = key[(offset + j) & 3];
    uint64_t k;
    std::memcpy(&k, pattern, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k;
      std::memcpy(p + i, &w, 8);
    }
  }
  for (; i < n; ++i) p[i] ^= key[(offset + i) & 3];
}

Bytes wsWriteFrame(uint8_t opcode, ByteSpan payload) {
  Bytes frame(wsHeaderLen(payload.size()) + payload.size());
  size_t h = wsWriteHeader(frame.data(), opcode, payload.size());
  if (!payload.empty()) std::memcpy(frame.data() + h, payload.data(), payload.size());
  return frame;
}

}  // namespace nb::ws
