// The pcap capture: its file format, the file it opens, the writer thread
// and its bounds, and a capture wired into the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "capture/capture_path.hpp"
#include "capture/capture_file.hpp"
#include "capture/packet_capture.hpp"
#include "capture/pcap_format.hpp"
#include "guests.hpp"
#include "packet/checksum.hpp"
#include "support/bridge_fixture.hpp"
#include "support/guest_service_frames.hpp"
#include "support/pcap_reader.hpp"

namespace nb {
namespace {

using test::CaptureLog;
using test::readPcap;

// Keeps what it is given. With `gated`, each write first waits until the
// test opens the gate, and says when it has started waiting.
class MemorySink final : public CaptureSink {
 public:
  // Lives in the test, not in the sink, because the capture takes ownership of the sink. The test
  // can so still read the bytes and steer the gate after handing the sink over. Declare it before
  // the capture, so that it is destroyed later.
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    Bytes bytes;
    bool gated = false;
    bool waiting = false;
    // When not empty, write returns it as the reason for failure and stores nothing.
    std::string failWith;
  };
  explicit MemorySink(Shared& s) : s_(s) {}
  // An empty result means success, any other text is the reason for failure. The wait releases the
  // lock, which is what lets openGate and waitUntilWriterBlocked take it while the writer is held
  // here.
  std::string write(ByteSpan b) override {
    std::unique_lock lock(s_.m);
    // Announced before the wait, on the same condition variable the gate uses. With the gate open
    // the wait returns without giving up the lock, so no other thread ever sees this flag set.
    s_.waiting = true;
    s_.changed.notify_all();
    s_.changed.wait(lock, [&] { return !s_.gated; });
    s_.waiting = false;
    if (!s_.failWith.empty()) return s_.failWith;
    s_.bytes.insert(s_.bytes.end(), b.begin(), b.end());
    return {};
  }

 private:
  Shared& s_;
};

// Wakes with notify_all because one condition variable serves both sides: the writer waiting for
// the gate and a test waiting for the writer.
void openGate(MemorySink::Shared& s) {
  std::lock_guard lock(s.m);
  s.gated = false;
  s.changed.notify_all();
}
// Needs a gated sink: with the gate open `waiting` is never visible from outside and this would
// wait forever.
void waitUntilWriterBlocked(MemorySink::Shared& s) {
  std::unique_lock lock(s.m);
  s.changed.wait(lock, [&] { return s.waiting; });
}

// Parentheses choose the count-and-value constructor; braces, as in Bytes{1, 2, 3}, would list the
// elements.
Bytes frameOf(size_t len, uint8_t fill) { return Bytes(len, fill); }

// --- Format and naming ---------------------------------------------------------

TEST(PcapFormat, headers_are_little_endian_with_the_nanosecond_magic) {
  auto file = pcap::fileHeader();
  // Fields are stored low byte first, so the opening four bytes read as 0xa1b23c4d. The whole
  // header is 24 bytes, the figure the file limit test below counts with.
  EXPECT_EQ(Bytes(file.begin(), file.end()),
            (Bytes{0x4d, 0x3c, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0xff, 0xff, 0, 0, 1, 0, 0, 0}));
  // The time is split into whole seconds and the nanoseconds left over: 1700000000 is 0x6553f100
  // and 123456789 is 0x075bcd15. The captured length 60 comes before the original length 1514,
  // which is 0x05ea.
  auto r = pcap::recordHeader(1'700'000'000'123'456'789ull, 60, 1514);
  EXPECT_EQ(Bytes(r.begin(), r.end()),
            (Bytes{0x00, 0xf1, 0x53, 0x65, 0x15, 0xcd, 0x5b, 0x07, 60, 0, 0, 0, 0xea, 0x05, 0, 0}));
}

TEST(CapturePath, guest_name_goes_before_the_extension_of_the_file_name) {
  // The last dot of the last path component decides, so x.tar.gz becomes x.tar-a.gz. A trailing
  // dot counts as an extension with nothing in it, so the name goes before it.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"trace.pcap", "trace-a.pcap"},
      {"trace", "trace-a"},
      {"/tmp/run.1/trace.pcap", "/tmp/run.1/trace-a.pcap"},
      {"/tmp/run.1/trace", "/tmp/run.1/trace-a"},  // a dot in a folder is no extension
      {"x.tar.gz", "x.tar-a.gz"},
      {".trace", ".trace-a"},  // a hidden file's leading dot neither
      {"dir/.trace", "dir/.trace-a"},
      {"trace.", "trace-a."},
  };
  for (const auto& c : cases) EXPECT_EQ(captureFileForGuest(c.path, "a"), c.want) << c.path;
}

