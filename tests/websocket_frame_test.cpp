/*
 * Pins down the WebSocket frame writer, parser, masking and accept value with fixed byte vectors,
 * round trips and a reference loop. Helpers build complete frames, which the tests then cut,
 * extend or parse. The parser takes a mutable span, removes the mask in the caller's buffer and
 * returns a payload that points into it, so the buffer must outlive the result. Tests that need
 * the original bytes afterwards compare against a separate copy.
 */
#include "link/websocket_frame.hpp"

#include <gtest/gtest.h>

#include "support/prng.hpp"

namespace nb::ws {
namespace {

// Takes the frame by value, so the header in a case table stays unchanged while the copy grows by
// n fill bytes.
Bytes withPayload(Bytes frame, size_t n, uint8_t fill = 0xab) {
  frame.insert(frame.end(), n, fill);
  return frame;
}

const std::array<uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};

// A masked frame as a browser sends it.
Bytes maskedFrame(uint8_t opcode, ByteSpan payload) {
  // The header is written through a raw pointer, so the buffer must have its full size first;
  // passing true counts the four key bytes as well.
  Bytes f(wsHeaderLen(payload.size(), true) + payload.size());
  size_t h = wsWriteHeader(f.data(), opcode, payload.size(), &key);
  std::copy(payload.begin(), payload.end(), f.begin() + h);
  // Masking starts at h because the header and the key itself travel in clear.
  wsMask(MutableByteSpan(f).subspan(h), key);
  return f;
}

TEST(WebSocketAccept, rfc_sample_key) {
  EXPECT_EQ(wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// One leading space must change the result, which shows that the key is hashed as given. The
// result is the Base64 form of a 20-byte SHA-1 digest, hence 28 characters.
TEST(WebSocketAccept, key_taken_verbatim_not_trimmed) {
  std::string a = wsAccept(" dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(a.size(), 28u);
  EXPECT_NE(a, wsAccept("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_EQ(wsAccept(""), wsAccept(""));
  EXPECT_EQ(wsAccept("").size(), 28u);
}

// The lengths sit on the edges of the encoding: 125 is the last to fit in the second byte, while
// 126 puts the marker 0x7e there and the length in two big-endian bytes. 65535 is the most those
// two bytes can hold. The first byte is FIN (0x80) plus the opcode, so binary gives 0x82.
TEST(WebSocketWrite, header_vectors) {
  struct Case {
    uint8_t opcode;
    size_t len;
    Bytes head;
  } cases[] = {
      {opBinary, 0, {0x82, 0x00}},
      {opBinary, 125, {0x82, 0x7d}},
      {opBinary, 126, {0x82, 0x7e, 0x00, 0x7e}},
      {opBinary, 4096, {0x82, 0x7e, 0x10, 0x00}},
      {opBinary, 65535, {0x82, 0x7e, 0xff, 0xff}},
      {opPong, 3, {0x8a, 0x03}},
  };
  for (const auto& c : cases) {
    Bytes payload(c.len, 0x5a);
    Bytes f = wsWriteFrame(c.opcode, payload);
    ASSERT_EQ(f.size(), c.head.size() + c.len) << c.len;
    EXPECT_EQ(Bytes(f.begin(), f.begin() + c.head.size()), c.head) << c.len;
    EXPECT_EQ(Bytes(f.begin() + c.head.size(), f.end()), payload) << c.len;
    // wsHeaderLen must agree with what the writer produces, since maskedFrame sizes its buffer
    // from it.
    EXPECT_EQ(wsHeaderLen(c.len), c.head.size()) << c.len;
  }
}

TEST(WebSocketWrite, written_frame_parses_back) {
  Bytes payload{1, 2, 3, 4, 5};
  Bytes f = wsWriteFrame(opBinary, payload);
  ParsedFrame p = wsParseFrame(f);
  ASSERT_EQ(p.status, ParseStatus::Frame);
  EXPECT_EQ(p.consumed, f.size());
  EXPECT_EQ(p.opcode, opBinary);
  EXPECT_TRUE(p.fin);
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), payload);
}

// The limit is 4096 bytes of payload inclusive, whichever length form carries it. The huge 64-bit
// values guard against arithmetic that wraps to a small size, and the last row shows that a length
// of 5 is accepted in the longer 16-bit form.
TEST(WebSocketParse, length_limit_in_every_length_form) {
  struct Case {
    const char* name;
    Bytes head;
    ParseStatus want;
  } cases[] = {
      {"16-bit 4096", {0x82, 0x7e, 0x10, 0x00}, ParseStatus::Frame},
      {"16-bit 4097", {0x82, 0x7e, 0x10, 0x01}, ParseStatus::TooLarge},
      {"64-bit 4096", {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, ParseStatus::Frame},
      {"64-bit 4097", {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x10, 0x01}, ParseStatus::TooLarge},
      {"64-bit top bit set", {0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0x05}, ParseStatus::TooLarge},
      {"64-bit all ones", {0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       ParseStatus::TooLarge},
      {"16-bit form carrying 5", {0x82, 0x7e, 0x00, 0x05}, ParseStatus::Frame},
  };
  for (const auto& c : cases) {
    size_t len = 0;
    if (c.head[1] == 0x7e) len = be16(&c.head[2]);
    // The 64-bit length fills bytes 2 to 9. Its low two bytes are enough here because the rows
    // expected to parse stay at or below 4096.
    if (c.head[1] == 0x7f && c.want == ParseStatus::Frame) len = be16(&c.head[8]);
    // Oversized rows are passed as a bare header, so the verdict has to come from the announced
    // length alone.
    Bytes f = c.want == ParseStatus::Frame ? withPayload(c.head, len) : c.head;
    ParsedFrame p = wsParseFrame(f);
    EXPECT_EQ(p.status, c.want) << c.name;
    if (c.want == ParseStatus::Frame) {
      EXPECT_EQ(p.payload.size(), len) << c.name;
      EXPECT_EQ(p.consumed, f.size()) << c.name;
    }
  }
}

TEST(WebSocketParse, too_large_reported_before_mask_and_payload_arrive) {
  // Only the header up to the length: no masking key, no payload.
  Bytes f{0x82, 0xfe, 0x10, 0x01};
  // 0xfe is the mask bit plus the 16-bit marker 126, and 0x1001 is 4097, one over the limit.
  EXPECT_EQ(wsParseFrame(f).status, ParseStatus::TooLarge);
  Bytes g{0x82, 0xff, 0, 0, 0, 0, 0, 0, 0x10, 0x01};
  EXPECT_EQ(wsParseFrame(g).status, ParseStatus::TooLarge);
}

TEST(WebSocketParse, too_large_frame_shows_what_arrived_of_it_unmasked) {
  Bytes payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  // Hides the key at file scope, so both the header and the masking below use this one.
  const std::array<uint8_t, 4> key{0xa1, 0xb2, 0xc3, 0xd4};
  // 14 bytes is the longest header: 2 fixed, 8 of length and 4 of key. A length of 5000 needs only
  // 2 + 2 + 4 = 8, so the buffer is cut back to h before the payload is appended.
  Bytes f(14);
  size_t h = wsWriteHeader(f.data(), opBinary, 5000, &key);
  f.resize(h);
  f.insert(f.end(), payload.begin(), payload.end());
  wsMask(MutableByteSpan(f).subspan(h), key);

  ParsedFrame p = wsParseFrame(f);
  EXPECT_EQ(p.status, ParseStatus::TooLarge);
  EXPECT_EQ(p.opcode, opBinary);
  EXPECT_EQ(p.announcedLen, 5000u);
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), payload);
  // Without the masking key yet, nothing of the payload is shown.
  Bytes headerOnly(f.begin(), f.begin() + 4);
  // The parse above has already unmasked the payload in f, but these four bytes, 0x82 0xfe 0x13
  // 0x88, end before the key, so they can be reused. 0x1388 is 5000.
  ParsedFrame q = wsParseFrame(headerOnly);
  EXPECT_EQ(q.status, ParseStatus::TooLarge);
  EXPECT_EQ(q.announcedLen, 5000u);
  EXPECT_TRUE(q.payload.empty());
}

TEST(WebSocketParse, masked_payload_unmasked_in_place) {
  Bytes payload(125);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  Bytes f = maskedFrame(opBinary, payload);
  ParsedFrame p = wsParseFrame(f);
  ASSERT_EQ(p.status, ParseStatus::Frame);
  EXPECT_EQ(p.consumed, f.size());
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), payload);
  // The payload starts after 2 header bytes and 4 key bytes of the same buffer, which proves that
  // nothing was copied.
  EXPECT_EQ(p.payload.data(), f.data() + 6);
}

TEST(WebSocketParse, empty_masked_frame_still_needs_its_key) {
  // A masked ping of length zero, its four key bytes, and then the first byte of a following
  // frame, which must not be consumed.
  Bytes f{0x89, 0x80, 1, 2, 3, 4, 0x82};
  ParsedFrame p = wsParseFrame(f);
  ASSERT_EQ(p.status, ParseStatus::Frame);
  EXPECT_EQ(p.opcode, opPing);
  EXPECT_TRUE(p.payload.empty());
  EXPECT_EQ(p.consumed, 6u);
  // Five bytes leave the key one byte short, so the frame is incomplete although it has no
  // payload.
  EXPECT_EQ(wsParseFrame(MutableByteSpan(f).first(5)).status, ParseStatus::NeedMore);
}

// The opcode is the low four bits and FIN the top bit. 0x70 has the three RSV bits set and FIN
// clear, so it reads as an unfinished continuation. 0x8b shows that an opcode without a defined
// meaning is still passed on as 0x0b.
TEST(WebSocketParse, fin_and_rsv_bits_do_not_change_the_opcode) {
  struct Case {
    uint8_t byte0;
    uint8_t opcode;
    bool fin;
  } cases[] = {{0x02, opBinary, false}, {0xf2, opBinary, true}, {0x70, opContinuation, false},
               {0x8b, 0x0b, true}};
  for (const auto& c : cases) {
    Bytes f{c.byte0, 0x01, 0x42};
    ParsedFrame p = wsParseFrame(f);
    ASSERT_EQ(p.status, ParseStatus::Frame) << int(c.byte0);
    EXPECT_EQ(p.opcode, c.opcode) << int(c.byte0);
    EXPECT_EQ(p.fin, c.fin) << int(c.byte0);
  }
}

// A caller parses again from the start once more bytes arrive. If a partial frame were already
// unmasked, the second attempt would apply the XOR twice and garble the payload.
TEST(WebSocketParse, truncation_anywhere_needs_more_and_leaves_bytes_untouched) {
  Bytes payload(300, 0x11);
  payload[0] = 0x99;
  const Bytes frames[] = {
      maskedFrame(opBinary, payload),                          // 16-bit length, masked
      maskedFrame(opBinary, Bytes(20, 0x22)),                  // short length, masked
      withPayload({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 256),  // 64-bit length
  };
  for (const Bytes& whole : frames) {
    // Cuts run from an empty buffer to one byte short of the whole, so they fall inside the
    // length, the key and the payload.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Bytes part(whole.begin(), whole.begin() + cut);
      ParsedFrame p = wsParseFrame(part);
      EXPECT_EQ(p.status, ParseStatus::NeedMore) << "cut at " << cut;
      EXPECT_EQ(part, Bytes(whole.begin(), whole.begin() + cut)) << "cut at " << cut;
    }
    Bytes copy = whole;
    EXPECT_EQ(wsParseFrame(copy).status, ParseStatus::Frame);
  }
}

TEST(WebSocketParse, back_to_back_frames_consumed_one_at_a_time) {
  Bytes stream = maskedFrame(opPing, Bytes{1, 2, 3});
  Bytes second = wsWriteFrame(opBinary, Bytes(200, 9));
  stream.insert(stream.end(), second.begin(), second.end());
  MutableByteSpan in(stream);
  ParsedFrame a = wsParseFrame(in);
  ASSERT_EQ(a.status, ParseStatus::Frame);
  EXPECT_EQ(a.opcode, opPing);
  EXPECT_EQ(Bytes(a.payload.begin(), a.payload.end()), (Bytes{1, 2, 3}));
  // The first frame takes 2 + 4 + 3 = 9 bytes and the second 4 + 200 = 204. The next parse must
  // begin exactly at the consumed count, because nothing else marks where a frame starts.
  ParsedFrame b = wsParseFrame(in.subspan(a.consumed));
  ASSERT_EQ(b.status, ParseStatus::Frame);
  EXPECT_EQ(b.opcode, opBinary);
  EXPECT_EQ(b.payload.size(), 200u);
  EXPECT_EQ(a.consumed + b.consumed, stream.size());
}

TEST(WebSocketMask, offset_continues_the_key_stream) {
  // Zero bytes XORed with the key become the key itself, so the buffer shows directly which key
  // byte was used at each place.
  Bytes data(10, 0);
  wsMask(MutableByteSpan(data).first(3), key);
  // The third argument is the number of payload bytes already masked: data[3] must take key[3],
  // not start again at key[0].
  wsMask(MutableByteSpan(data).subspan(3), key, 3);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], key[i % 4]) << i;
}

// The word-at-a-time mask must give the same bytes as the byte loop for
// every start within the key, every alignment of the buffer and every tail.
TEST(WebSocketMask, matches_byte_by_byte_reference_at_odd_offsets_and_lengths) {
  const std::array<uint8_t, 4> k{0x9d, 0x04, 0xe7, 0x31};
  test::Prng rng(7);
  Bytes source(80);
  rng.fill(source);
  for (size_t start : {0u, 1u, 3u, 5u}) {          // alignment in memory
    for (size_t offset : {0u, 1u, 2u, 3u, 6u}) {   // position in the key stream
      // The lengths lie around multiples of 8, where a word loop hands over to its tail. The
      // largest reach is 5 + 70 = 75 of the 80 bytes, which leaves a margin behind the span.
      for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 70u}) {
        Bytes data = source;
        wsMask(MutableByteSpan(data).subspan(start, len), k, offset);
        Bytes want = source;
        for (size_t i = 0; i < len; ++i) want[start + i] ^= k[(offset + i) % 4];
        // Comparing the whole buffer, not just the span, also catches writes before start or past
        // the end.
        ASSERT_EQ(data, want) << "start " << start << " offset " << offset << " len " << len;
      }
    }
  }
}

}  // namespace
}  // namespace nb::ws
