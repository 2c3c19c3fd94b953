/*
 * Keeps the shared list of the host's IPv4 addresses current through two netlink sockets, one for
 * change events and one for requesting the whole list. An event only triggers a new dump; its
 * content is not used. start() reads the first list while blocking, and everything later runs in
 * handlers on the loop. Dumps share the sequence number and the list being collected, so only one
 * runs at a time. If events fail for good, a timer takes their place.
 */
#include "host/destination_address_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "host/destination_netlink.hpp"

namespace nb {

namespace {

// A non-blocking rtnetlink socket in `groups`; -1 with errno on failure.
int openNetlink(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // close() may overwrite errno, which the callers turn into their message.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One datagram into `buffer`: its length, or -1 with errno (EMSGSIZE for
// one longer than the buffer).
ssize_t receiveDatagram(int fd, std::vector<uint8_t>& buffer) {
  iovec io{buffer.data(), buffer.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
  // The kernel cuts a datagram that does not fit and still reports success; the flag keeps a cut
  // message from being parsed as whole.
  if (n >= 0 && (m.msg_flags & MSG_TRUNC)) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

std::string errnoText(int error) { return std::strerror(error); }

long long seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

HostAddressWatch::HostAddressWatch(boost::asio::io_context& io, Clock& clock,
                                   HostAddresses& addresses, Log& log)
    : clock_(clock),
      addresses_(addresses),
      log_(log),
      events_(io),
      dumps_(io),
      buffer_(hostAddressReceiveBufferLen),
      self_(std::make_shared<HostAddressWatch*>(this)) {}

HostAddressWatch::~HostAddressWatch() = default;

// Returns an empty string on success, otherwise the message. It blocks for about
// hostAddressStartWait at most.
std::string HostAddressWatch::start() {
  // Subscribed before the list is read: a change after the reading is an
  // event, one before it is in the list.
  int events = openNetlink(RTMGRP_IPV4_IFADDR);
  if (events < 0) return "cannot watch the host's addresses: " + errnoText(errno);
  events_.assign(events);
  int dumps = openNetlink(0);
  if (dumps < 0) return "cannot read the host's addresses: " + errnoText(errno);
  dumps_.assign(dumps);

  if (!sendDumpRequest()) return "cannot read the host's addresses: " + errnoText(errno);
  auto deadline = SteadyClock::now() + hostAddressStartWait;
  std::string problem;
  DumpRead outcome = DumpRead::Pending;
  while (outcome == DumpRead::Pending) {
    // Worked out anew on each turn, so that signals and partial answers do not extend the
    // deadline. Less than a millisecond left rounds to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd p{dumps, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "cannot read the host's addresses: the kernel did not answer";
    outcome = readDump(problem);
  }
  if (outcome == DumpRead::Failed) return "cannot read the host's addresses: " + problem;
  // dumpEnded() does not run for this first dump. Were the flag left set, requestDump() would only
  // note further requests and never send one.
  dumping_ = false;
  addresses_.assign(found_);
  waitEvents();
  return "";
}

void HostAddressWatch::waitEvents() {
  events_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self = std::weak_ptr(self_)](const boost::system::error_code& ec) {
                       auto watch = self.lock();
                       // The handler holds self_ weakly, so one that runs after the watch is
                       // destroyed finds nothing to call.
                       if (!watch || ec == boost::asio::error::operation_aborted) return;
                       (*watch)->readEvents();
                     });
}

void HostAddressWatch::readEvents() {
  bool changed = false;
  // The limit keeps a burst of events from holding the loop; what is left makes the next wait
  // complete at once.
  for (int i = 0; i < hostAddressEventsPerWakeup; ++i) {
    ssize_t n = receiveDatagram(events_.native_handle(), buffer_);
    if (n >= 0 || errno == ENOBUFS) {
      // What the event says is read again whole from the list; ENOBUFS:
      // events were lost, and the list tells what they were.
      changed = true;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
    log_.printf("watching the host's addresses failed: %s; reading them every %lld s instead",
                errnoText(errno).c_str(), static_cast<long long>(seconds(hostAddressReread)));
    // Returning without waitEvents() ends the watching; from here dumpEnded() keeps the rereads
    // going.
    eventsFailed_ = true;
    return requestDump();
  }
  // One dump answers all events of this wakeup, be it one or ten.
  if (changed) requestDump();
  waitEvents();
}

bool HostAddressWatch::sendDumpRequest() {
  found_.clear();
  // Each dump gets a new number, which readDump() hands to the parser along with every datagram.
  Bytes request = addressDumpRequest(++seq_);
  ssize_t sent = ::send(dumps_.native_handle(), request.data(), request.size(), MSG_DONTWAIT);
  dumping_ = sent == ssize_t(request.size());
  return dumping_;
}

void HostAddressWatch::requestDump() {
  if (dumping_) {
    // The running dump may already be past the place of the change, so another follows it. Several
    // requests in the meantime still make only one.
    dumpAgain_ = true;
    return;
  }
  if (!sendDumpRequest()) return dumpEnded(DumpRead::Failed, errnoText(errno));
  waitDump();
}

void HostAddressWatch::waitDump() {
  dumps_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [self = std::weak_ptr(self_)](const boost::system::error_code& ec) {
                      auto watch = self.lock();
                      if (!watch || ec == boost::asio::error::operation_aborted) return;
                      std::string problem;
                      DumpRead outcome = (*watch)->readDump(problem);
                      if (outcome == DumpRead::Pending) return (*watch)->waitDump();
                      (*watch)->dumpEnded(outcome, problem);
                    });
}

// Reads until the list is complete, the read fails or the socket is empty. On Pending, found_
// keeps the part read so far and the next call adds to it.
HostAddressWatch::DumpRead HostAddressWatch::readDump(std::string& problem) {
  for (;;) {
    ssize_t n = receiveDatagram(dumps_.native_handle(), buffer_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return DumpRead::Pending;
      problem = errnoText(errno);
      return DumpRead::Failed;
    }
    AddressDumpProgress progress =
        readAddressDump(ByteSpan(buffer_.data(), size_t(n)), seq_, found_);
    if (progress.error) {
      problem = errnoText(progress.error);
      return DumpRead::Failed;
    }
    if (progress.done) return DumpRead::Done;
  }
}

void HostAddressWatch::dumpEnded(DumpRead outcome, const std::string& problem) {
  // Cleared before requestDump() can be called below, which would otherwise take this dump for a
  // running one.
  dumping_ = false;
  bool again = std::exchange(dumpAgain_, false);
  if (outcome == DumpRead::Failed) {
    // Only the first of a row of failures is logged; a success arms the message again.
    if (!dumpFailing_)
      log_.printf("reading the host's addresses failed: %s; trying again every %lld s",
                  problem.c_str(), static_cast<long long>(seconds(hostAddressReread)));
    dumpFailing_ = true;
    // A noted request is dropped here, as the retry reads the whole list anyway. The old addresses
    // stay in place until then.
    return rereadLater();
  }
  dumpFailing_ = false;
  if (addresses_.assign(found_))
    log_.printf("the host's addresses are now: %s", addresses_.text().c_str());
  if (again) return requestDump();
  // With events gone, each finished dump must schedule the next, or the list would no longer be
  // refreshed.
  if (eventsFailed_) rereadLater();
}

void HostAddressWatch::rereadLater() {
  if (!reread_) reread_ = clock_.makeTimer();
  reread_->start(hostAddressReread, [this] { requestDump(); });
}

}  // namespace nb