// --- The file --------------------------------------------------------------------

class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/capture_test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A file that cannot be opened also reads as "", so comparing with "" does not by itself prove
  // that the file exists.
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
  // drops the file type bits and keeps the permissions, ready to compare with 0600.
  static mode_t mode(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static void writeFile(const std::string& path, const std::string& text, mode_t m) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the mode changes. The explicit chmod makes the mode independent of the umask.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), m);
  }

  std::string dir;
};

TEST_F(CaptureFile, created_private_whatever_the_umask_and_existing_files_emptied_and_made_private) {
  // With no umask, the mode asked for at creation is the mode the file gets, so 0600 can only come
  // from openCaptureFile. The umask belongs to the whole process and is put back before an
  // assertion can leave the test.
  mode_t old = ::umask(0);
  std::string error;
  auto fresh = openCaptureFile(dir + "/new.pcap", error);
  ::umask(old);
  ASSERT_TRUE(fresh) << error;
  EXPECT_EQ(mode(dir + "/new.pcap"), 0600u);

  // A creation mode has no effect on a file that already exists, so going from 0644 to 0600 takes
  // a step of its own, as does emptying it.
  writeFile(dir + "/old.pcap", "earlier trace", 0644);
  auto reused = openCaptureFile(dir + "/old.pcap", error);
  ASSERT_TRUE(reused) << error;
  EXPECT_EQ(contents(dir + "/old.pcap"), "");
  EXPECT_EQ(mode(dir + "/old.pcap"), 0600u);
  EXPECT_EQ(reused->write(Bytes{1, 2, 3}), "");
  // Read while `reused` is still open, so write must have handed its bytes to the system by the
  // time it returns.
  EXPECT_EQ(contents(dir + "/old.pcap"), "\x01\x02\x03");
}

TEST_F(CaptureFile, symbolic_link_at_the_path_refused_and_its_target_untouched) {
  writeFile(dir + "/victim", "someone else's file", 0644);
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/link.pcap").c_str()), 0);
  // A dangling link is a case of its own: a plain creating open would follow it and make the
  // target.
  ASSERT_EQ(::symlink((dir + "/absent").c_str(), (dir + "/dangling.pcap").c_str()), 0);

  std::string error;
  EXPECT_FALSE(openCaptureFile(dir + "/link.pcap", error));
  EXPECT_EQ(error, "is a symbolic link");
  EXPECT_EQ(contents(dir + "/victim"), "someone else's file");
  EXPECT_EQ(mode(dir + "/victim"), 0644u);

  // Cleared so that the message of the first refusal cannot satisfy the second check.
  error.clear();
  EXPECT_FALSE(openCaptureFile(dir + "/dangling.pcap", error));
  EXPECT_EQ(error, "is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent")) << "created through the link";
}

TEST_F(CaptureFile, missing_folder_is_an_error) {
  std::string error;
  EXPECT_FALSE(openCaptureFile(dir + "/no/such/folder.pcap", error));
  // The system's own text for ENOENT.
  EXPECT_EQ(error, "No such file or directory");
}

// --- The writer and its bounds ------------------------------------------------

TEST(PacketCapture, every_frame_reaches_the_file_in_order_with_its_length) {
  MemorySink::Shared shared;
  CaptureLog log;
  {
    // The inner block destroys the capture before shared.bytes and the log are read without a
    // lock.
    PacketCapture capture(std::make_unique<MemorySink>(shared), {}, log);
    // Length and fill both change with i, so a lost, swapped or cut frame shows up at its index.
    for (size_t i = 0; i < 100; ++i) capture.record(frameOf(60 + i, uint8_t(i)));
    capture.record(frameOf(200, 0xee), 5000);  // what arrived of a refused message
    capture.flush();
    EXPECT_EQ(capture.framesCaptured(), 101u);
    EXPECT_EQ(capture.framesLeftOut(), 0u);
  }
  auto records = readPcap(shared.bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 101u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ((*records)[i].data, frameOf(60 + i, uint8_t(i))) << i;
    EXPECT_EQ((*records)[i].originalLen, 60 + i);
  }
  EXPECT_EQ(records->back().data, frameOf(200, 0xee));
  EXPECT_EQ(records->back().originalLen, 5000u);
  EXPECT_TRUE(log.lines.empty());
}

