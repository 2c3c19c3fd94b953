// GET /metrics of the real binary, read with the Prometheus client's own
// text parser (Debian's python3-prometheus-client) before and after guest
// traffic.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "capture/capture_refusal.hpp"
#include "link/browser_refusals.hpp"
#include "link/http_session.hpp"
#include "packet/drops.hpp"
#include "packet/ipv4.hpp"
#include "support/guest_service_frames.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

const IPv4 loopbackIP{127, 0, 0, 1};
// SetUp probes this same interpreter for the client library, so a probe that passes holds for
// parse() too.
const char* const python = "/usr/bin/python3";

// Samples by name and sorted labels ("netbridge_frames_total{direction=to_guest}"),
// and family types by family name ("# netbridge_frames").
using Scrape = std::map<std::string, std::string>;

// Saves the text in dir, feeds it to the Python script on standard input and reads back one "key,
// tab, value" line per entry. Gives nothing when the script cannot be started or ends with a
// failure.
std::optional<Scrape> parse(const std::string& text, const std::string& dir) {
  const std::string in = dir + "/metrics.txt";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in) << text;
  // Beside this file's source, which the build names by its full path.
  auto script = std::filesystem::path(__FILE__).parent_path() / "support" / "parse_metrics.py";
  // The single quotes keep a path with spaces as one word for the shell.
  std::string cmd = std::string(python) + " '" + script.string() + "' < '" + in + "'";
  std::FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return std::nullopt;
  Scrape s;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    // fgets keeps the newline, so the last character is cut off. Each line of the script must end
    // in one and fit the buffer.
    std::string l(line, std::strlen(line) - 1);
    size_t tab = l.find('\t');
    s[l.substr(0, tab)] = l.substr(tab + 1);
  }
  // The script's exit status is known only here. On failure the entries read so far are thrown
  // away, so a partly parsed answer never passes for a whole one.
  if (::pclose(out) != 0) return std::nullopt;
  return s;
}

// A missing sample is recorded as a failure and gives -1, so the test runs on and reports its
// other samples too. The find() keeps a misspelled name from being added to the map, as operator[]
// would do.
double value(const Scrape& s, const std::string& sample) {
  auto it = s.find(sample);
  if (it == s.end()) {
    ADD_FAILURE() << "no sample " << sample;
    return -1;
  }
  return std::stod(it->second);
}

// A frame that parseIPv4 gives no result for is simply no match, so this can be used as a filter
// on whatever the guest receives.
bool isProto(const Bytes& f, uint8_t proto) {
  auto p = parseIPv4(f);
  return p && p->proto == proto;
}

// A UDP socket on 127.0.0.1 that takes datagrams and never answers.
struct UdpSink {
  // The port in the address is left at 0, so the kernel picks a free one; getsockname then reads
  // back which. The socket itself is already open, as member initialisers run before this body.
  UdpSink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd); }
  // The next datagram's text, or nothing within 10 s.
  std::optional<std::string> receive() {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as "nothing received".
    if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
};

class MetricsEndToEnd : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, but TearDown still runs; dir is then still
  // empty.
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    std::string probe = std::string(python) + " -c 'import prometheus_client' 2>/dev/null";
    // Python exits with a status other than 0 when the import fails.
    if (std::system(probe.c_str()) != 0)
      GTEST_SKIP() << "python3-prometheus-client is not installed";
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/metrics_e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Empty when SetUp skipped or failed before the directory was made.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Fetches and parses the metrics once. The ASSERT macros return without a value and cannot be
  // used in a function that returns one, so a problem is recorded with EXPECT and an empty map
  // comes back. Callers check that their first scrape is not empty before they read from it.
  Scrape scrape() {
    auto r = g.get("/metrics");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    auto s = parse(r->body, dir);
    EXPECT_TRUE(s) << "the parser refused:\n" << r->body;
    return s ? *s : Scrape{};
  }

  std::string dir;
  WsGuest g;
};

