// A capture through the real binary: a DHCP exchange, a ping, a DNS query
// and a TCP download from a loopback server, read back with tcpdump and
// held frame by frame against what the WebSocket client sent and received.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/guest_service_frames.hpp"
#include "support/received_frames.hpp"
#include "support/tcpdump_read.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {
namespace {

// Starts the gateway binary with -pcap, drives it as a guest over WebSocket, and reads the files
// once the process has ended. The fixture gives each test its own directory and skips when the
// binary or tcpdump is absent. WsGuest's `sent` and `received` lists are the reference for the
// packets tcpdumpRead() returns, so traffic meant to be compared goes through its send() and
// receive(). The remaining tests look at failed starts through exit status and stderr, at the byte
// limit through file sizes, and at threads through /proc and a pids cgroup.
const IPv4 loopbackIP{127, 0, 0, 1};

// The source port is the first field of the 8-byte UDP header; the size check keeps the read
// inside the payload. Used for replies: 67 is the DHCP server's port, 53 the DNS server's.
bool isUdpFrom(const Bytes& f, uint16_t port) {
  auto p = parseIPv4(f);
  return p && p->proto == protoUDP && p->payload.size() >= 8 && be16(&p->payload[0]) == port;
}

std::optional<ReceivedTcp> tcpTo(const Bytes& f, uint16_t port) {
  auto seg = readTcpFrame(f);
  if (!seg || seg->dstPort != port) return std::nullopt;
  return seg;
}

// A host on 127.0.0.1 that sends `payload` to the first client and closes.
class DownloadServer {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname() reads it back. The socket
  // listens before `port` is set and the thread starts, so a guest that knows the port can already
  // connect.
  explicit DownloadServer(Bytes payload) : payload_(std::move(payload)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DownloadServer() {
    // Joined before the socket is closed, because serve() still uses it. If no client ever came,
    // this waits until the poll there gives up after 10 s.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;

 private:
  void serve() {
    // A bare accept would block for good when a test fails before it connects, and the destructor
    // would then hang in join().
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    TestSocket conn(c);
    conn.send(payload_);
  }
  Bytes payload_;
  int fd_ = -1;
  std::thread thread_;
};

// An Ethernet frame has its source address in bytes 6 to 11, hence the minimum of 12.
bool fromGuest(const Bytes& f) {
  return f.size() >= 12 && std::equal(guestMAC.begin(), guestMAC.end(), f.begin() + 6);
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Threads of process `pid` with the given name.
size_t threadsNamed(pid_t pid, const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // Linux keeps at most 15 characters of a thread's name here, so a longer `name` would not
    // match. A thread that ends between the listing and this read yields no line and is not
    // counted.
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A task limit of its own for the gateway: a pids cgroup that only the
// gateway's process joins. Usable only as root with the cgroup v1 pids
// controller mounted.
class TaskLimit {
 public:
  // The process id keeps test runs at the same time apart. A successful mkdir is the whole test of
  // usability.
  TaskLimit() : path_("/sys/fs/cgroup/pids/capture-bounds-" + std::to_string(::getpid())) {
    usable_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~TaskLimit() {
    // A cgroup can be removed only when no process is left in it. The test therefore declares its
    // TaskLimit before the gateways, which are then destroyed first.
    if (usable_) ::rmdir(path_.c_str());
  }
  bool usable() const { return usable_; }
  // The flush makes the kernel take or reject the value now; without it a rejected write would
  // surface only when the stream is destroyed, and be lost.
  bool set(const std::string& max) { return std::ofstream(path_ + "/pids.max") << max << std::flush ? true : false; }
  // Counts threads as well as processes, and gives -1 when the file cannot be opened.
  int current() const {
    std::ifstream in(path_ + "/pids.current");
    int n = -1;
    in >> n;
    return n;
  }
  // Starts the gateway inside the limit.
  bool start(BridgeProcess& proc, std::vector<std::string> args) const {
    // Both inserts go to the front, so the final order is the shell's arguments, the suite's, then
    // the caller's. The shell writes its own process id into the group and then execs the gateway
    // under that same id, so no shell remains to be counted and proc.pid() is the gateway's.
    std::vector<std::string> suite = suiteBridgeArgs();
    args.insert(args.begin(), suite.begin(), suite.end());
    args.insert(args.begin(), {"-c", "echo $$ > " + path_ + "/cgroup.procs && exec \"$0\" \"$@\"",
                               bridgeBinary()});
    return proc.startProgram("/bin/sh", args);
  }

 private:
  std::string path_;
  bool usable_ = false;
};

class CaptureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridgeBinary()) GTEST_SKIP() << "NETBRIDGE_BIN is not set";
    if (!tcpdumpInstalled())
      GTEST_SKIP() << "tcpdump is not installed (Debian package tcpdump)";
    char tmpl[] = "/tmp/capture-bounds-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    letSuiteGatewayWrite(dir);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when `dir` is still empty.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
};

TEST_F(CaptureEndToEnd, guest_traffic_read_back_by_tcpdump_frame_by_frame) {
  const std::string path = dir + "/trace.pcap";
  WsGuest g;
  ASSERT_TRUE(g.launch({"-pcap", path})) << g.problem;
  EXPECT_TRUE(g.proc->waitForOutput("[bridge] capturing frames to " + path + "\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Checked before a browser connects, so the file exists from the start. The mask drops the file
  // type and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(g.connect()) << g.problem;

  // DHCP discover and offer.
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  ASSERT_TRUE(g.send(guestDHCP(discover)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isUdpFrom(f, 67); }));

  // A ping of the gateway.
  ASSERT_TRUE(g.send(guestPing(1)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isEchoReply(f, 1); }));

  // A DNS query the host's resolver answers from its own files.
  ASSERT_TRUE(g.send(guestDNS(dnsQuery({.name = "localhost"}))));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isUdpFrom(f, 53); }));

