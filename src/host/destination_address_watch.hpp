// Keeps the host's addresses of the default deny list current while the
// gateway runs.
//
// Two rtnetlink sockets: one subscribed to the kernel's IPv4 address
// events, which only says that something changed, and one that then reads
// the whole list again (a dump), which replaces the set. Reading the list
// whole, rather than applying each event, means a burst of events, or
// events the kernel dropped when the first socket's buffer was full
// (ENOBUFS), still end in the true set. A change while a dump is read asks
// for another once it ends.
//
// Nothing blocks the loop: both sockets are non-blocking and read when
// ready. Only start(), before the loop runs, waits for the first list, at
// most `hostAddressStartWait`. When the event socket fails, the list is
// read every `hostAddressReread` instead; a dump that fails is tried again
// after that time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "host/destination_host_addresses.hpp"
#include "base/log.hpp"

namespace nb {

inline constexpr Duration hostAddressStartWait = 2s;
inline constexpr Duration hostAddressReread = 5s;
// Event datagrams read in one wakeup before other work runs.
inline constexpr int hostAddressEventsPerWakeup = 64;
// Larger than any dump datagram the kernel sends (at most 32 KiB).
inline constexpr size_t hostAddressReceiveBufferLen = 64 * 1024;

class HostAddressWatch {
 public:
  HostAddressWatch(boost::asio::io_context& io, Clock& clock, HostAddresses& addresses, Log& log);
  ~HostAddressWatch();
  HostAddressWatch(const HostAddressWatch&) = delete;
  HostAddressWatch& operator=(const HostAddressWatch&) = delete;

  // Opens both sockets and reads the addresses the host holds now; called
  // before the loop runs. The problem, or "".
  std::string start();

 private:
  enum class DumpRead { Pending, Done, Failed };

  void waitEvents();
  void readEvents();
  // Sends a dump request; false (errno says why) when it could not.
  bool sendDumpRequest();
  // A dump now, or once the one being read has ended.
  void requestDump();
  void waitDump();
  // Reads what the dump socket holds; on Failed, `problem` says why.
  DumpRead readDump(std::string& problem);
  void dumpEnded(DumpRead outcome, const std::string& problem);
  void rereadLater();

  Clock& clock_;
  HostAddresses& addresses_;
  Log& log_;
  boost::asio::posix::stream_descriptor events_;
  boost::asio::posix::stream_descriptor dumps_;
  std::unique_ptr<Timer> reread_;
  std::vector<uint8_t> buffer_;
  std::vector<IPv4> found_;  // the dump being read
  uint32_t seq_ = 0;
  bool dumping_ = false;
  bool dumpAgain_ = false;
  bool eventsFailed_ = false;
  bool dumpFailing_ = false;  // a failure was logged; quiet until a dump succeeds
  // Completions queued when the watch goes away must not reach it.
  std::shared_ptr<HostAddressWatch*> self_;
};

}  // namespace nb