// Scrapes once before any browser connects, sends a known set of frames, and scrapes again. The
// frame, byte and capture totals expected afterwards are computed from what the test's guest
// itself recorded in g.sent and g.received.
TEST_F(MetricsEndToEnd, counters_move_with_guest_traffic_and_every_drop_reason_is_a_series) {
  ASSERT_TRUE(g.launch({"-metrics", "-pcap", dir + "/trace.pcap"})) << g.problem;
  Scrape before = scrape();
  ASSERT_FALSE(before.empty());
  // Drop::Count comes after the last reason, so a reason added before it is covered here without a
  // change to the test.
  for (size_t i = 0; i < size_t(Drop::Count); ++i)
    EXPECT_EQ(value(before, "netbridge_drops_total{reason=" + std::string(dropName(Drop(i))) + "}"), 0);
  // The family name of a counter lacks the "_total" its samples carry, so the type is looked up
  // under the shorter name.
  EXPECT_EQ(before["# netbridge_drops"], "counter");
  EXPECT_EQ(before["# netbridge_flows_open"], "gauge");
  EXPECT_EQ(before["# netbridge_dns_lookup_duration_seconds"], "histogram");
  EXPECT_EQ(value(before, "netbridge_frames_total{direction=from_guest}"), 0);
  EXPECT_EQ(value(before, "netbridge_browser_connects_total{}"), 0);
  // Standard input, output and error are already three descriptors, and the listener comes on top.
  EXPECT_GT(value(before, "process_open_fds{}"), 3);
  EXPECT_GT(value(before, "process_resident_memory_bytes{}"), 1e6);

  ASSERT_TRUE(g.connect()) << g.problem;
  Bytes discover = dhcpMessage();
  // Option 53 is the DHCP message type and 1 is DISCOVER; the 255 on the next line ends the
  // options.
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  ASSERT_TRUE(g.send(guestDHCP(discover)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isProto(f, protoUDP); }));
  ASSERT_TRUE(g.send(guestPing(1)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isEchoReply(f, 1); }));
  // The same name twice: one lookup, then the cache.
  for (int i = 0; i < 2; ++i) {
    // The second question goes out only after the first is answered. Sent together, both could
    // reach the gateway before the cache holds the name, and the lookup count would not be certain
    // to be 1.
    ASSERT_TRUE(g.send(guestDNS(dnsQuery({.name = "localhost"}))));
    ASSERT_TRUE(g.receive([](const Bytes& f) { return isProto(f, protoUDP); }));
  }
  // This is the one frame behind the ethernet-too-short count of 1 expected below.
  ASSERT_TRUE(g.send(Bytes{1, 2, 3}));  // too short for an Ethernet header
  // A UDP flow, and a TCP connection to a loopback port nobody listens on.
  UdpSink udpHost;
  ASSERT_TRUE(g.send(guestUDP(leaseIP, 40200, loopbackIP, udpHost.port, bytesOf("hello"))));
  // Waiting for the datagram on the host side shows that the UDP flow is open before the counters
  // are read.
  EXPECT_EQ(udpHost.receive(), "hello");
  uint16_t closedPort = freeLoopbackPort();
  ASSERT_TRUE(g.send(guestTCP(leaseIP, 40201, loopbackIP, closedPort, 1000, 0, tcpflag::SYN)));
  // The gateway answers the SYN at once and resets the connection when its
  // dial fails.
  ASSERT_TRUE(g.receive([](const Bytes& f) {
    auto p = parseIPv4(f);
    // The TCP flags are in byte 13 of the header, hence the check for at least 14 bytes. TCP
    // frames without RST, such as the SYN-ACK, are passed over.
    return p && p->proto == protoTCP && p->payload.size() >= 14 && (p->payload[13] & tcpflag::RST);
  }));
  // Everything queued before this reply has been read.
  ASSERT_TRUE(g.send(guestPing(2)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isEchoReply(f, 2); }));

  // Taken only after the second ping's reply, so that the frames before it are already in
  // g.received and the sums below agree with the gateway's.
  Scrape after = scrape();
  size_t sentBytes = 0, receivedBytes = 0;
  for (const Bytes& f : g.sent) sentBytes += f.size();
  for (const Bytes& f : g.received) receivedBytes += f.size();
  // The DNS rows belong together: two questions, of which one is a lookup and one a cache hit. For
  // the capture's size, two frames of 60 and 100 bytes would make 24 + 16 * 2 + 160 = 216 bytes.
  struct Expected {
    std::string sample;
    double value;
  } expected[] = {
      {"netbridge_frames_total{direction=from_guest}", double(g.sent.size())},
      {"netbridge_frame_bytes_total{direction=from_guest}", double(sentBytes)},
      {"netbridge_frames_total{direction=to_guest}", double(g.received.size())},
      {"netbridge_frame_bytes_total{direction=to_guest}", double(receivedBytes)},
      {"netbridge_browser_connects_total{}", 1},
      {"netbridge_drops_total{reason=ethernet-too-short}", 1},
      {"netbridge_dns_queries_total{}", 2},
      {"netbridge_dns_cache_hits_total{}", 1},
      {"netbridge_dns_lookups_total{}", 1},
      {"netbridge_dns_lookup_duration_seconds_count{}", 1},
      {"netbridge_dns_lookup_duration_seconds_bucket{le=+Inf}", 1},
      {"netbridge_flows_opened_total{protocol=udp}", 1},
      {"netbridge_flows_open{protocol=udp}", 1},
      {"netbridge_flows_opened_total{protocol=tcp}", 1},
      {"netbridge_host_dial_failures_total{protocol=tcp}", 1},
      {"netbridge_host_dial_failures_total{protocol=udp}", 0},
      {"netbridge_pcap_frames_total{}", double(g.sent.size() + g.received.size())},
      {"netbridge_pcap_dropped_total{}", 0},
      // The file header and a record header in front of every frame.
      {"netbridge_pcap_bytes_total{}",
       double(24 + 16 * (g.sent.size() + g.received.size()) + sentBytes + receivedBytes)},
      {"netbridge_link_queue_bytes{}", 0},
      {"netbridge_log_events_total{kind=dhcp}", 1},
      {"netbridge_log_events_total{kind=dns}", 2},
      {"netbridge_log_events_total{kind=flow}", 1},
      {"netbridge_log_events_total{kind=browser-connected}", 1},
      {"netbridge_log_events_total{kind=arp}", 0},
      {"netbridge_log_lines_held_back_total{kind=dns}", 0},
      {"netbridge_log_lines_left_out_total{}", 0},
  };
  // Exact comparison of doubles is fine here, as whole numbers of this size are held without
  // rounding.
  for (const auto& e : expected) EXPECT_EQ(value(after, e.sample), e.value) << e.sample;
  // Only the presence of each series is checked this time, since one reason has moved away from 0.
  for (size_t i = 0; i < size_t(Drop::Count); ++i)
    EXPECT_TRUE(after.count("netbridge_drops_total{reason=" + std::string(dropName(Drop(i))) + "}"));
  for (size_t i = 0; i < size_t(CaptureRefusal::Count); ++i)
    EXPECT_EQ(value(after, "netbridge_pcap_refusals_total{reason=" +
                               std::string(captureRefusalName(CaptureRefusal(i))) + "}"),
              0);

  // A second browser replaces the first.
  TestSocket first = std::move(g.ws);
  // The old socket lives on in "first", so the close that waitClosed() sees comes from the
  // gateway's side.
  ASSERT_TRUE(g.connect()) << g.problem;
  EXPECT_TRUE(first.waitClosed());
  Scrape replaced = scrape();
  // The connect count is a running total: the first browser and its replacement make 2, of which 1
  // is a replacement.
  EXPECT_EQ(value(replaced, "netbridge_browser_connects_total{}"), 2);
  EXPECT_EQ(value(replaced, "netbridge_browser_replacements_total{}"), 1);
}

