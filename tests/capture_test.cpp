// The pcap capture: its file format, the files it opens, the one writer
// thread and the gateway's bounds, and a capture wired into the guests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "capture/capture_file.hpp"
#include "capture/capture_path.hpp"
#include "capture/gateway_capture.hpp"
#include "capture/packet_capture.hpp"
#include "capture/pcap_format.hpp"
#include "guests/guests.hpp"
#include "packet/checksum.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/pcap_reader.hpp"
#include "support/refusing_host_network.hpp"
#include "support/tcpdump_read.hpp"

namespace nb {
namespace {

using test::bytesOf;
using test::CaptureLog;
using test::readPcap;

// A folder of the test's own, removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/capture-bounds.XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps each path's bytes, appending when a path is opened again as the
// disk store does. With `hangOpens` or `hangWrites`, each such call first
// waits until the test releases the store, and says when it has started
// waiting: a hung mount, or a disk slower than the guests.
class MemoryStore final : public CaptureStore {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    std::map<std::string, Bytes> files;
    bool hangOpens = false;
    bool hangWrites = false;
    bool waiting = false;
    std::map<std::string, std::string> failWrites;  // path -> the problem

    void release() {
      std::lock_guard lock(m);
      hangOpens = hangWrites = false;
      changed.notify_all();
    }
    void waitUntilHung() {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return waiting; });
    }
    std::optional<std::vector<test::PcapRecord>> records(const std::string& path) {
      std::lock_guard lock(m);
      return readPcap(files[path]);
    }
    void hang(std::unique_lock<std::mutex>& lock, const bool& hangs) {
      waiting = hangs;
      changed.notify_all();
      changed.wait(lock, [&] { return !hangs; });
      waiting = false;
    }
  };
  explicit MemoryStore(Shared& s) : s_(s) {}

  OpenedFile open(const std::string& path) override {
    std::unique_lock lock(s_.m);
    s_.hang(lock, s_.hangOpens);
    OpenedFile opened;
    opened.needsHeader = s_.files[path].empty();
    opened.sink = std::make_unique<Sink>(s_, path);
    return opened;
  }

 private:
  class Sink final : public CaptureSink {
   public:
    Sink(Shared& s, std::string path) : s_(s), path_(std::move(path)) {}
    std::string write(ByteSpan b) override {
      std::unique_lock lock(s_.m);
      s_.hang(lock, s_.hangWrites);
      if (auto it = s_.failWrites.find(path_); it != s_.failWrites.end()) return it->second;
      Bytes& file = s_.files[path_];
      file.insert(file.end(), b.begin(), b.end());
      return {};
    }

   private:
    Shared& s_;
    const std::string path_;
  };

  Shared& s_;
};

// A gateway's capture on a MemoryStore, with a clock the test moves.
struct CaptureRig {
  explicit CaptureRig(CaptureLimits limits = {}) {
    std::string error;
    capture = GatewayCapture::start(std::make_unique<MemoryStore>(disk), limits, clock, log,
                                    nullptr, error);
    EXPECT_TRUE(capture) << error;
  }
  // Everything queued written, and the writer's reports taken.
  void flush() { ASSERT_TRUE(capture->flush(std::chrono::seconds(60))); }

  MemoryStore::Shared disk;
  test::ManualClock clock;
  CaptureLog log;
  std::unique_ptr<GatewayCapture> capture;
};

// Parentheses choose the count-and-value constructor; braces, as in Bytes{1, 2, 3}, would list the
// elements.
Bytes frameOf(size_t len, uint8_t fill) { return Bytes(len, fill); }

// Threads of this process with the given name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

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

TEST(CaptureRefusals, every_reason_has_a_name_of_its_own) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < size_t(CaptureRefusal::Count); ++i) {
    std::string_view name = captureRefusalName(CaptureRefusal(i));
    EXPECT_NE(name, "unknown") << i;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// --- The files on disk -------------------------------------------------------------

class CaptureFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  static mode_t mode(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static void writeFile(const std::string& path, const std::string& text, mode_t m) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), m);
  }

  TempDir tmp;
  const std::string& dir = tmp.path;
  DiskCaptureStore store;
};

