#include "services/name_servers.hpp"

#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "services/dns_message.hpp"

namespace nb {
namespace {

constexpr size_t headerLen = 12;
constexpr uint32_t dnssecOkBit = 0x8000;

// The file as last read: a change of any of these means it was written.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One thread's resolver state, made again when /etc/resolv.conf changes
// (a DHCP lease, a VPN): one stat() per question, nothing read while the
// file stays as it was.
class ThreadResolver {
 public:
  ~ThreadResolver() {
    if (ready_) ::res_nclose(&state_);
  }

  res_state current() {
    struct stat now{};
    if (::stat(_PATH_RESCONF, &now) != 0) now = {};
    if (ready_ && sameFile(now, seen_)) return &state_;
    if (ready_) ::res_nclose(&state_);
    std::memset(&state_, 0, sizeof state_);
    ready_ = ::res_ninit(&state_) == 0;
    seen_ = now;
    return ready_ ? &state_ : nullptr;
  }

 private:
  struct __res_state state_{};
  struct stat seen_{};
  bool ready_ = false;
};

thread_local ThreadResolver threadResolver;

// The rcodes of a server that does not know EDNS (RFC 6891 7): asked
// again without it.
bool refusesEdns(ByteSpan answer) {
  auto m = readDnsMessage(answer);
  if (!m || m->edns) return false;
  uint16_t rcode = m->flags & dnsflag::rcodeMask;
  return rcode == dnsFormatError || rcode == dnsNotImplemented;
}

}  // namespace

Bytes dnsServerQuery(const DnsServerQuestion& question, uint16_t id, bool withEdns) {
  Bytes q(headerLen, 0);
  put16(&q[0], id);
  // AD asks a validating server to say whether it validated (RFC 6840
  // 5.7); the library passes that on only with the host's trust-ad.
  put16(&q[2], uint16_t(dnsflag::RD | dnsflag::AD | (question.checkingDisabled ? dnsflag::CD : 0)));
  put16(&q[4], 1);
  q.insert(q.end(), question.name.begin(), question.name.end());
  uint8_t fixed[4];
  put16(fixed, question.type);
  put16(fixed + 2, question.klass);
  q.insert(q.end(), fixed, fixed + 4);
  if (withEdns) {
    put16(&q[10], 1);
    uint8_t opt[11] = {0};
    put16(opt + 1, dnsTypeOPT);
    put16(opt + 3, dnsServerPayload);
    put32(opt + 5, question.dnssecOk ? dnssecOkBit : 0);
    q.insert(q.end(), opt, opt + sizeof opt);
  }
  return q;
}

LookupResult askNameServers(const DnsServerQuestion& question) {
  res_state state = threadResolver.current();
  if (!state) return {LookupResult::Status::Failed, {}, {}};
  Bytes answer(dnsMaxMessageLen);
  for (bool withEdns : {true, false}) {
    // An id nobody on the path can guess, as the library's own queries
    // get.
    Bytes query = dnsServerQuery(question, uint16_t(::arc4random()), withEdns);
    int n = ::res_nsend(state, query.data(), int(query.size()), answer.data(), int(answer.size()));
    if (n < int(headerLen)) return {LookupResult::Status::Failed, {}, {}};
    answer.resize(std::min(size_t(n), answer.size()));
    if (withEdns && refusesEdns(answer)) {
      answer.resize(dnsMaxMessageLen);
      continue;
    }
    break;
  }
  return {LookupResult::Status::Found, {}, std::move(answer)};
}

}  // namespace nb