// Two guests are allowed, so that a name already in use is refused for that reason while a place
// is still free.
TEST_F(MetricsEndToEnd, build_process_guests_and_every_refusal_reason_are_series) {
  ASSERT_TRUE(g.launch({"-metrics", "-guests", "2"})) << g.problem;
  BridgeProcess version;
  ASSERT_TRUE(version.start({"-version"}));
  ASSERT_EQ(version.waitExit(), 0);
  // The output is a name, a space, the version and a newline. This takes what follows the first
  // space; the newline is cut off where the label is built.
  const std::string built = version.out.substr(version.out.find(' ') + 1);

  Scrape before = scrape();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(value(before, "netbridge_build_info{version=" + built.substr(0, built.size() - 1) + "}"), 1)
      << version.out;
  EXPECT_EQ(before["# netbridge_build_info"], "gauge");
  EXPECT_EQ(before["# process_cpu_seconds"], "counter");
  const double started = value(before, "process_start_time_seconds{}");
  const double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  // The clock ticks of the process's start are hundredths of a second.
  EXPECT_LE(started, now + 1);
  // A start time counted from boot instead of from 1970 would fall far below this bound.
  EXPECT_GT(started, now - 3600);
  // No browser has connected yet; the guest is counted once Alice's is in.
  EXPECT_EQ(value(before, "netbridge_guests{}"), 0);
  for (size_t i = 0; i < size_t(BrowserRefusal::Count); ++i) {
    std::string sample = "netbridge_browser_refusals_total{reason=" +
                         std::string(refusalName(BrowserRefusal(i))) + "}";
    EXPECT_EQ(value(before, sample), 0) << sample;
  }

  // Alice's guest; a stranger on her name; a path that names no guest.
  BrowserAttempt alice = openBrowser(g.port, "/alice");
  // 101 is the accepted WebSocket upgrade. "alice" stays in scope past the second scrape, which
  // still has to count her guest.
  ASSERT_EQ(alice.status, 101);
  // Counted as guest-in-use; the 404 on the next line is counted as not-a-guest-name. Neither
  // takes the second place, so guests-full stays at 0.
  EXPECT_EQ(openBrowser(g.port, "/alice").status, 409);
  EXPECT_EQ(openBrowser(g.port, "/a/b").status, 404);
  Scrape after = scrape();
  EXPECT_EQ(value(after, "netbridge_guests{}"), 1);
  EXPECT_EQ(value(after, "netbridge_browser_refusals_total{reason=guest-in-use}"), 1);
  EXPECT_EQ(value(after, "netbridge_browser_refusals_total{reason=not-a-guest-name}"), 1);
  EXPECT_EQ(value(after, "netbridge_browser_refusals_total{reason=guests-full}"), 0);
  // Not strictly greater: so little processor time may pass between two scrapes that the figure
  // does not move.
  EXPECT_GE(value(after, "process_cpu_seconds_total{}"), value(before, "process_cpu_seconds_total{}"));
  // Exactly the same value as before: a start time worked out anew from the current clock at each
  // scrape could drift.
  EXPECT_EQ(value(after, "process_start_time_seconds{}"), started);
}

// The path is no error without the option: it answers 200 with the same text as other paths, so a
// client has to look at the content type or body to tell.
TEST_F(MetricsEndToEnd, without_the_option_metrics_path_gets_the_status_text) {
  ASSERT_TRUE(g.launch({})) << g.problem;
  auto r = g.get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "text/plain");
  EXPECT_EQ(r->body, statusText);
}

// The path must match whole, so /metricsx gets the status text, while a query string after
// /metrics is ignored.
TEST_F(MetricsEndToEnd, only_get_of_the_metrics_path_answers_with_metrics) {
  ASSERT_TRUE(g.launch({"-metrics"})) << g.problem;
  EXPECT_EQ(g.get("/")->body, statusText);
  EXPECT_EQ(g.get("/metricsx")->body, statusText);
  EXPECT_NE(g.get("/metrics?x=1")->body.find("# TYPE netbridge_frames_total counter"), std::string::npos);
  // g.get() sends only GET, so the POST is written by hand on a plain socket. Content-Length: 0
  // tells the gateway that no body follows.
  auto s = TestSocket::connect(g.port);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto r = readResponse(*s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, statusText);
}

}  // namespace
}  // namespace nb::test