TEST_F(CaptureFile, created_private_whatever_the_umask_and_existing_files_emptied_and_made_private) {
  mode_t old = ::umask(0);
  OpenedFile fresh = store.open(dir + "/new.pcap");
  ::umask(old);
  ASSERT_TRUE(fresh.sink) << fresh.problem;
  EXPECT_TRUE(fresh.needsHeader);
  EXPECT_EQ(mode(dir + "/new.pcap"), 0600u);

  writeFile(dir + "/old.pcap", "earlier trace", 0644);
  OpenedFile reused = store.open(dir + "/old.pcap");
  ASSERT_TRUE(reused.sink) << reused.problem;
  EXPECT_TRUE(reused.needsHeader);
  EXPECT_EQ(fileContents(dir + "/old.pcap"), "");
  EXPECT_EQ(mode(dir + "/old.pcap"), 0600u);
  EXPECT_EQ(reused.sink->write(Bytes{1, 2, 3}), "");
  EXPECT_EQ(fileContents(dir + "/old.pcap"), "\x01\x02\x03");
}

TEST_F(CaptureFile, symbolic_link_at_the_path_refused_and_its_target_untouched) {
  writeFile(dir + "/victim", "someone else's file", 0644);
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (dir + "/link.pcap").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/absent").c_str(), (dir + "/dangling.pcap").c_str()), 0);

  for (const char* name : {"/link.pcap", "/dangling.pcap"}) {
    OpenedFile opened = store.open(dir + name);
    EXPECT_FALSE(opened.sink) << name;
    EXPECT_EQ(opened.refusal, CaptureRefusal::SymbolicLink) << name;
    EXPECT_EQ(opened.problem, "is a symbolic link") << name;
  }
  EXPECT_EQ(fileContents(dir + "/victim"), "someone else's file");
  EXPECT_EQ(mode(dir + "/victim"), 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/absent")) << "created through the link";
}

TEST_F(CaptureFile, missing_folder_is_an_error) {
  OpenedFile opened = store.open(dir + "/no/such/folder.pcap");
  EXPECT_FALSE(opened.sink);
  EXPECT_EQ(opened.refusal, CaptureRefusal::OpenFailed);
  EXPECT_EQ(opened.problem, "No such file or directory");
  EXPECT_EQ(capturePatternProblem(dir + "/no/such/folder.pcap"), "No such file or directory");
  EXPECT_EQ(capturePatternProblem(dir + "/trace.pcap"), "");
}

// A FIFO would hold the writer until a reader comes, for good on a FIFO
// nobody reads; a device is no file at all. Neither is opened, so a reader
// waiting on the FIFO sees nothing either.
TEST_F(CaptureFile, fifo_device_socket_and_folder_refused_without_being_opened) {
  const std::string fifo = dir + "/fifo.pcap", readFifo = dir + "/read-fifo.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(readFifo.c_str(), 0600), 0);
  int reader = ::open(readFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string socketPath = dir + "/socket.pcap";
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directory(dir + "/folder.pcap");

  struct Case {
    std::string path, problem;
  } cases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {readFifo, "is a FIFO, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {socketPath, "is a socket, not a regular file"},
      {dir + "/folder.pcap", "is a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    OpenedFile opened = store.open(c.path);
    EXPECT_FALSE(opened.sink) << c.path;
    EXPECT_EQ(opened.refusal, CaptureRefusal::NotRegularFile) << c.path;
    EXPECT_EQ(opened.problem, c.problem) << c.path;
    // The same for the pattern of several guests' files.
    EXPECT_EQ(capturePatternProblem(c.path), c.problem) << c.path;
  }
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "the FIFO was written to";
  ::close(reader);
  ::close(sock);
}

TEST_F(CaptureFile, path_opened_again_in_the_run_is_appended_to_and_a_new_run_starts_afresh) {
  const std::string path = dir + "/trace.pcap";
  {
    OpenedFile first = store.open(path);
    ASSERT_TRUE(first.sink) << first.problem;
    ASSERT_EQ(first.sink->write(bytesOf("first visit,")), "");
  }
  {
    OpenedFile again = store.open(path);
    ASSERT_TRUE(again.sink) << again.problem;
    EXPECT_FALSE(again.needsHeader);
    ASSERT_EQ(again.sink->write(bytesOf("second visit")), "");
  }
  EXPECT_EQ(fileContents(path), "first visit,second visit");

  DiskCaptureStore nextRun;
  OpenedFile afresh = nextRun.open(path);
  ASSERT_TRUE(afresh.sink) << afresh.problem;
  EXPECT_TRUE(afresh.needsHeader);
  EXPECT_EQ(fileContents(path), "");
}

// What this run wrote is all it appends to: a file grown or replaced by
// someone else since is theirs now, and left as it is. One removed, or
// emptied, holds nothing to keep and starts again with a header.
TEST_F(CaptureFile, returning_file_changed_by_someone_else_is_left_as_it_is) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string afterwards;  // empty: opened afresh
  } cases[] = {
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << " and more"; },
       "ours and more"},
      {"replaced",
       [](const std::string& p) {
         writeFile(p + ".new", "theirs", 0600);
         std::filesystem::rename(p + ".new", p);
       },
       "theirs"},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, ""},
      {"emptied", [](const std::string& p) { std::filesystem::resize_file(p, 0); }, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name + ".pcap";
    {
      OpenedFile first = store.open(path);
      ASSERT_TRUE(first.sink) << c.name;
      ASSERT_EQ(first.sink->write(bytesOf("ours")), "");
    }
    c.change(path);
    OpenedFile again = store.open(path);
    if (c.afterwards.empty()) {
      ASSERT_TRUE(again.sink) << c.name << ": " << again.problem;
      EXPECT_TRUE(again.needsHeader) << c.name;
    } else {
      EXPECT_FALSE(again.sink) << c.name;
      EXPECT_EQ(again.refusal, CaptureRefusal::FileChanged) << c.name;
      EXPECT_EQ(again.problem, "changed since this run wrote it; left as it is") << c.name;
      EXPECT_EQ(fileContents(path), c.afterwards) << c.name;
    }
  }
}