TEST(PacketCapture, blocked_writer_never_blocks_recording_and_what_does_not_fit_is_counted) {
  MemorySink::Shared shared;
  shared.gated = true;
  CaptureLog log;
  const size_t buffer = 1000;  // bytes: 11 records of 84 fit, not 12
  PacketCapture capture(std::make_unique<MemorySink>(shared), {.bufferBytes = buffer}, log);
  // The writer holds the file header and waits on the gate.
  waitUntilWriterBlocked(shared);
  // Each record is a 16-byte header and 68 bytes of frame. Eleven take 924 bytes; a twelfth would
  // make 1008, over the 1000 allowed.
  for (size_t i = 0; i < 50; ++i) capture.record(frameOf(84 - 16, uint8_t(i)));
  // Exact only because the writer was stuck before the first record. A writer still running could
  // empty the buffer meanwhile and let more than 11 in.
  EXPECT_EQ(capture.framesCaptured(), 11u);
  EXPECT_EQ(capture.framesLeftOut(), 39u);

  // The gate opens before the flush, since nothing can reach the sink while its write is held.
  openGate(shared);
  capture.flush();
  // Room again: recording goes on.
  capture.record(frameOf(60, 0xaa));
  capture.flush();
  auto records = readPcap(shared.bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 12u);
  // The oldest 11 frames survive: a full buffer turns away newcomers and does not overwrite what
  // it holds.
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ((*records)[i].data, frameOf(68, uint8_t(i)));
  EXPECT_EQ(records->back().data, frameOf(60, 0xaa));
}

TEST(PacketCapture, file_limit_ends_the_capture_with_one_log_line) {
  MemorySink::Shared shared;
  CaptureLog log;
  {
    // The file header and exactly two records of 16 + 100 bytes.
    PacketCapture capture(std::make_unique<MemorySink>(shared), {.fileBytes = 24 + 2 * 116}, log);
    // Two records bring the file to 24 + 232 = 256 bytes, exactly the limit. The third would make
    // 372, so it ends the capture.
    for (int i = 0; i < 5; ++i) capture.record(frameOf(100, uint8_t(i)));
    // No flush comes first, so the limit has to be judged as frames are recorded, however far the
    // writer has got.
    EXPECT_TRUE(capture.ended());
    EXPECT_EQ(capture.framesCaptured(), 2u);
  }
  auto records = readPcap(shared.bytes);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  EXPECT_EQ(shared.bytes.size(), 24u + 2 * 116);
  ASSERT_EQ(log.lines.size(), 1u);
  // Frames 3 to 5 are not counted as left out: that count is for a full buffer, not for a capture
  // that has ended.
  EXPECT_EQ(log.lines[0],
            "capture ended: the limit of 256 bytes is reached (2 frames captured, 0 left out)");
}

TEST(PacketCapture, write_failure_ends_the_capture_with_the_reason) {
  MemorySink::Shared shared;
  shared.failWith = "No space left on device";
  CaptureLog log;
  PacketCapture capture(std::make_unique<MemorySink>(shared), {}, log);
  // Makes the failure known before any frame is recorded; otherwise the counts in the log line
  // would depend on how fast the writer runs.
  capture.flush();  // the header's write fails
  capture.record(frameOf(60, 1));
  capture.record(frameOf(60, 2));
  EXPECT_TRUE(capture.ended());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "capture ended: writing failed: No space left on device (0 frames captured, 0 left out)");
}

// --- Wired into the bridge ------------------------------------------------------

