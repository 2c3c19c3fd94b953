// IPv4 reassembly under a fuzzer. Fragments of pings to the gateway (and of
// other protocols) arrive in any order, size, overlap and timing; the
// reassembled ping comes back as the echo reply, so what the reassembler
// made of the fragments can be read off the link.
//
// Most fragments carry a fixed pattern, so consistent fragments agree; a
// datagram built only from those must come back exactly as the pattern.
// Whatever completes a datagram, the completing fragment's own bytes must
// be in it at their place. The table never holds more than its bound, and
// is empty once every datagram has timed out.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <map>

#include "guest/guest.hpp"
#include "fuzz/fuzz_input.hpp"
#include "packet/reassembly.hpp"
#include "support/fake_host_network.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/frame_check.hpp"
#include "support/guest_frames.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace nb;
using namespace nb::test;

class NullLog final : public Log {
 public:
  void line(std::string_view) override {}
};

constexpr size_t keyCount = 4;
constexpr uint8_t protos[4] = {protoICMP, protoICMP, protoUDP, 99};
constexpr size_t maxSteps = 512;
constexpr size_t maxBursts = 3;

uint8_t pattern(size_t key, size_t offset) {
  // An echo request must start with type 8 to be answered.
  if (offset == 0) return 8;
  return uint8_t((offset * 131 + key * 29 + (offset >> 8)) ^ 0x5a);
}

class Harness {
 public:
  Harness() { br.attachLink(&link); }
  ~Harness() { br.attachLink(nullptr); }

  void step(fuzz::Input& in) {
    switch (in.u8() % 4) {
      case 0:
      case 1: return fragment(in);
      case 2: return clock.advance(std::chrono::seconds(in.u8() % 40));
      case 3: return burst(in);
    }
  }

  void finish() {
    clock.advance(Reassembler::reassemblyTimeout + std::chrono::seconds(1));
    FUZZ_CHECK(br.reassembler().inProgress() == 0);
  }

 private:
  void fragment(fuzz::Input& in) {
    size_t key = in.u8() % keyCount;
    uint8_t proto = protos[in.u8() % 4];
    uint8_t shape = in.u8();
    bool more = shape & 1;
    size_t offset = (shape & 2) ? size_t(in.u8()) * 8 : size_t(in.u16() & 0x1fff) * 8;
    size_t len = (shape & 4) ? size_t(in.u8()) * 8 : in.u16() % 4000;
    bool ownBytes = shape & 8;
    uint8_t noise = in.u8();

    Bytes payload(len);
    for (size_t i = 0; i < len; ++i) {
      payload[i] = pattern(key, offset + i);
      if (ownBytes && (i % 97 == noise % 97)) payload[i] ^= noise | 1;
    }
    // Offset 0 without More Fragments is a whole datagram: it passes the
    // reassembler by and leaves the one in progress under its key alone.
    bool whole = !more && offset == 0;
    size_t slot = key * 4 + proto % 4;
    if (ownBytes && !whole) dirty_[slot] = true;

    uint16_t flagsAndOffset = uint16_t((more ? 0x2000 : 0) | ((offset / 8) & 0x1fff));
    br.handleEthernet(guestIPv4(leaseIP, gatewayIP, proto, payload, uint16_t(100 + key),
                                flagsAndOffset));
    FUZZ_CHECK(br.reassembler().inProgress() <= Reassembler::maxDatagrams);

    Bytes echo = takeEcho();
    if (echo.empty()) return;
    FUZZ_CHECK(proto == protoICMP);
    size_t end = offset + len;
    FUZZ_CHECK(echo.size() >= end);
    if (!more) FUZZ_CHECK(echo.size() == end);
    // Bytes 0 to 3 are the reply's own type, code and checksum.
    for (size_t i = std::max<size_t>(offset, 4); i < end; ++i) FUZZ_CHECK(echo[i] == payload[i - offset]);
    if (whole) return;
    if (!dirty_[slot]) {
      for (size_t i = 4; i < echo.size(); ++i) FUZZ_CHECK(echo[i] == pattern(key, i));
    }
    dirty_[slot] = false;
  }

  // Many first fragments of different datagrams: the table fills up. A few
  // bursts per script are enough to reach every way the table can be full;
  // more would only make each execution slower.
  void burst(fuzz::Input& in) {
    size_t n = in.u8() % (Reassembler::maxDatagrams + 8);
    if (bursts_++ >= maxBursts) return;
    Bytes eight(8, 0x42);
    for (size_t i = 0; i < n; ++i) {
      br.handleEthernet(guestIPv4(leaseIP, gatewayIP, protoUDP, eight, uint16_t(1000 + i), 0x2000));
    }
    FUZZ_CHECK(br.reassembler().inProgress() <= Reassembler::maxDatagrams);
  }

  // The ICMP payload of the echo reply on the link, put together from its
  // fragments; empty when none came.
  Bytes takeEcho() {
    Bytes out;
    size_t total = 0;
    bool sawLast = false;
    for (const Bytes& f : link.frames) {
      if (auto fault = frameFault(f)) {
        std::fprintf(stderr, "bad frame to the guest: %s\n", fault->c_str());
        __builtin_trap();
      }
      if (be16(&f[12]) != etherTypeIPv4 || f[23] != protoICMP) continue;
      size_t ipLen = be16(&f[16]);
      uint16_t fo = be16(&f[20]);
      size_t at = size_t(fo & 0x1fff) * 8;
      size_t n = ipLen - ipv4HeaderLen;
      if (out.size() < at + n) out.resize(at + n);
      std::copy(f.begin() + 34, f.begin() + 34 + ptrdiff_t(n), out.begin() + ptrdiff_t(at));
      if (!(fo & 0x2000)) {
        sawLast = true;
        total = at + n;
      }
    }
    if (!link.frames.empty()) FUZZ_CHECK(sawLast && out.size() == total);
    link.frames.clear();
    return out;
  }

  boost::asio::io_context io;
  ManualClock clock;
  FakeHostNetwork net{io};
  FakeResolver resolver;
  NullLog log;
  FakeLink link;
  std::map<size_t, bool> dirty_;
  size_t bursts_ = 0;
  Guest br{io, clock, net, resolver, log};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nb::fuzz::Input in(data, size);
  Harness h;
  for (size_t i = 0; i < maxSteps && !in.empty(); ++i) h.step(in);
  h.finish();
  return 0;
}