// A full disk (here the file size limit) must not leave half a record at
// the end of the file: what follows could never be read.
TEST_F(CaptureFile, failed_write_is_undone_to_the_last_whole_record) {
  const std::string path = dir + "/trace.pcap";
  OpenedFile opened = store.open(path);
  ASSERT_TRUE(opened.sink);
  ASSERT_EQ(opened.sink->write(Bytes(80, 1)), "");

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string problem = opened.sink->write(Bytes(40, 2));  // 20 bytes fit, then the limit
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(problem, "File too large");
  EXPECT_EQ(fileContents(path), std::string(80, '\x01'));
  // Still the file this run wrote: a returning guest may append to it.
  opened.sink.reset();
  OpenedFile again = store.open(path);
  ASSERT_TRUE(again.sink) << again.problem;
  EXPECT_FALSE(again.needsHeader);
}

// --- The writer and the gateway's bounds ---------------------------------------------

TEST(GatewayCapture, every_frame_reaches_its_file_in_order_with_its_length) {
  CaptureRig rig;
  {
    auto capture = rig.capture->open("trace");
    ASSERT_TRUE(capture);
    for (size_t i = 0; i < 100; ++i) capture->record(frameOf(60 + i, uint8_t(i)));
    capture->record(frameOf(200, 0xee), 5000);  // what arrived of a refused message
    EXPECT_EQ(capture->framesCaptured(), 101u);
    EXPECT_EQ(capture->framesLeftOut(), 0u);
  }
  rig.flush();
  auto records = rig.disk.records("trace");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 101u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ((*records)[i].data, frameOf(60 + i, uint8_t(i))) << i;
    EXPECT_EQ((*records)[i].originalLen, 60 + i);
  }
  EXPECT_EQ(records->back().data, frameOf(200, 0xee));
  EXPECT_EQ(records->back().originalLen, 5000u);
  EXPECT_EQ(rig.capture->framesCaptured(), 101u);
  EXPECT_TRUE(rig.log.lines.empty());
}

