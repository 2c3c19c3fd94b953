// Writes the seed corpora of the fuzz targets: real frames and messages
// made with the gateway's own builders (DHCP discover and request, ARP,
// ping, DNS queries, TCP handshakes with data and closes, UDP flows,
// fragments) and, for the intake target, scripts that play the host side
// of each. Usage: fuzz_corpus_gen <corpus directory>; one subdirectory per
// target is (re)written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/intake_script.hpp"
#include "support/guest_service_frames.hpp"
#include "support/hex.hpp"

namespace {

using namespace nb;
using namespace nb::test;
using namespace nb::fuzz;
namespace fs = std::filesystem;

// Set by main before the first corpus is written; write() builds each path from it.
fs::path root;

// Opening the stream truncates a seed of the same name, so a second run replaces it. Files under
// other names in the directory stay, so a renamed seed leaves its old file behind.
void write(const std::string& target, const std::string& name, ByteSpan bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// Takes the length from the view, so zero bytes inside a seed are written too.
void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes dhcpDiscover() {
  Bytes m = dhcpMessage();
  dhcpAppendOption(m, 53, {1});
  dhcpAppendOption(m, 61, {1, 2, 0, 0, 0, 0, 1});
  dhcpAppendOption(m, 55, {1, 3, 6, 15, 28, 51});
  dhcpAppend(m, {255});
  return m;
}

// Sets the broadcast flag and puts pad bytes between two options, so the option parser has to step
// over bytes that carry no length.
Bytes dhcpRequest() {
  Bytes m = dhcpMessage({.flags = 0x8000});
  dhcpAppendOption(m, 53, {3});
  dhcpAppendOption(m, 50, {10, 0, 0, 1});
  dhcpAppendOption(m, 54, {10, 0, 0, 254});
  dhcpAppend(m, {0, 0});  // pad
  dhcpAppendOption(m, 55, {1, 3, 6});
  dhcpAppend(m, {255});
  return m;
}

void dhcpCorpus() {
  write("dhcp", "discover", dhcpDiscover());
  write("dhcp", "request_broadcast", dhcpRequest());
  Bytes cut = dhcpDiscover();
  // The six bytes are the end mark and five of the six values of option 55: its length still says
  // 6, but one value is left.
  cut.resize(cut.size() - 6);  // the last option's value runs past the end
  write("dhcp", "truncated_option", cut);
  // A renewing client names its address in ciaddr instead of option 50. The options also stop
  // without the end mark 255, so the parser must stop at the end of the message.
  Bytes noEnd = dhcpMessage({.ciaddr = {10, 0, 0, 1}});
  dhcpAppendOption(noEnd, 53, {3});
  write("dhcp", "renewal_without_end", noEnd);
}

void dnsCorpus() {
  // Puts one byte ahead of the DNS message, so offsets within the message are one less than those
  // in the seed file.
  auto one = [](uint8_t found, const Bytes& query) {
    Bytes b{found};
    b.insert(b.end(), query.begin(), query.end());
    return b;
  };
  write("dns", "a_example_com", one(2, dnsQuery({.name = "example.com"})));
  write("dns", "aaaa", one(0, dnsQuery({.name = "ipv6.example.net", .type = 28})));
  write("dns", "any_six_found", one(6, dnsQuery({.name = "a.b.c.d", .type = 255})));
  write("dns", "root", one(1, dnsQuery({.name = ""})));
  Bytes pointer = dnsQuery({.name = "x"});
  // The question's name starts at offset 12, right after the DNS header, and this pointer leads to
  // offset 12: it points at itself. A parser that followed pointers without a bound would never
  // finish.
  pointer[12] = 0xC0;
  pointer[13] = 0x0C;
  write("dns", "pointer", one(1, pointer));
  // 63 bytes is the longest label DNS allows. Three of them take 3 * 64 + 1 = 193 bytes with their
  // length bytes and the closing zero, still below the 255 allowed for a name.
  std::string label(63, 'a');
  write("dns", "long_labels", one(3, dnsQuery({.name = label + "." + label + "." + label})));
  Bytes two = dnsQuery({.name = "one.example", .qdcount = 2});
  Bytes second = dnsQuery({.name = "two.example"});
  // Skips the second message's 12-byte header, so only its question is appended and the count of 2
  // in the first header is true.
  two.insert(two.end(), second.begin() + 12, second.end());
  write("dns", "two_questions", one(4, two));
  // Answers of the name servers, for -dns-all's answer path: names
  // compressed into the question and into an MX's data, and an OPT record.
  write("dns", "server_mx_compressed",
        one(0, hexBytes("12 34 81 a0 00 01 00 01 00 00 00 02 04 6d 61 69 6c 04 74 65 73 74 00 00 0f"
                        "00 01 c0 0c 00 0f 00 01 00 00 0e 10 00 07 00 0a 02 6d 78 c0 0c c0 29 00 01"
                        "00 01 00 00 0e 10 00 04 c0 00 02 19 00 00 29 04 d0 00 00 80 00 00 00")));
  write("dns", "server_nxdomain_soa",
        one(3, hexBytes("00 01 81 83 00 01 00 00 00 01 00 00 01 78 04 74 65 73 74 00 00 10 00 01"
                        "c0 0e 00 06 00 01 00 00 0e 10 00 21 02 6e 73 c0 0e 05 61 64 6d 69 6e c0 0e"
                        "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 1e")));
}

// --- Reassembly: its own small script (see reassembly_fuzz.cpp) ---------------

struct FragmentStep {
  uint8_t key;
  uint8_t protoIndex;  // 0, 1: ICMP; 2: UDP; 3: other
  bool more;
  uint16_t offset8;    // offset in 8-byte units
  uint16_t len;
  bool ownBytes = false;
  uint8_t noise = 0;
};

// Writes one step of nine bytes: a 0 for the kind of step, the key, the protocol, the shape bits,
// offset and length with the high byte first, and the noise. The order has to match what the
// reassembly target reads; a byte added here would shift every later step of a script.
void fragmentStep(Bytes& s, const FragmentStep& f) {
  uint8_t shape = uint8_t((f.more ? 1 : 0) | (f.ownBytes ? 8 : 0));
  s.insert(s.end(), {0, f.key, f.protoIndex, shape});
  s.insert(s.end(), {uint8_t(f.offset8 >> 8), uint8_t(f.offset8)});
  s.insert(s.end(), {uint8_t(f.len >> 8), uint8_t(f.len), f.noise});
}

void reassemblyCorpus() {
  Bytes inOrder;
  fragmentStep(inOrder, {0, 0, true, 0, 1480});
  // Offset 185 is byte 1480, just where the first fragment ends, so the two join without a gap
  // into 2080 bytes.
  fragmentStep(inOrder, {0, 0, false, 185, 600});
  write("reassembly", "ping_two_fragments", inOrder);

  Bytes reversed;
  fragmentStep(reversed, {1, 0, false, 370, 100});
  fragmentStep(reversed, {1, 0, true, 185, 1480});
  fragmentStep(reversed, {1, 0, true, 0, 1480});
  write("reassembly", "ping_three_reversed", reversed);

  Bytes overlap;
  fragmentStep(overlap, {2, 0, true, 0, 800});
  // Starts at byte 400 while the first fragment runs to 800, so 400 bytes arrive twice with the
  // same content.
  fragmentStep(overlap, {2, 0, true, 50, 800});
  fragmentStep(overlap, {2, 0, false, 100, 16});
  write("reassembly", "overlapping_same_bytes", overlap);

  Bytes conflict;
  fragmentStep(conflict, {3, 0, true, 0, 800});
  // Covers bytes 400 to 799 again, but with ownBytes set and a noise of 7, so the two fragments
  // disagree about the overlap.
  fragmentStep(conflict, {3, 0, false, 50, 800, true, 7});
  write("reassembly", "overlap_conflict", conflict);

  Bytes timeout;
  fragmentStep(timeout, {0, 2, true, 0, 1480});
  // A step of another kind, two bytes long, between the two halves of the datagram, so the last
  // fragment comes only after it.
  timeout.insert(timeout.end(), {2, 31});
  fragmentStep(timeout, {0, 2, false, 185, 10});
  write("reassembly", "udp_timeout", timeout);

  Bytes burst{3, 70};
  fragmentStep(burst, {0, 0, true, 0, 8});
  write("reassembly", "table_full", burst);

  Bytes largest;
  // 44 fragments of 1480 bytes reach byte 65120, and the last 395 bring the payload to 65515: with
  // a 20-byte header that is 65535, the largest IPv4 packet. The last offset, 44 * 185 = 8140,
  // still fits in 13 bits.
  for (uint16_t i = 0; i < 44; ++i) fragmentStep(largest, {1, 1, true, uint16_t(i * 185), 1480});
  fragmentStep(largest, {1, 1, false, 44 * 185, 395});
  write("reassembly", "largest_ping", largest);
}

// --- Intake scripts --------------------------------------------------------------

constexpr uint8_t flow0 = 0;

// Writes a guest segment on flow 0. The data bit is set exactly when a data block follows; if the
// two disagreed, the rest of the script would be read out of step. Fields that a mode asks for are
// not written here: the caller appends them to the returned writer, as with seg::window and its
// u16.
ScriptWriter& tcp(ScriptWriter& w, uint8_t flags, uint8_t mode, ByteSpan data = {},
                  size_t len = 0) {
  w.u8(GuestSegment).u8(flow0).u8(flags).u8(mode | (data.empty() && len == 0 ? 0 : seg::data)).u8(0);
  if (!data.empty() || len) w.data(data, len, 'x');
  return w;
}

// The initial sequence number is given, not left to the target, so that later steps can name
// sequence numbers relative to it.
ScriptWriter& syn(ScriptWriter& w, uint32_t isn) {
  return w.u8(GuestSegment).u8(flow0).u8(tcpflag::SYN).u8(seg::isn).u8(0).u32(isn);
}

// Each block starts a new ScriptWriter and writes one seed, so no state passes from one script to
// the next. Within a script the order is the scenario: a host event acts on the flow that the
// guest's earlier steps opened.
void intakeCorpus() {
  {
    ScriptWriter w;
    w.frame(guestDHCP(dhcpDiscover()));
    w.frame(guestDHCP(dhcpRequest()));
    w.frame(guestARP({.target = gatewayIP}));
    w.frame(guestARP({.target = leaseIP}));
    Bytes ping{8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
    w.frame(guestIPv4(leaseIP, gatewayIP, protoICMP, ping));
    write("intake", "dhcp_arp_ping", w.script);
  }
  {
    ScriptWriter w;
    w.u8(UdpDatagram).u8(flow0).u8(1).data(dnsQuery({.name = "example.com"}));
    w.resolve(0);
    w.u8(UdpDatagram).u8(flow0).u8(1).data(dnsQuery({.name = "missing.example"}));
    w.resolve(2);
    // Unlike the two queries before it, this one gets no resolve step, so time moves on while its
    // lookup is still open.
    w.u8(UdpDatagram).u8(flow0).u8(1).data(dnsQuery({.name = "slow.example"}));
    w.advance(201);
    w.u8(UdpDatagram).u8(flow0).u8(1).data(dnsQuery({.name = "v6.example", .type = 28}));
    write("intake", "dns_queries", w.script);
  }
  {
    ScriptWriter w;
    syn(w, 1000);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, bytesOf("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    w.stream(0, ReleaseWrite).u16(0xffff);
    w.stream(0, Deliver).data(bytesOf("HTTP/1.1 200 OK\r\n\r\n"), 3000, 'b');
    tcp(w, tcpflag::ACK, 0);
    w.stream(0, EndStream);
    tcp(w, tcpflag::ACK, 0);
    tcp(w, tcpflag::FIN | tcpflag::ACK, 0);
    write("intake", "tcp_request_answer_close", w.script);
  }
  {
    ScriptWriter w;
    syn(w, 77);
    tcp(w, tcpflag::ACK, 0);
    // Sent before the host side has accepted or refused, so the bridge holds guest data for a
    // connection that then fails.
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, bytesOf("early"), 2000);
    w.stream(0, Refuse);
    // A new connection on the same flow after the refusal. Nothing answers this one, so only the
    // passing of time can end it.
    syn(w, 5000);
    w.advance(203);  // past the dial limit
    write("intake", "tcp_refused_and_dial_timeout", w.script);
  }
  {
    ScriptWriter w;
    syn(w, 1);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    w.stream(0, Deliver).data({}, 8000, 'd');
    w.advance(100);  // a retransmission timeout
    w.advance(150);
    // Three acknowledgments in a row below the newest data, the number of duplicates at which TCP
    // senders commonly resend without waiting for a timeout.
    tcp(w, tcpflag::ACK, seg::ackBelow);
    tcp(w, tcpflag::ACK, seg::ackBelow);
    tcp(w, tcpflag::ACK, seg::ackBelow);
    tcp(w, tcpflag::ACK, seg::window).u16(0);
    w.advance(120);
    tcp(w, tcpflag::ACK, 0);
    w.advance(230);  // idle for longer than the limit
    write("intake", "tcp_retransmit_zero_window_idle", w.script);
  }
  {
    // With options agreed: a scaled window, a large download in full
    // segments, and an upload into a scaled window.
    ScriptWriter w;
    // Has to come before the SYN, since TCP agrees on these options only in the handshake.
    w.link(ToggleTcpOptions);
    w.u8(GuestSegment).u8(flow0).u8(tcpflag::SYN).u8(seg::isn | seg::options).u8(0).u32(9);
    // The segment size and the window shift for the SYN's options. With a shift of 7, the later
    // window of 16 means 2048 bytes and 4096 means 524288.
    w.u16(1460).u8(7);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, seg::window).u16(16);
    w.stream(0, Deliver).data({}, 16000, 'o');
    tcp(w, tcpflag::ACK, 0);
    tcp(w, tcpflag::ACK, seg::window).u16(0);
    w.advance(30);
    tcp(w, tcpflag::ACK, seg::window).u16(4096);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 4000);
    w.stream(0, HoldWrites);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 4000);
    write("intake", "tcp_options_agreed", w.script);
  }
  {
    // Data after gaps, scattered, repeated and bridging, while the guest's
    // memory budget is small and the host takes nothing; then the gap
    // fills and the host reads again.
    ScriptWriter w;
    syn(w, 3000);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    w.link(ToggleMemoryBudget);
    w.stream(0, HoldWrites);
    // Taken as distances past the next expected byte, with 20 bytes each: 40 and 10 leave separate
    // ranges, the second 10 is a repeat, 25 bridges 10-30 and 40-60, 60 closes the space up to
    // 80-100, and 120 stands alone. Bytes 0 to 9 stay missing until the 40 bytes after the loop.
    for (uint8_t delta : {40, 10, 80, 10, 25, 60, 120}) {
      w.u8(GuestSegment).u8(flow0).u8(tcpflag::PSH | tcpflag::ACK).u8(seg::seqNear | seg::data).u8(delta);
      w.data({}, 20, 'h');
    }
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 40);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 3000);
    w.stream(0, HoldWrites);
    w.stream(0, ReleaseWrite).u16(0xffff);
    w.link(ToggleMemoryBudget);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 200);
    write("intake", "tcp_out_of_order_under_a_small_budget", w.script);
  }
  {
    // A download and an upload beyond a small rate, time passing while
    // the flow waits for it, then the rate lifted.
    ScriptWriter w;
    w.link(ToggleRate);
    syn(w, 3000);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    // Four rounds offer 240000 bytes down and 16000 up, with a pause after each round in which the
    // rate can let some through.
    for (int i = 0; i < 4; ++i) {
      w.stream(0, Deliver).data({}, 60000, 'r');
      tcp(w, tcpflag::ACK, 0);
      tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 4000);
      w.advance(25);
    }
    w.link(ToggleRate);
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 4000);
    write("intake", "tcp_both_ways_beyond_a_small_rate", w.script);
  }
  {
    // Single bytes past a gap, each a range of its own, beyond the bound
    // on held ranges; then the gap fills.
    ScriptWriter w;
    syn(w, 5000);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    for (uint32_t k = 1; k <= 70; ++k) {
      w.u8(GuestSegment).u8(flow0).u8(tcpflag::PSH | tcpflag::ACK).u8(seg::seqGiven | seg::data).u8(0);
      // The first data byte is 5001, so k = 1 lands on 5003 and k = 70 on 5141. The step of 2
      // leaves a hole between neighbours, so no two ranges can merge.
      w.u32(5001 + 2 * k).data(bytesOf("s"));
    }
    // Starting at 5001, 200 bytes reach 5200 and cover every hole and every scattered byte at
    // once.
    tcp(w, tcpflag::PSH | tcpflag::ACK, 0, {}, 200);
    write("intake", "tcp_scattered_bytes_past_a_gap", w.script);
  }
  {
    ScriptWriter w;
    syn(w, 9);
    w.stream(0, Accept);
    tcp(w, tcpflag::ACK, 0);
    // The link is blocked before the host delivers, so the download meets a full link; the reset
    // comes only after the drain.
    w.link(Congest);
    w.stream(0, Deliver).data({}, 4000, 'c');
    w.link(Drain);
    tcp(w, tcpflag::RST, 0);
    write("intake", "tcp_congested_link_then_reset", w.script);
  }
  {
    ScriptWriter w;
    w.u8(UdpDatagram).u8(flow0).u8(2).data(bytesOf("hello"));
    // Host replies come after the guest's datagram, because that datagram is what opens the socket
    // they arrive on.
    w.u8(HostSocketEvent).u8(0).u8(0).u8(20).u16(30).u8('r');
    w.u8(HostSocketEvent).u8(0).u8(0).u8(0).u16(4000).u8('R');   // needs fragments
    w.u8(HostSocketEvent).u8(0).u8(0).u8(0).u16(65535).u8('T');  // too large for IPv4
    w.advance(211);  // idle expiry
    write("intake", "udp_flow_replies_expiry", w.script);
  }
  {
    ScriptWriter w;
    Bytes udp = udpPacket(leaseIP, {192, 0, 2, 1}, 999, 7, Bytes(3000, 'f'));
    ByteSpan payload = ByteSpan(udp).subspan(ipv4HeaderLen);
    // The second part goes first: offset 185 with no more-fragments flag, 1528 bytes from byte
    // 1480 on. The first 1480 bytes follow with 0x2000, the more-fragments flag at offset 0.
    w.frame(guestIPv4(leaseIP, {192, 0, 2, 1}, protoUDP, payload.subspan(1480), 7, 185));
    w.frame(guestIPv4(leaseIP, {192, 0, 2, 1}, protoUDP, payload.first(1480), 7, 0x2000));
    // A lone first fragment whose rest never comes, so the time step after it finds an unfinished
    // datagram.
    w.u8(Fragment).u8(flow0).u8(9).u16(0x2000).u8(0).data({}, 1480, 'g');
    w.advance(203);
    write("intake", "udp_in_fragments", w.script);
  }
}