  // A download of 20000 bytes from a host on 127.0.0.1, to its end.
  Bytes payload(20000);
  // The pattern repeats only every 256 bytes, so most lost, doubled or shifted pieces show up in
  // the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  DownloadServer server(payload);
  const uint16_t guestPort = 40100;
  const uint32_t iss = 1000;
  auto segment = [&](uint32_t seq, uint32_t ack, uint8_t flags) {
    return g.send(guestTCP(leaseIP, guestPort, loopbackIP, server.port, seq, ack, flags));
  };
  auto nextSegment = [&]() -> std::optional<ReceivedTcp> {
    auto f = g.receive([&](const Bytes& f) { return tcpTo(f, guestPort).has_value(); });
    if (!f) return std::nullopt;
    // receive() stops at the frame that matched, which makes it the last one in the list. Frames
    // it passed over stay in the list, and the capture is compared with them as well.
    return tcpTo(g.received.back(), guestPort);
  };
  ASSERT_TRUE(segment(iss, 0, tcpflag::SYN));
  auto synAck = nextSegment();
  ASSERT_TRUE(synAck);
  ASSERT_EQ(synAck->flags & (tcpflag::SYN | tcpflag::ACK), tcpflag::SYN | tcpflag::ACK);
  // A SYN takes up one sequence number, so the first data byte comes one later.
  uint32_t rcvNxt = synAck->seq + 1;
  ASSERT_TRUE(segment(iss + 1, rcvNxt, tcpflag::ACK));
  Bytes downloaded;
  bool finished = false;
  for (int i = 0; i < 1000 && !finished; ++i) {
    auto seg = nextSegment();
    ASSERT_TRUE(seg) << "after " << downloaded.size() << " bytes";
    // Only the segment that continues the stream is taken. A repeated or early one is dropped but
    // still acknowledged below with the old number, which tells the sender what is missing.
    if (seg->seq == rcvNxt) {
      downloaded.insert(downloaded.end(), seg->data.begin(), seg->data.end());
      rcvNxt += uint32_t(seg->data.size());
      if (seg->has(tcpflag::FIN)) {
        ++rcvNxt;
        finished = true;
      }
    }
    ASSERT_TRUE(segment(iss + 1, rcvNxt, tcpflag::ACK));
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(downloaded, payload);
  ASSERT_TRUE(segment(iss + 1, rcvNxt, tcpflag::FIN | tcpflag::ACK));
  ASSERT_TRUE(g.receive([&](const Bytes& f) {
    auto s = tcpTo(f, guestPort);
    // The guest sends no data: its SYN is number 1000 and its FIN 1001, so the acknowledgment of
    // the FIN is 1002, or iss + 2.
    return s && s->ack == iss + 2;
  }));

  // A last ping: every frame queued before its reply has been read.
  ASSERT_TRUE(g.send(guestPing(2)));
  ASSERT_TRUE(g.receive([](const Bytes& f) { return isEchoReply(f, 2); }));

  // A message over the size limit ends the connection; what had arrived of
  // it is captured with the length it announced.
  Bytes oversized = guestPing(3);
  oversized.resize(5000, 0xab);
  // Sent on the socket directly and so not entered in g.sent, which is why the capture must hold
  // one guest frame more than that list.
  ASSERT_TRUE(g.ws.send(clientFrame(ws::opBinary, oversized)));
  EXPECT_TRUE(g.ws.waitClosed());
  g.stop();

  auto packets = tcpdumpRead(path);
  ASSERT_TRUE(packets) << "tcpdump could not read " << path;
  std::vector<Bytes> fromGuestSeen, toGuestSeen;
  // Split by direction because the client cannot know how the gateway interleaved the two; within
  // each direction the order must match.
  for (const Packet& p : *packets) (fromGuest(p.bytes) ? fromGuestSeen : toGuestSeen).push_back(p.bytes);

  ASSERT_EQ(fromGuestSeen.size(), g.sent.size() + 1);
  for (size_t i = 0; i < g.sent.size(); ++i) EXPECT_EQ(fromGuestSeen[i], g.sent[i]) << "guest frame " << i;
  const Bytes& refused = fromGuestSeen.back();
  ASSERT_FALSE(refused.empty());
  // How much had arrived before the refusal is not fixed, so any beginning of the message will do.
  // The check for emptiness above matters, since an empty range would compare equal.
  EXPECT_TRUE(std::equal(refused.begin(), refused.end(), oversized.begin()));
  EXPECT_NE(packets->back().summary.find("length 5000"), std::string::npos) << packets->back().summary;

  ASSERT_EQ(toGuestSeen.size(), g.received.size());
  for (size_t i = 0; i < g.received.size(); ++i)
    EXPECT_EQ(toGuestSeen[i], g.received[i]) << "frame to the guest " << i;

  // tcpdump decodes what it read, with nanosecond timestamps in order.
  std::string all;
  std::string previous;
  for (const Packet& p : *packets) {
    all += p.summary + "\n";
    std::string stamp = p.summary.substr(0, p.summary.find(' '));
    // For a stamp such as 12:34:56.123456789 this is 18 - 8 - 1 = 9 digits. Stamps of equal width
    // sort as text in the order of time within a day, which the next check uses.
    EXPECT_EQ(stamp.size() - stamp.find('.') - 1, 9u) << p.summary;
    EXPECT_LE(previous, stamp);
    previous = stamp;
  }
  for (const char* decoded : {"BOOTP/DHCP, Request", "BOOTP/DHCP, Reply", "ICMP echo request",
                              "ICMP echo reply", "A? localhost.", "Flags [S]", "Flags [S.]",
                              "Flags [F.]"})
    EXPECT_NE(all.find(decoded), std::string::npos) << decoded << " in\n" << all;
}

TEST_F(CaptureEndToEnd, unwritable_path_fails_the_start_with_status_1) {
  for (std::string path : {dir + "/missing/trace.pcap", dir + "/link.pcap"}) {
    ::symlink((dir + "/victim").c_str(), (dir + "/link.pcap").c_str());
    BridgeProcess proc;
    ASSERT_TRUE(proc.start({"-port", "0", "-pcap", path}));
    EXPECT_EQ(proc.waitExit(), 1) << path;
    EXPECT_NE(proc.err.find("error: pcap " + path + ": "), std::string::npos) << proc.err;
    // The link points to a file that does not exist, so opening through it would have created that
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir + "/victim")) << "written through a link";
  }
}