// The writer is one thread for the gateway: with a thread per guest, a
// task limit ended the process once enough guests had come.
TEST(GatewayCapture, one_writer_thread_however_many_guests) {
  ASSERT_EQ(threadsNamed("pcap-writer"), 0u);
  CaptureRig rig;
  std::vector<std::unique_ptr<PacketCapture>> guests;
  for (int i = 0; i < 300; ++i) {
    guests.push_back(rig.capture->open("guest-" + std::to_string(i)));
    ASSERT_TRUE(guests.back()) << i;
    guests.back()->record(frameOf(60, uint8_t(i)));
  }
  EXPECT_EQ(threadsNamed("pcap-writer"), 1u);
  rig.flush();
  for (int i = 0; i < 300; i += 37) {
    auto records = rig.disk.records("guest-" + std::to_string(i));
    ASSERT_TRUE(records && records->size() == 1u) << i;
    EXPECT_EQ((*records)[0].data, frameOf(60, uint8_t(i)));
  }
}

// A file on a hung mount, or a disk slower than the guests: the loop goes
// on recording, what finds the queue full is left out and counted, and
// said at most once a second.
TEST(GatewayCapture, hung_writer_never_blocks_recording_and_what_does_not_fit_is_counted) {
  struct Case {
    const char* name;
    bool hangOpens, hangWrites;
  } cases[] = {{"hung open", true, false}, {"slow write", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for 11 records of 84 bytes besides the path "b", not 12.
    CaptureRig rig({.queueBytes = 1000});
    rig.disk.hangOpens = c.hangOpens;
    rig.disk.hangWrites = c.hangWrites;
    auto a = rig.capture->open("a");
    ASSERT_TRUE(a);
    rig.disk.waitUntilHung();  // on a's file, or on its header
    auto b = rig.capture->open("b");
    ASSERT_TRUE(b);
    for (size_t i = 0; i < 50; ++i) (i % 2 ? a : b)->record(frameOf(84 - 16, uint8_t(i)));
    EXPECT_EQ(rig.capture->framesCaptured(), 11u);
    EXPECT_EQ(rig.capture->framesLeftOut(), 39u);
    EXPECT_EQ(a->framesLeftOut() + b->framesLeftOut(), 39u);
    EXPECT_EQ(rig.capture->refusals()[CaptureRefusal::QueueFull], 39u);
    const std::string behind =
        "capture left out a frame: the writer is behind (its queue of 1000 bytes is full)";
    EXPECT_EQ(rig.log.lines, std::vector<std::string>{behind});

    rig.clock.advance(1s);
    a->record(frameOf(68, 0xff));
    EXPECT_EQ(rig.log.lines.back(), behind + " (38 more since the last report)");

    rig.disk.release();
    rig.flush();
    // Room again: recording goes on.
    a->record(frameOf(60, 0xaa));
    rig.flush();
    auto fromA = rig.disk.records("a");
    auto fromB = rig.disk.records("b");
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->size() + fromB->size(), 12u);
    EXPECT_EQ(fromA->back().data, frameOf(60, 0xaa));
  }
}

