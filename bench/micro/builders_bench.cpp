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

// 1200-byte segments taken in turn from a full 128 KiB send buffer, as a
// download sends them: the payload comes from the cache's outer levels,
// not from the last frame's.
void BM_writeTcpFrame_fromSendBuffer(benchmark::State& state) {
  constexpr size_t segment = 1200;
  Bytes buffer = bench::patternBytes(128 * 1024);
  Bytes room(tcpFrameLen(segment));
  size_t at = 0;
  for (auto _ : state) {
    if (at + segment > buffer.size()) at = 0;
    benchmark::DoNotOptimize(writeTcpFrame(room, header, ByteSpan(buffer).subspan(at, segment)));
    benchmark::ClobberMemory();
    at += segment;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(segment));
}
BENCHMARK(BM_writeTcpFrame_fromSendBuffer);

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