void httpCorpus() {
  auto one = [](uint8_t setup, std::string_view text) {
    std::string s(1, char(setup));
    return s + std::string(text);
  };
  write("http", "plain_get", one(0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  write("http", "keep_alive_twice",
        one(4, "GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The second request starts right behind the five body bytes, so a parser that miscounts the
  // body reads the next request line wrongly.
  write("http", "post_body",
        one(8, "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.0\r\n\r\n"));
  write("http", "chunked",
        one(12, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  // Ends after the last header without the blank line, so each seed can add an Origin header
  // before closing the head itself.
  std::string upgrade =
      "GET /net HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  write("http", "upgrade", one(0, upgrade + "\r\n"));
  write("http", "upgrade_loopback_origin", one(0, upgrade + "Origin: http://localhost:8080\r\n\r\n"));
  write("http", "upgrade_foreign_origin", one(0, upgrade + "Origin: https://evil.example\r\n\r\n"));
  write("http", "upgrade_allowed_origin", one(2, upgrade + "Origin: https://app.example\r\n\r\n"));
  write("http", "upgrade_without_key",
        one(0, "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  // Two literals, because a hex escape takes every hex digit that follows: joined, \x04 would
  // swallow abcde. The frame header announces five masked bytes, and the mask is 1, 2, 3, 4.
  std::string frame = "\x82\x85\x01\x02\x03\x04" "abcde";
  write("http", "upgrade_with_early_frame", one(0, upgrade + "\r\n" + frame));
}

// The first byte, modulo 3, picks what the target runs: 0 the proxy header, 1 the forwarded-for
// values, 2 the cookies. The bytes of v2 already begin with their 0, so that seed goes without
// one().
void clientAddressCorpus() {
  auto one = [](uint8_t kind, std::string_view text) {
    return std::string(1, char(kind)) + std::string(text);
  };
  const Bytes v2 = {0, 0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21,
                    0x11, 0, 12, 192, 0, 2, 9, 127, 0, 0, 1, 0x9c, 0x40, 0, 80, 'G', 'E', 'T'};
  write("client_address", "proxy_v1", one(0, "PROXY TCP4 192.0.2.9 127.0.0.1 40000 80\r\nGET /"));
  write("client_address", "proxy_v1_tcp6", one(0, "PROXY TCP6 2001:db8::7 ::1 1 2\r\n"));
  write("client_address", "proxy_v2", v2);
  // Each value follows its length in one byte: 0x17 is 23, the length of the first list, and 8
  // that of the second. The literals are split so that the digits of the addresses don't become
  // part of the hex escapes.
  write("client_address", "forwarded_for",
        one(1, "\x17" "198.51.100.1, 192.0.2.9" "\x08" "10.1.1.1"));
  // Cookie headers take a two-byte length. Its first byte is zero, so the string is built with an
  // explicit size of 2; as a plain C string it would end there.
  write("client_address", "cookies",
        one(2, std::string("\0\x2c", 2) + "a=1; netbridge-guest-alice=00ff; b=\"2\""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  // Has to precede the calls below. Those write to separate subdirectories and share nothing else,
  // so their own order is free.
  root = argv[1];
  dhcpCorpus();
  dnsCorpus();
  reassemblyCorpus();
  intakeCorpus();
  httpCorpus();
  clientAddressCorpus();
  return 0;
}