TEST(GatewayCapture, limit_holds_for_all_files_together_and_ends_the_capture_with_one_log_line) {
  // Two file headers and exactly three records of 16 + 100 bytes.
  const uint64_t limit = 2 * 24 + 3 * 116;
  CaptureRig rig({.totalBytes = limit});
  auto a = rig.capture->open("a");
  auto b = rig.capture->open("b");
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 5; ++i) {
    a->record(frameOf(100, uint8_t(i)));
    b->record(frameOf(100, uint8_t(i)));
  }
  EXPECT_TRUE(a->ended() && b->ended());
  EXPECT_EQ(rig.capture->framesCaptured(), 3u);
  EXPECT_FALSE(rig.capture->open("c")) << "a file after the end";
  rig.flush();
  auto fromA = rig.disk.records("a");
  auto fromB = rig.disk.records("b");
  ASSERT_TRUE(fromA && fromB);
  EXPECT_EQ(fromA->size() + fromB->size(), 3u);
  EXPECT_EQ(rig.disk.files["a"].size() + rig.disk.files["b"].size(), limit);
  EXPECT_FALSE(rig.disk.files.count("c"));
  ASSERT_EQ(rig.log.lines.size(), 1u);
  EXPECT_EQ(rig.log.lines[0],
            "capture ended: the limit of 396 bytes is reached (3 frames captured, 0 left out)");
  EXPECT_EQ(rig.capture->refusals()[CaptureRefusal::LimitReached], 1u);
}

TEST(GatewayCapture, names_beyond_the_runs_files_get_no_capture_and_returning_ones_still_do) {
  CaptureRig rig({.maxFiles = 3});
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(rig.capture->open(name)) << name;
  EXPECT_FALSE(rig.capture->open("d"));
  EXPECT_FALSE(rig.capture->open("e"));
  auto again = rig.capture->open("a");
  ASSERT_TRUE(again);
  again->record(frameOf(60, 1));
  rig.flush();
  EXPECT_FALSE(rig.disk.files.count("d"));
  EXPECT_EQ(rig.disk.records("a")->size(), 1u);
  EXPECT_EQ(rig.capture->refusals()[CaptureRefusal::TooManyFiles], 2u);
  EXPECT_EQ(rig.log.lines, std::vector<std::string>{
                               "pcap d: not made: the capture has made 3 files, the most for one run"});
}

TEST(GatewayCapture, write_failure_ends_that_files_capture_with_the_reason) {
  CaptureRig rig;
  rig.disk.failWrites["a"] = "No space left on device";
  auto a = rig.capture->open("a");
  auto b = rig.capture->open("b");
  a->record(frameOf(60, 1));
  rig.flush();  // the header's write fails
  a->record(frameOf(60, 2));
  b->record(frameOf(60, 3));
  rig.flush();
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(b->ended());
  EXPECT_EQ(a->framesCaptured(), 1u);
  EXPECT_EQ(rig.disk.records("b")->size(), 1u);
  EXPECT_EQ(rig.capture->refusals()[CaptureRefusal::WriteFailed], 1u);
  EXPECT_EQ(rig.log.lines,
            std::vector<std::string>{"capture of a ended: writing failed: No space left on device "
                                     "(1 frames captured, 0 left out)"});
}

TEST(GatewayCapture, write_failure_of_the_only_file_ends_the_capture) {
  CaptureRig rig;
  rig.disk.failWrites["trace"] = "No space left on device";
  OpenedFile opened = MemoryStore(rig.disk).open("trace");
  auto only = rig.capture->onlyFile("trace", std::move(opened));
  ASSERT_TRUE(only);
  rig.flush();
  only->record(frameOf(60, 1));
  only->record(frameOf(60, 2));
  EXPECT_TRUE(only->ended());
  EXPECT_TRUE(rig.capture->ended());
  EXPECT_EQ(rig.log.lines,
            std::vector<std::string>{
                "capture ended: writing failed: No space left on device (0 frames captured, 0 left out)"});
}

// --- Wired into the guests ---------------------------------------------------------

TEST(BridgeCapture, both_directions_recorded_in_the_order_the_loop_saw_them) {
  test::GuestRig<test::RefusingHostNetwork> f;
  CaptureRig rig;
  auto capture = rig.capture->open("trace");
  f.br.setCapture(capture.get());
  const Bytes runt{1, 2, 3};  // refused before parsing, captured all the same
  f.feed(runt);
  f.feed(test::guestPing(1));
  Bytes reply = f.sent();
  ASSERT_FALSE(reply.empty());
  f.br.setCapture(nullptr);
  capture.reset();
  rig.flush();

  auto records = rig.disk.records("trace");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].data, runt);
  EXPECT_EQ((*records)[1].data, test::guestPing(1));
  EXPECT_EQ((*records)[2].data, reply);
  EXPECT_EQ(f.br.drops[Drop::EthernetTooShort], 1u);
  EXPECT_EQ(f.br.traffic.framesFromGuest, 2u);
  EXPECT_EQ(f.br.traffic.bytesFromGuest, runt.size() + test::guestPing(1).size());
  EXPECT_EQ(f.br.traffic.framesToGuest, 1u);
  EXPECT_EQ(f.br.traffic.bytesToGuest, reply.size());
}