TEST_F(CaptureEndToEnd, capture_limit_ends_the_capture_and_traffic_goes_on) {
  const std::string path = dir + "/trace.pcap";
  WsGuest g;
  // Room for the file header and a few frames.
  const size_t limit = 24 + 3 * (16 + guestPing(0).size());
  ASSERT_TRUE(g.launch({"-pcap", path, "-pcap-limit", std::to_string(limit)})) << g.problem;
  ASSERT_TRUE(g.connect()) << g.problem;
  // Five pings and their replies are ten frames, while the limit has room for the file header and
  // three frames of a ping's size. The replies after the limit show that only the capture ends.
  for (uint16_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(g.send(guestPing(i)));
    ASSERT_TRUE(g.receive([&](const Bytes& f) { return isEchoReply(f, i); })) << i;
  }
  const std::string ended = "[bridge] capture ended: the limit of " + std::to_string(limit) +
                            " bytes is reached (";
  ASSERT_TRUE(g.proc->waitForOutput(ended));
  ASSERT_TRUE(g.proc->waitForOutput(" left out)\n"));
  g.stop();
  // stoul reads the digits after the opening parenthesis and stops at the first other character.
  // Both waits above must have succeeded, or the text would not be there to find.
  size_t captured = std::stoul(g.proc->out.substr(g.proc->out.find(ended) + ended.size()));
  EXPECT_GE(captured, 2u);
  EXPECT_LE(std::filesystem::file_size(path), limit);
  auto packets = tcpdumpRead(path);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), captured);
  // Each ping waited for its reply, so the two directions alternate: packet 0 is sent[0], 1 is
  // received[0], 2 is sent[1].
  for (size_t i = 0; i < captured; ++i)
    EXPECT_EQ((*packets)[i].bytes, i % 2 ? g.received[i / 2] : g.sent[i / 2]) << i;
}

