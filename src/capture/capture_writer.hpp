// The one thread that writes every guest's capture file.
//
// The loop hands it commands through a bounded queue: open a file, write
// records to it, close it. The loop fills one batch while the thread works
// through the other; the two swap under a lock held for a copy at most.
// Files are opened here too, never on the loop, so a file on a hung mount
// stalls this thread alone: its queue fills, and what finds no room is
// refused to the caller, who leaves it out and counts it. What goes wrong
// with a file (it could not be opened, a write failed) comes back as a
// report for the loop to take; the thread never logs.
//
// The queue's bound counts the records and the paths of files to open. A
// close is never refused, so that no file stays open for good: there can
// be no more closes waiting than files opened.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/capture_sink.hpp"
#include "base/clock.hpp"

namespace nb {

class CaptureWriter {
 public:
  using FileId = uint64_t;
  struct Report {
    FileId file;
    std::string path;
    CaptureRefusal refusal;
    std::string problem;
  };

  // Starts the thread (named "pcap-writer"). `news` runs on that thread
  // whenever reports wait; it may only hand work to the loop. nullptr, with
  // the system's reason in `error`, when no thread can be made.
  static std::unique_ptr<CaptureWriter> start(std::unique_ptr<CaptureStore> store,
                                              size_t queueBytes, std::function<void()> news,
                                              std::string& error);
  // Writes out what is queued, however long that takes, then stops the
  // thread.
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Loop thread. Each is false, with nothing queued, when the queue has no
  // room.
  bool open(FileId file, const std::string& path);
  // A file the caller opened itself.
  bool adopt(FileId file, const std::string& path, OpenedFile opened);
  bool write(FileId file, ByteSpan header, ByteSpan data);
  void close(FileId file);

  std::vector<Report> takeReports();
  // Waits until everything queued so far is done, for at most `within`.
  // False at the deadline.
  bool flush(Duration within);

 private:
  enum class Op : uint8_t { Open, Adopt, Write, Close };
  struct Command {
    Op op;
    FileId file;
    size_t len = 0;  // Write: its bytes in `records`
  };
  struct Batch {
    std::vector<Command> commands;
    Bytes records;                   // of every Write, in order
    std::vector<std::string> paths;  // of every Open and Adopt, in order
    std::vector<OpenedFile> adopted;  // of every Adopt, in order
    size_t queued = 0;               // bytes the bound counts
    bool empty() const { return commands.empty(); }
    void clear();
  };
  struct File {
    std::string path;
    std::unique_ptr<CaptureSink> sink;  // nullptr: refused or failed, its writes skipped
  };

  CaptureWriter(std::unique_ptr<CaptureStore> store, size_t queueBytes, std::function<void()> news);
  bool fits(size_t bytes) const { return filling_.queued + bytes <= queueBytes_; }
  void push(Command command);

  // Writer thread.
  void run();
  void carryOut(Batch& batch);
  void install(FileId file, std::string path, OpenedFile opened);
  void writeTo(FileId file, ByteSpan bytes);
  void report(FileId file, const std::string& path, CaptureRefusal why, std::string problem);

  const size_t queueBytes_;
  const std::function<void()> news_;
  std::unique_ptr<CaptureStore> store_;
  // Writer thread only; destroyed before the store that made its sinks.
  std::unordered_map<FileId, File> files_;
  Batch draining_;
  bool reported_ = false;  // in the batch being carried out

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer has work, or must stop
  std::condition_variable written_;  // the writer has finished a batch
  Batch filling_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<Report> reports_;

  std::thread thread_;
};

}  // namespace nb
