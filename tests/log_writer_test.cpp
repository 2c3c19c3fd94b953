// The log's writer thread, on a pipe the test reads or leaves unread: lines
// come out whole and in order, a reader that stalls costs lines (counted,
// and said where they are missing) but never the writing side's time, and
// what is buffered is written at the end.
#include "base/log_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace nb {
namespace {

// A pipe whose read end the test holds; reading can start later, on a
// thread of its own, and goes on to the end of the stream.
class LogPipe {
 public:
  LogPipe() {
    // A reader that has gone must be a failed write, not the test's end.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  ~LogPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }
  void closeWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void closeReadEnd() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Fills the pipe with lines "j", so that the next write blocks until the
  // reader starts; lines() leaves them out.
  void fill() {
    int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < 1'000'000 && ::write(fds_[1], "j\n", 2) == 2; ++i) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  void startReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
    });
  }
  // Everything written, once the write end is closed.
  std::vector<std::string> lines() {
    closeWriteEnd();
    reader_.join();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
      if (text_.compare(start, nl - start, "j") != 0) out.push_back(text_.substr(start, nl - start));
    EXPECT_EQ(start, text_.size()) << "a line was cut short";
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

std::string numbered(size_t i) { return "event " + std::to_string(i) + " " + std::string(40, 'x'); }

TEST(LogWriter, lines_arrive_whole_in_order_with_the_prefix) {
  LogPipe pipe;
  pipe.startReading();
  {
    LogWriter log(pipe.writeEnd());
    // A burst the buffer holds even before the writer thread runs.
    for (size_t i = 0; i < 2000; ++i) log.line(numbered(i));
    log.printf("last %d", 1);
    EXPECT_TRUE(log.flush(10s));
    EXPECT_EQ(log.linesLeftOut(), 0u);
  }
  std::vector<std::string> lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2001u);
  for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(lines[i], "[bridge] " + numbered(i));
  EXPECT_EQ(lines.back(), "[bridge] last 1");
}

// Nobody reads: the pipe is full, the writer thread blocks, the buffer
// fills; every further line is left out at once instead of waiting. When
// the reader comes back the missing lines are said where they are missing.
TEST(LogWriter, stalled_reader_leaves_lines_out_whole_and_says_how_many_where_they_are_missing) {
  LogPipe pipe;
  pipe.fill();
  constexpr size_t bufferBytes = 16 * 1024;
  LogWriter log(pipe.writeEnd(), bufferBytes);
  size_t written = 0;
  // The two buffers hold a bounded number of lines.
  for (; written < 1'000'000 && log.linesLeftOut() == 0; ++written) log.line(numbered(written));
  ASSERT_GT(log.linesLeftOut(), 0u);
  for (int i = 0; i < 100; ++i) log.line(numbered(written++));

  pipe.startReading();
  ASSERT_TRUE(log.flush(10s));
  log.line("after the stall");
  ASSERT_TRUE(log.flush(10s));

  // Every line is one written, in order, except where a note stands for
  // exactly the lines missing there.
  std::vector<std::string> lines = pipe.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[bridge] after the stall");
  lines.pop_back();
  size_t next = 0, notes = 0;
  for (const std::string& l : lines) {
    unsigned long long n = 0;
    char tail[16] = {};
    if (std::sscanf(l.c_str(), "[bridge] log: %llu line%15s left out", &n, tail) == 2) {
      ASSERT_EQ(l, "[bridge] log: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " left out");
      next += n;
      ++notes;
      continue;
    }
    ASSERT_EQ(l, "[bridge] " + numbered(next)) << "after " << notes << " notes";
    ++next;
  }
  EXPECT_EQ(next, written);
  EXPECT_GE(notes, 1u);
  EXPECT_EQ(written - (lines.size() - notes), log.linesLeftOut());
}

TEST(LogWriter, line_longer_than_the_buffer_left_out_and_said_at_once) {
  LogPipe pipe;
  pipe.startReading();
  {
    LogWriter log(pipe.writeEnd(), 1024);
    log.line("before");
    EXPECT_TRUE(log.flush(10s));
    log.line(std::string(2000, 'x'));
    EXPECT_TRUE(log.flush(10s)) << "the note waits for no later line";
    log.line("after");
  }
  EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"[bridge] before", "[bridge] log: 1 line left out",
                                                    "[bridge] after"}));
}

TEST(LogWriter, what_is_buffered_is_written_at_the_end) {
  LogPipe pipe;
  {
    LogWriter log(pipe.writeEnd());
    // More than the pipe holds: most of it still waits in the buffer.
    for (size_t i = 0; i < 2000; ++i) log.line(numbered(i));
    EXPECT_EQ(log.linesLeftOut(), 0u);
    pipe.startReading();
  }
  EXPECT_EQ(pipe.lines().size(), 2000u);
}

TEST(LogWriter, end_gives_up_on_a_reader_that_never_reads) {
  LogPipe pipe;
  pipe.fill();
  auto log = std::make_unique<LogWriter>(pipe.writeEnd(), 4096);
  for (size_t i = 0; i < 10000 && log->linesLeftOut() == 0; ++i) log->line(numbered(i));
  ASSERT_GT(log->linesLeftOut(), 0u);
  EXPECT_FALSE(log->flush(0s));
  log.reset();  // returns, after logging::exitWait, with its thread still blocked
  SUCCEED();
}

TEST(LogWriter, reader_gone_ends_the_writing_and_counts_what_follows) {
  LogPipe pipe;
  pipe.closeReadEnd();
  LogWriter log(pipe.writeEnd());
  log.line("to nobody");
  EXPECT_TRUE(log.flush(10s)) << "a failed output is not waited for";
  log.line("after");
  log.line("and after");
  EXPECT_EQ(log.linesLeftOut(), 2u);
}

TEST(LogSafe, client_text_escaped_and_cut_ordinary_text_unchanged) {
  const std::string long15k = "https://" + std::string(15 * 1024 - 8, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://evil.example", "https://evil.example"},
      {"/x/y", "/x/y"},
      {"tab\there\x1b[2J\x7f", "tab\\x09here\\x1b[2J\\x7f"},
      {std::string(256, 'n'), std::string(256, 'n')},
      {std::string(257, 'n'), std::string(256, 'n') + "... (257 bytes)"},
      {long15k, long15k.substr(0, 256) + "... (15360 bytes)"},
      // Cut before a character that would be split: 255 bytes, then "é".
      {std::string(255, 'e') + "\xc3\xa9", std::string(255, 'e') + "... (257 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in.substr(0, 40);
}

}  // namespace
}  // namespace nb