TEST(BridgeCapture, hung_writer_leaves_the_guests_traffic_unharmed_and_counts_what_it_left_out) {
  test::GuestRig<test::RefusingHostNetwork> f;
  CaptureRig rig({.queueBytes = 2000});
  rig.disk.hangOpens = true;
  auto capture = rig.capture->open("trace");
  f.br.setCapture(capture.get());
  rig.disk.waitUntilHung();

  const int pings = 200;
  for (int i = 0; i < pings; ++i) f.feed(test::guestPing(uint16_t(i)));
  // Every ping answered, in order, while the writer is stuck.
  for (int i = 0; i < pings; ++i) {
    Bytes reply = f.sent();
    ASSERT_GE(reply.size(), 42u) << i;
    EXPECT_EQ(be16(&reply[40]), i);  // the echo's sequence number
  }
  EXPECT_TRUE(f.nothingSent());
  EXPECT_GT(capture->framesLeftOut(), 0u);
  EXPECT_EQ(capture->framesCaptured() + capture->framesLeftOut(), 2u * pings);

  rig.disk.release();
  rig.flush();
  auto records = rig.disk.records("trace");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), capture->framesCaptured());
  f.br.setCapture(nullptr);
}

// Guests of a shared gateway on a capture writing real files, with names
// that come and go as visitors of a web site do.
class GuestsCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  void start(CaptureLimits limits) {
    std::string error;
    capture = GatewayCapture::start(std::make_unique<DiskCaptureStore>(), limits, f.clock, f.log,
                                    nullptr, error);
    ASSERT_TRUE(capture) << error;
    guests = std::make_unique<Guests>(f.io, f.clock, f.net, f.resolver, f.log, 4, GuestSettings{});
    guests->captureWith([this](const std::string& name) { return capture->open(file(name)); });
  }
  std::string file(const std::string& name) const {
    return captureFileForGuest(dir + "/trace.pcap", name);
  }
  // A visit of `name`: a browser comes, the guest pings `pings` times, the
  // browser goes.
  void visit(const std::string& name, int pings, uint16_t firstSeq = 0) {
    test::FakeLink link;
    Guests::Admission a = guests->admit("/" + name);
    ASSERT_TRUE(a.guest) << name;
    a.guest->attachLink(&link);
    for (int i = 0; i < pings; ++i) a.guest->handleEthernet(test::guestPing(uint16_t(firstSeq + i)));
    a.guest->attachLink(nullptr);
  }
  // Long enough for every guest without a browser to be removed.
  void everyoneLeaves() { f.clock.advance(guestLinger + 2 * guestSweep); }

  std::vector<std::string> lines(std::string_view containing) const {
    std::vector<std::string> found;
    for (const std::string& l : f.log.lines)
      if (l.find(containing) != std::string::npos) found.push_back(l);
    return found;
  }

  test::GatewayRig<test::RefusingHostNetwork> f;
  TempDir tmp;
  const std::string& dir = tmp.path;
  std::unique_ptr<GatewayCapture> capture;
  std::unique_ptr<Guests> guests;
};

