// WebSocket framing as both ends of the link do it per Ethernet frame:
// parsing (and unmasking) a guest frame, writing a header in front of a
// frame for the guest, and masking a payload as a client does.
#include <benchmark/benchmark.h>

#include <cstring>

#include "link/websocket_frame.hpp"
#include "micro/bench_frames.hpp"

namespace {

using namespace nb;

Bytes maskedFrame(size_t payloadLen, const std::array<uint8_t, 4>& key) {
  Bytes payload = bench::patternBytes(payloadLen);
  Bytes frame(ws::wsHeaderLen(payloadLen, true) + payloadLen);
  size_t h = ws::wsWriteHeader(frame.data(), ws::opBinary, payloadLen, &key);
  std::memcpy(frame.data() + h, payload.data(), payloadLen);
  ws::wsMask(MutableByteSpan(frame.data() + h, payloadLen), key);
  return frame;
}

// Decode of a masked client frame. Unmasking is done in place; with a zero
// key the bytes stay as they were, so the same frame can be parsed again,
// while the unmasking loop does exactly the work any other key costs.
void BM_wsParseFrame_masked(benchmark::State& state) {
  const std::array<uint8_t, 4> key{0, 0, 0, 0};
  Bytes frame = maskedFrame(size_t(state.range(0)), key);
  for (auto _ : state) {
    ws::ParsedFrame f = ws::wsParseFrame(frame);
    benchmark::DoNotOptimize(f.payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_wsParseFrame_masked)->Arg(60)->Arg(1514);

void BM_wsParseFrame_unmasked(benchmark::State& state) {
  Bytes payload = bench::patternBytes(size_t(state.range(0)));
  Bytes frame = ws::wsWriteFrame(ws::opBinary, payload);
  for (auto _ : state) {
    ws::ParsedFrame f = ws::wsParseFrame(frame);
    benchmark::DoNotOptimize(f.payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_wsParseFrame_unmasked)->Arg(60)->Arg(1514);

void BM_wsMask(benchmark::State& state) {
  const std::array<uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  Bytes payload = bench::patternBytes(size_t(state.range(0)));
  for (auto _ : state) {
    ws::wsMask(payload, key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_wsMask)->Arg(60)->Arg(1514);

void BM_wsWriteHeader(benchmark::State& state) {
  uint8_t out[ws::maxHeaderLen];
  size_t len = size_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ws::wsWriteHeader(out, ws::opBinary, len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_wsWriteHeader)->Arg(60)->Arg(1254);

}  // namespace