// A FIFO would hold the capture's writer until someone reads it; a device
// is no file. Either ends the start with one line, without waiting.
TEST_F(CaptureEndToEnd, fifo_or_device_as_capture_path_fails_the_start_at_once) {
  const std::string fifo = dir + "/trace.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-pcap", fifo}, "error: pcap " + fifo + ": is a FIFO, not a regular file\n"},
      {{"-pcap", fifo, "-guests", "4"}, "error: pcap " + fifo + ": is a FIFO, not a regular file\n"},
      {{"-pcap", "/dev/null"}, "error: pcap /dev/null: is a character device, not a regular file\n"},
      {{"-pcap", dir + "/missing/trace.pcap", "-guests", "4"},
       "error: pcap " + dir + "/missing/trace.pcap: No such file or directory\n"},
  };
  // With several guests the path is only the pattern for names such as trace-g0.pcap, yet it is
  // checked at the start all the same, before a guest exists.
  for (const Case& c : cases) {
    BridgeProcess proc;
    std::vector<std::string> args{"-port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(proc.start(args));
    EXPECT_EQ(proc.waitExit(), 1) << c.error;
    EXPECT_EQ(proc.err, c.error);
  }
}

// Eight guests' files share one limit: together they stay under it, the
// end is said once, and tcpdump reads every file.
TEST_F(CaptureEndToEnd, guests_files_together_stay_under_the_limit_and_each_is_read_back) {
  const std::string path = dir + "/trace.pcap";
  const uint64_t limit = 3000;
  WsGuest g;
  ASSERT_TRUE(g.launch({"-guests", "8", "-pcap", path, "-pcap-limit", std::to_string(limit)}))
      << g.problem;
  std::vector<TestSocket> browsers;
  for (int i = 0; i < 8; ++i) {
    BrowserAttempt a = openBrowser(g.port, "/g" + std::to_string(i));
    ASSERT_EQ(a.status, 101) << i;
    browsers.push_back(std::move(a.socket));
  }
  // Eight guests with five pings and replies make 80 frames. At 16 bytes of record header and at
  // least 42 of Ethernet, IPv4 and ICMP headers, that is 4640 bytes or more, well over the limit.
  for (uint16_t seq = 0; seq < 5; ++seq)
    for (size_t i = 0; i < browsers.size(); ++i) ASSERT_TRUE(pingAnswered(browsers[i], seq)) << i;
  ASSERT_TRUE(g.proc->waitForOutput("[bridge] capture ended: the limit of 3000 bytes is reached ("));
  g.stop();

  EXPECT_EQ(count(g.proc->out, "capture ended"), 1u) << g.proc->out;
  uint64_t onDisk = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string file = dir + "/trace-g" + std::to_string(i) + ".pcap";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    onDisk += std::filesystem::file_size(file);
    auto packets = tcpdumpRead(file);
    ASSERT_TRUE(packets) << "tcpdump could not read " << file;
    for (const Packet& p : *packets) EXPECT_NE(p.summary.find("ICMP echo"), std::string::npos) << p.summary;
  }
  EXPECT_LE(onDisk, limit);
}

