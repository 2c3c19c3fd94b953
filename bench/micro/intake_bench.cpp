// Frame intake: parseIPv4 alone, and handleEthernet's dispatch of the
// frames a busy guest sends most (an answered ping, an answered ARP
// request, a TCP segment for no flow, which is counted and dropped).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "guest/guest.hpp"
#include "micro/bench_frames.hpp"
#include "packet/addressing.hpp"
#include "packet/ipv4.hpp"
#include "support/fake_resolver.hpp"
#include "support/guest_frames.hpp"
#include "support/manual_clock.hpp"
#include "support/refusing_host_network.hpp"

namespace {

using namespace nb;

class NullLog final : public Log {
 public:
  void line(std::string_view) override {}
};

// A fresh guest gateway per benchmark run. `br` is declared last, so everything it is built from
// exists before it and is destroyed after it; the link is detached while both still live.
struct Gateway {
  Gateway() { br.attachLink(&link); }
  ~Gateway() { br.attachLink(nullptr); }
  boost::asio::io_context io;
  test::ManualClock clock;
  test::RefusingHostNetwork net;
  test::FakeResolver resolver;
  NullLog log;
  bench::SinkLink link;
  Guest br{io, clock, net, resolver, log};
};

// A segment with ACK and PSH but no SYN, sent to a Gateway that has seen no earlier frame, so it
// matches no flow. `n` is the TCP payload length.
Bytes tcpDataFrame(size_t n) {
  Bytes data = bench::patternBytes(n);
  return test::guestTCP(leaseIP, 40000, IPv4{192, 0, 2, 7}, 80, 1000, 2000,
                        tcpflag::ACK | tcpflag::PSH, data);
}

// An echo request with `n` data bytes after the 8-byte ICMP header: n = 56 makes a 64-byte
// message.
Bytes pingFrame(size_t n) {
  Bytes icmp(8 + n, 0);
  icmp[0] = 8;  // echo request
  put16(icmp.data() + 4, 0x1234);
  put16(icmp.data() + 6, 1);
  Bytes data = bench::patternBytes(n);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  // Summed last, over the finished message, while the checksum field itself is still zero.
  put16(icmp.data() + 2, checksum(icmp));
  return test::guestIPv4(leaseIP, gatewayIP, protoICMP, icmp);
}

// 14 bytes of Ethernet header and 28 of ARP make the 42. The target's hardware address, at offset
// 18 of the ARP part, stays zero because it is what the request asks for.
Bytes arpRequest() {
  Bytes f(42, 0);
  writeEthernetHeader(f.data(), broadcastMAC, test::guestMAC, etherTypeARP);
  uint8_t* a = f.data() + 14;
  put16(a, 1);
  put16(a + 2, etherTypeIPv4);
  a[4] = 6;
  a[5] = 4;
  put16(a + 6, 1);
  std::copy(test::guestMAC.begin(), test::guestMAC.end(), a + 8);
  std::copy(leaseIP.begin(), leaseIP.end(), a + 14);
  std::copy(gatewayIP.begin(), gatewayIP.end(), a + 24);
  return f;
}

void BM_parseIPv4(benchmark::State& state) {
  Bytes frame = tcpDataFrame(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parseIPv4(frame));
}
BENCHMARK(BM_parseIPv4)->Arg(0)->Arg(1460);

void BM_handleEthernet_tcpNoFlow(benchmark::State& state) {
  Gateway g;
  Bytes frame = tcpDataFrame(size_t(state.range(0)));
  for (auto _ : state) g.br.handleEthernet(frame);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_handleEthernet_tcpNoFlow)->Arg(0)->Arg(1460);

void BM_handleEthernet_pingGateway(benchmark::State& state) {
  Gateway g;
  Bytes frame = pingFrame(size_t(state.range(0)));
  for (auto _ : state) g.br.handleEthernet(frame);
  // The link counts committed frames from zero in each new Gateway, so exactly one reply per
  // iteration passes. Nothing here runs `io`, so a reply counts only if it is committed within the
  // handleEthernet call.
  if (g.link.frames != uint64_t(state.iterations())) state.SkipWithError("a ping went unanswered");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_handleEthernet_pingGateway)->Arg(56)->Arg(1400);

void BM_handleEthernet_arpRequest(benchmark::State& state) {
  Gateway g;
  Bytes frame = arpRequest();
  for (auto _ : state) g.br.handleEthernet(frame);
  if (g.link.frames != uint64_t(state.iterations())) state.SkipWithError("an ARP request went unanswered");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_handleEthernet_arpRequest);

}  // namespace
