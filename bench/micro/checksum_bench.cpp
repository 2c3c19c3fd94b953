// The Internet checksum over the sizes the gateway sums: headers, a
// full 1200-byte TCP segment, and a 1500-byte packet.
#include <benchmark/benchmark.h>

#include "micro/bench_frames.hpp"
#include "packet/addressing.hpp"
#include "packet/checksum.hpp"

namespace {

using namespace nb;

void BM_checksum(benchmark::State& state) {
  Bytes data = bench::patternBytes(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(checksum(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_checksum)->Arg(20)->Arg(64)->Arg(1220)->Arg(1480)->Arg(65535);

void BM_transportChecksum_split(benchmark::State& state) {
  Bytes header = bench::patternBytes(20);
  Bytes data = bench::patternBytes(size_t(state.range(0)));
  IPv4 src{10, 0, 0, 254}, dst{10, 0, 0, 1};
  for (auto _ : state)
    benchmark::DoNotOptimize(transportChecksum(protoTCP, src, dst, header, data));
  state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) + 20));
}
BENCHMARK(BM_transportChecksum_split)->Arg(1200)->Arg(1460);

}  // namespace