// Under a task limit that leaves room for one thread beside those the
// gateway starts with, forty guests are served and captured: the writer is
// one thread for all. With no room at all, the start says so and ends.
TEST_F(CaptureEndToEnd, one_writer_thread_for_every_guest_and_no_thread_to_spare_is_a_clear_error) {
  TaskLimit limit;
  if (!limit.usable()) GTEST_SKIP() << "needs root and the cgroup pids controller";
  const std::string path = dir + "/trace.pcap";
  int tasks = 0;
  {
    BridgeProcess proc;
    ASSERT_TRUE(limit.start(proc, {"-port", "0", "-guests", "50", "-pcap", path}));
    ASSERT_TRUE(proc.waitForOutput("[bridge] capturing frames to ")) << proc.err;
    // Measured without a limit and after the capture is announced, so the writer thread is
    // included. The later runs take their limits from this number.
    tasks = limit.current();
    EXPECT_EQ(threadsNamed(proc.pid(), "pcap-writer"), 1u);
  }
  ASSERT_GT(tasks, 1);

  {
    // One task fewer than a complete start needs, so a thread cannot be created and the gateway
    // must give up.
    ASSERT_TRUE(limit.set(std::to_string(tasks - 1)));
    BridgeProcess proc;
    ASSERT_TRUE(limit.start(proc, {"-port", "0", "-guests", "50", "-pcap", path}));
    EXPECT_EQ(proc.waitExit(), 1) << proc.err;
    EXPECT_EQ(proc.err,
              "error: pcap " + path + ": cannot start its writer thread: Resource temporarily unavailable\n");
  }

  // Exactly what the start needs and nothing beyond: a thread for each guest could not be created.
  ASSERT_TRUE(limit.set(std::to_string(tasks)));
  BridgeProcess proc;
  const uint16_t port = freeLoopbackPort();
  ASSERT_TRUE(limit.start(proc, {"-port", std::to_string(port), "-guests", "50", "-pcap", path}));
  ASSERT_TRUE(proc.waitForOutput("[bridge] capturing frames to ")) << proc.err;
  std::vector<TestSocket> browsers;
  for (int i = 0; i < 40; ++i) {
    BrowserAttempt a = openBrowser(port, "/guest" + std::to_string(i));
    ASSERT_EQ(a.status, 101) << i << proc.err;
    browsers.push_back(std::move(a.socket));
    ASSERT_TRUE(pingAnswered(browsers.back(), uint16_t(i))) << i;
  }
  EXPECT_EQ(threadsNamed(proc.pid(), "pcap-writer"), 1u);
  // Forty guests have not added a single task to the count taken before the first of them.
  EXPECT_EQ(limit.current(), tasks);
  ::kill(proc.pid(), SIGTERM);
  // The files are read only after the gateway has exited, so the writer has nothing left to add.
  proc.waitExit();
  // Samples guests 0, 13, 26 and 39, the first and the last among them; each file must hold one
  // ping and its reply.
  for (int i = 0; i < 40; i += 13) {
    auto packets = tcpdumpRead(dir + "/trace-guest" + std::to_string(i) + ".pcap");
    ASSERT_TRUE(packets) << i;
    EXPECT_EQ(packets->size(), 2u) << i;
  }
}

}  // namespace
}  // namespace nb::test
