/*
 * Carries files and records from the loop to one writer thread. Calls on the loop's side append
 * commands to filling_ under mutex_, with paths, adopted files and record bytes in arrays beside
 * them. run() swaps that batch with the cleared draining_ and carryOut() replays it in order
 * without the lock. files_ belongs to the writer thread alone; failures cross back through
 * reports_, with one call of news_ per batch that had some.
 */
#include "capture/capture_writer.hpp"

#include <pthread.h>

#include <system_error>

#include "capture/pcap_format.hpp"

namespace nb {

void CaptureWriter::Batch::clear() {
  commands.clear();
  records.clear();
  paths.clear();
  adopted.clear();
  queued = 0;
}

std::unique_ptr<CaptureWriter> CaptureWriter::start(std::unique_ptr<CaptureStore> store,
                                                    size_t queueBytes, std::function<void()> news,
                                                    std::string& error) {
  std::unique_ptr<CaptureWriter> writer(new CaptureWriter(std::move(store), queueBytes, std::move(news)));
  try {
    // The raw pointer stays valid because the destructor joins the thread. The object is fully
    // constructed by now, so run() finds every member ready.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    error = e.code().message();
    return nullptr;
  }
  // Named here rather than by the thread itself, so that it carries its
  // name from the moment it exists.
  ::pthread_setname_np(writer->thread_.native_handle(), "pcap-writer");
  return writer;
}

CaptureWriter::CaptureWriter(std::unique_ptr<CaptureStore> store, size_t queueBytes,
                             std::function<void()> news)
    : queueBytes_(queueBytes), news_(std::move(news)), store_(std::move(store)) {
  // fits() keeps a batch's records within queueBytes_, so write() never reallocates while it holds
  // the lock. clear() keeps the capacity, and the swap passes it between the batches.
  filling_.records.reserve(queueBytes_);
  draining_.records.reserve(queueBytes_);
}

CaptureWriter::~CaptureWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// --- The loop's side ------------------------------------------------------------

void CaptureWriter::push(Command command) {
  // Called with mutex_ held. If the batch already had commands, the writer was notified for the
  // first of them, or is busy and will see the batch before it next sleeps.
  bool wakeWriter = filling_.empty();
  filling_.commands.push_back(command);
  if (wakeWriter) wake_.notify_one();
}

bool CaptureWriter::open(FileId file, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Checked before anything is appended, so a refusal leaves the batch unchanged. With a bound of
  // 100 and 90 bytes queued, a path of 10 fits and one of 11 does not.
  if (!fits(path.size())) return false;
  filling_.paths.push_back(path);
  filling_.queued += path.size();
  push({Op::Open, file});
  return true;
}

bool CaptureWriter::adopt(FileId file, const std::string& path, OpenedFile opened) {
  std::lock_guard lock(mutex_);
  if (!fits(path.size())) return false;
  filling_.paths.push_back(path);
  filling_.adopted.push_back(std::move(opened));
  filling_.queued += path.size();
  push({Op::Adopt, file});
  return true;
}

bool CaptureWriter::write(FileId file, ByteSpan header, ByteSpan data) {
  const size_t len = header.size() + data.size();
  std::lock_guard lock(mutex_);
  if (!fits(len)) return false;
  filling_.records.insert(filling_.records.end(), header.begin(), header.end());
  filling_.records.insert(filling_.records.end(), data.begin(), data.end());
  filling_.queued += len;
  // Records of one file in a row are one write for the thread.
  Batch& b = filling_;
  // Only the last command can grow, which keeps the order between files and around a close.
  // Records of 76 and 116 bytes in a row for one file become one Write of 192.
  if (!b.commands.empty() && b.commands.back().op == Op::Write && b.commands.back().file == file) {
    b.commands.back().len += len;
  } else {
    push({Op::Write, file, len});
  }
  return true;
}

void CaptureWriter::close(FileId file) {
  std::lock_guard lock(mutex_);
  push({Op::Close, file});
}

std::vector<CaptureWriter::Report> CaptureWriter::takeReports() {
  std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

bool CaptureWriter::flush(Duration within) {
  std::unique_lock lock(mutex_);
  // Both conditions are needed: filling_ is empty right after the swap, while the batch is still
  // being written. busy_ clears after carryOut(), so on true the reports of that work are already
  // in reports_.
  return written_.wait_for(lock, within, [this] { return filling_.empty() && !busy_; });
}

// --- The thread -------------------------------------------------------------------

void CaptureWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !filling_.empty() || stopping_; });
    if (filling_.empty()) break;  // stopping, and everything is written
    std::swap(draining_, filling_);
    busy_ = true;
    // The lock must be released here: carryOut() can block on the disk, and report() takes mutex_
    // itself.
    lock.unlock();
    reported_ = false;
    carryOut(draining_);
    // Must come before the next swap, which hands this batch to the loop; otherwise its old
    // commands would run again.
    draining_.clear();
    if (reported_ && news_) news_();
    lock.lock();
    busy_ = false;
    written_.notify_all();
  }
  lock.unlock();
  files_.clear();
}

void CaptureWriter::carryOut(Batch& batch) {
  // Commands hold no positions, so these cursors must advance in the order the loop appended. Open
  // 1, Write 1 of 40 bytes, Adopt 2, Write 2 of 60 take paths[0], bytes 0 to 39, paths[1] with
  // adopted[0], then bytes 40 to 99.
  size_t record = 0, path = 0, adopted = 0;
  for (const Command& c : batch.commands) {
    switch (c.op) {
      case Op::Open: {
        std::string& p = batch.paths[path++];
        OpenedFile opened = store_->open(p);
        install(c.file, std::move(p), std::move(opened));
        break;
      }
      case Op::Adopt:
        install(c.file, std::move(batch.paths[path++]), std::move(batch.adopted[adopted++]));
        break;
      case Op::Write:
        writeTo(c.file, ByteSpan(batch.records).subspan(record, c.len));
        // Advances even when writeTo() skipped a failed file, or the next file would get this
        // one's bytes.
        record += c.len;
        break;
      case Op::Close:
        files_.erase(c.file);
        break;
    }
  }
}

void CaptureWriter::install(FileId file, std::string path, OpenedFile opened) {
  // The entry is made even for a refused file; its null sink makes later writes skip it until the
  // close erases it.
  File& f = files_[file];
  f.path = std::move(path);
  if (!opened.sink) return report(file, f.path, opened.refusal, opened.problem);
  f.sink = std::move(opened.sink);
  if (opened.needsHeader) writeTo(file, pcap::fileHeader());
}

void CaptureWriter::writeTo(FileId file, ByteSpan bytes) {
  auto it = files_.find(file);
  if (it == files_.end() || !it->second.sink) return;
  std::string problem = it->second.sink->write(bytes);
  if (problem.empty()) return;
  // Dropping the sink at the first failure means one write report per opening, not one for each
  // later write.
  it->second.sink.reset();
  report(file, it->second.path, CaptureRefusal::WriteFailed, std::move(problem));
}

void CaptureWriter::report(FileId file, const std::string& path, CaptureRefusal why,
                           std::string problem) {
  std::lock_guard lock(mutex_);
  reports_.push_back({file, path, why, std::move(problem)});
  reported_ = true;
}

}  // namespace nb