TEST_F(GuestsCapture, each_guest_captures_its_own_frames_only) {
  start({});
  test::FakeLink linkA, linkB;
  Guest& a = *guests->admit("/a").guest;
  Guest& b = *guests->admit("/b").guest;
  a.attachLink(&linkA);
  b.attachLink(&linkB);
  a.handleEthernet(test::guestPing(1));
  b.handleEthernet(test::guestPing(2));
  b.handleEthernet(test::guestPing(3));
  guests->endCaptures();
  ASSERT_TRUE(capture->flush());

  auto fromA = test::readPcap(bytesOf(fileContents(file("a"))));
  auto fromB = test::readPcap(bytesOf(fileContents(file("b"))));
  ASSERT_TRUE(fromA && fromB);
  ASSERT_EQ(fromA->size(), 2u);  // its ping and the reply
  EXPECT_EQ((*fromA)[0].data, test::guestPing(1));
  EXPECT_EQ((*fromA)[1].data, linkA.take());
  ASSERT_EQ(fromB->size(), 4u);
  EXPECT_EQ((*fromB)[0].data, test::guestPing(2));
  EXPECT_EQ((*fromB)[2].data, test::guestPing(3));
}

TEST_F(GuestsCapture, returning_name_keeps_its_earlier_frames) {
  start({});
  visit("alice", 2, 100);
  everyoneLeaves();
  ASSERT_EQ(guests->size(), 0u);
  visit("alice", 1, 200);
  guests->endCaptures();
  ASSERT_TRUE(capture->flush());

  auto records = test::readPcap(bytesOf(fileContents(file("alice"))));
  ASSERT_TRUE(records) << "no longer a valid capture";
  ASSERT_EQ(records->size(), 6u);
  uint16_t seqs[] = {100, 101, 200};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*records)[2 * i].data, test::guestPing(seqs[i])) << i;
  if (test::tcpdumpInstalled()) {
    auto packets = test::tcpdumpRead(file("alice"));
    ASSERT_TRUE(packets) << "tcpdump could not read it";
    EXPECT_EQ(packets->size(), 6u);
  }
}

// Sixty visits of twenty names, four at a time: the files together stay
// under the limit, the end is said once, and each file is one tcpdump
// reads.
TEST_F(GuestsCapture, limit_holds_for_all_files_with_names_churning) {
  const uint64_t limit = 20000;
  start({.totalBytes = limit});
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 4; ++i) visit("visitor" + std::to_string((round * 4 + i) % 20), 5);
    everyoneLeaves();
  }
  ASSERT_TRUE(capture->flush());

  uint64_t onDisk = 0;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    onDisk += entry.file_size();
    auto records = test::readPcap(bytesOf(fileContents(entry.path())));
    EXPECT_TRUE(records) << entry.path() << " is no valid capture";
    if (test::tcpdumpInstalled()) {
      EXPECT_TRUE(test::tcpdumpRead(entry.path())) << entry.path();
    }
  }
  EXPECT_LE(files, 20u);
  // A returning file writes no header, but the bound counts one.
  EXPECT_LE(onDisk, capture->bytes());
  EXPECT_LE(capture->bytes(), limit);
  EXPECT_GT(capture->bytes(), limit - (16 + test::guestPing(0).size()) - 24) << "ended too soon";
  EXPECT_EQ(lines("capture ended: the limit of 20000 bytes is reached").size(), 1u);
  EXPECT_TRUE(capture->ended());
}

// The path of one guest's file is someone's FIFO: the writer refuses it
// without waiting for a reader, and the other guests are captured.
TEST_F(GuestsCapture, fifo_at_a_guests_file_refused_and_the_others_captured) {
  start({});
  ASSERT_EQ(::mkfifo(file("mallory").c_str(), 0600), 0);
  visit("mallory", 1);
  visit("bob", 1);
  ASSERT_TRUE(capture->flush());
  EXPECT_EQ(lines("pcap "), std::vector<std::string>{"pcap " + file("mallory") +
                                                     ": is a FIFO, not a regular file"});
  EXPECT_EQ(capture->refusals()[CaptureRefusal::NotRegularFile], 1u);
  auto fromBob = test::readPcap(bytesOf(fileContents(file("bob"))));
  ASSERT_TRUE(fromBob);
  EXPECT_EQ(fromBob->size(), 2u);
}

}  // namespace
}  // namespace nb