TEST(BridgeCapture, both_directions_recorded_in_the_order_the_loop_saw_them) {
  test::BridgeFixture f;
  MemorySink::Shared shared;
  auto capture = std::make_unique<PacketCapture>(std::make_unique<MemorySink>(shared),
                                                 CaptureLimits{}, f.log);
  f.br.setCapture(capture.get());
  const Bytes runt{1, 2, 3};  // refused before parsing, captured all the same
  f.feed(runt);
  f.feed(test::guestPing(1));
  Bytes reply = f.sent();
  ASSERT_FALSE(reply.empty());
  // Destroying the capture finishes the file, so no flush is needed before reading the bytes.
  capture.reset();

  auto records = readPcap(shared.bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].data, runt);
  EXPECT_EQ((*records)[1].data, test::guestPing(1));
  EXPECT_EQ((*records)[2].data, reply);
  EXPECT_EQ(f.br.drops[Drop::EthernetTooShort], 1u);
  // The runt counts as traffic as well as a drop, hence two frames and its 3 bytes in the sum
  // below.
  EXPECT_EQ(f.br.traffic.framesFromGuest, 2u);
  EXPECT_EQ(f.br.traffic.bytesFromGuest, runt.size() + test::guestPing(1).size());
  EXPECT_EQ(f.br.traffic.framesToGuest, 1u);
  EXPECT_EQ(f.br.traffic.bytesToGuest, reply.size());
}

TEST(BridgeCapture, slowed_writer_leaves_the_guests_traffic_unharmed_and_counts_what_it_left_out) {
  test::BridgeFixture f;
  MemorySink::Shared shared;
  shared.gated = true;
  PacketCapture capture(std::make_unique<MemorySink>(shared), {.bufferBytes = 2000}, f.log);
  f.br.setCapture(&capture);
  waitUntilWriterBlocked(shared);

  const int pings = 200;
  for (int i = 0; i < pings; ++i) f.feed(test::guestPing(uint16_t(i)));
  // Every ping answered, in order, while the writer is stuck.
  for (int i = 0; i < pings; ++i) {
    Bytes reply = f.sent();
    // Guards the read of bytes 40 and 41: 14 of Ethernet, 20 of IPv4 and 6 into the ICMP header.
    ASSERT_GE(reply.size(), 42u) << i;
    EXPECT_EQ(be16(&reply[40]), i);  // the echo's sequence number
  }
  EXPECT_TRUE(f.nothingSent());
  EXPECT_GT(capture.framesLeftOut(), 0u);
  // 200 pings and 200 replies make 400 frames, and each is either captured or left out, never both
  // or neither.
  EXPECT_EQ(capture.framesCaptured() + capture.framesLeftOut(), 2u * pings);

  openGate(shared);
  capture.flush();
  auto records = readPcap(shared.bytes);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), capture.framesCaptured());
  // Detached because `capture` is declared after `f` and is destroyed first.
  f.br.setCapture(nullptr);
}

TEST(BridgeCapture, each_of_several_guests_captures_its_own_frames_only) {
  test::BridgeFixture f;  // for its loop, clock, network and log
  Guests guests{f.io, f.clock, f.net, f.resolver, f.log, 2, {}};
  // A map keeps its elements in place as others are added, so the reference each sink holds stays
  // valid.
  std::map<std::string, MemorySink::Shared> sinks;
  guests.captureWith([&](const std::string& name) {
    return std::make_unique<PacketCapture>(std::make_unique<MemorySink>(sinks[name]),
                                           CaptureLimits{}, f.log);
  });
  test::FakeLink linkA, linkB;
  Guest& a = *guests.admit("/a").guest;
  Guest& b = *guests.admit("/b").guest;
  a.attachLink(&linkA);
  b.attachLink(&linkB);
  a.handleEthernet(test::guestPing(1));
  b.handleEthernet(test::guestPing(2));
  b.handleEthernet(test::guestPing(3));
  // Has to run while `sinks` is alive: it is declared after `guests` and so destroyed before it.
  // It also completes both files for reading.
  guests.endCaptures();

  auto fromA = readPcap(sinks["a"].bytes);
  auto fromB = readPcap(sinks["b"].bytes);
  ASSERT_TRUE(fromA && fromB);
  ASSERT_EQ(fromA->size(), 2u);  // its ping and the reply
  EXPECT_EQ((*fromA)[0].data, test::guestPing(1));
  EXPECT_EQ((*fromA)[1].data, linkA.take());
  ASSERT_EQ(fromB->size(), 4u);
  // Records alternate ping and reply, because each ping is answered before the next is handled.
  // The second ping is therefore at index 2.
  EXPECT_EQ((*fromB)[0].data, test::guestPing(2));
  EXPECT_EQ((*fromB)[2].data, test::guestPing(3));
}

}  // namespace
}  // namespace nb
