// Frame builders on the download path: one TCP data segment built in
// place (what the relay does per segment), the same through the
// vector-returning tcpPacket, and a UDP datagram.
#include <benchmark/benchmark.h>

#include "micro/bench_frames.hpp"
#include "packet/builders.hpp"

namespace {

using namespace nb;

const TcpHeaderFields header{MAC{2, 0, 0, 0, 0, 1}, IPv4{192, 0, 2, 7}, IPv4{10, 0, 0, 1},
                             80, 40000, 0x41000001, 0x1000, tcpflag::ACK | tcpflag::PSH};

void BM_writeTcpFrame(benchmark::State& state) {
  Bytes data = bench::patternBytes(size_t(state.range(0)));
  Bytes room(tcpFrameLen(data.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeTcpFrame(room, header, data));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_writeTcpFrame)->Arg(0)->Arg(100)->Arg(1200);

void BM_tcpPacket(benchmark::State& state) {
  Bytes data = bench::patternBytes(size_t(state.range(0)));
  for (auto _ : state) {
    Bytes packet = tcpPacket(header.src, header.dst, header.srcPort, header.dstPort, header.seq,
                             header.ack, header.flags, data);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_tcpPacket)->Arg(0)->Arg(1200);

void BM_writeUdpFrame(benchmark::State& state) {
  Bytes data = bench::patternBytes(size_t(state.range(0)));
  Bytes room(udpFrameLen(data.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeUdpFrame(room, header.dstMAC, header.src, header.dst, 53, 40000, data));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_writeUdpFrame)->Arg(64)->Arg(1472);

}  // namespace
