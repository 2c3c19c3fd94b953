#include "services/dns_relay.hpp"

#include <algorithm>

#include "port/guest_port.hpp"
#include "packet/addressing.hpp"
#include "services/dns_answer.hpp"

namespace nb {
DnsRelay::DnsRelay(GuestPort& guest)
    : guest_(guest), cache_(guest.clock), lookups_(guest.resolver.open()) {}

DnsRelay::~DnsRelay() = default;

void DnsRelay::handle(const Ipv4Packet& packet, uint16_t srcPort, ByteSpan data) {
  ++counters_.queries;
  size_t maxFrameLen =
      packet.reassembled ? std::min(packet.largestFrame, linkFrameLen) : linkFrameLen;
  Asker asker{packet.srcMAC, packet.srcIP, srcPort, dnsResponseSource(packet.dstIP), maxFrameLen};
  if (guest_.dnsAll) {
    answerAll(data, std::move(asker));
    return;
  }

  size_t end = dnsQuestionEnd(data);
  // Without a question there is nothing to echo; the guest's resolver
  // times out on its own.
  if (end == 0) return guest_.drops.count(Drop::DnsUnparsable);
  DnsQuestion q = dnsQuestion(data);
  if (!dnsWantsLookup(q)) return respond(data, q, asker, {}, dnsNoError);
  if (auto cached = cache_.find(q.name)) {
    ++counters_.cacheHits;
    return respond(data, q, asker, *cached, dnsNoError);
  }
  if (shareFull()) return respond(data, q, asker, {}, dnsServerFailure);

  uint64_t id = await(std::make_unique<Pending>(
      Pending{Bytes(data.begin(), data.begin() + end), q, asker, guest_.clock.makeTimer(),
              guest_.clock.now()}));
  // The queue is the relay's own and delivers nothing once it is gone, so
  // the handler may hold `this`.
  auto ticket = lookups_->lookup(q.name, [this, id](LookupResult result) { finish(id, result); });
  if (ticket == LookupQueue::refused) return refuseLookup(id);
  pending_.at(id)->ticket = ticket;
}

bool DnsRelay::shareFull() {
  if (pending_.size() < guest_.budget.pendingLookups) return false;
  guest_.drops.count(Drop::DnsTooManyLookups);
  ++counters_.failures[size_t(DnsFailure::Refused)];
  return true;
}

uint64_t DnsRelay::await(std::unique_ptr<Pending> entry) {
  uint64_t id = nextId_++;
  ++counters_.lookups;
  // The timer belongs to the entry and dies with it, so it may hold `this`.
  entry->timer->start(dnsLookupTimeout, [this, id] { expire(id); });
  pending_.emplace(id, std::move(entry));
  return id;
}

void DnsRelay::refuseLookup(uint64_t id) {
  guest_.drops.count(Drop::DnsResolverBusy);
  ++counters_.failures[size_t(DnsFailure::Refused)];
  if (auto p = take(id)) fail(*p);
}

void DnsRelay::fail(const Pending& p) {
  if (p.way == Way::Addresses) return respond(p.query, p.question, p.asker, {}, dnsServerFailure);
  send(dnsReplyTo(p.asked, dnsServerFailure), p.asker);
}

std::unique_ptr<DnsRelay::Pending> DnsRelay::take(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto p = std::move(it->second);
  pending_.erase(it);
  return p;
}

void DnsRelay::finish(uint64_t id, const LookupResult& result) {
  // Gone when the time limit has already answered it.
  auto p = take(id);
  if (!p) return;
  p->timer->stop();
  counters_.latency.observe(guest_.clock.now() - p->started);
  if (p->way != Way::Addresses) return finishAll(*p, result);
  if (result.status != LookupResult::Status::Found)
    ++counters_.failures[size_t(result.status == LookupResult::Status::NotFound
                                    ? DnsFailure::NotFound
                                    : DnsFailure::Failed)];
  switch (result.status) {
    case LookupResult::Status::Found: {
      auto addresses = dnsAnswerAddresses(result.addresses);
      cache_.store(p->question.name, addresses);
      return respond(p->query, p->question, p->asker, addresses, dnsNoError);
    }
    case LookupResult::Status::NotFound:
    case LookupResult::Status::Failed:
      return respond(p->query, p->question, p->asker, {},
                     dnsNameNotFound(result.status) ? dnsNameError : dnsServerFailure);
  }
}

void DnsRelay::expire(uint64_t id) {
  // Kept alive to the end of this call: its timer is the one firing.
  auto p = take(id);
  if (!p) return;
  lookups_->abandon(p->ticket);
  ++counters_.failures[size_t(DnsFailure::TimedOut)];
  fail(*p);
}

void DnsRelay::respond(ByteSpan query, const DnsQuestion& q, const Asker& to,
                       std::span<const IPv4> addresses, uint8_t rcode) {
  Bytes response = dnsResponse(query, addresses, rcode);
  if (response.empty()) return;
  // One frame as a rule; fragments for the echo of an enormous question,
  // and for an answer larger than the frames of a query sent in fragments.
  guest_.sendUDP(to.mac, to.server, to.ip, dnsPort, to.port, response, to.maxFrameLen);
  if (q.name.empty()) return;
  size_t answers = std::min(addresses.size(), dnsMaxAnswers);
  if (auto note = guest_.logLimiter().mayWrite(LogKind::Dns))
    guest_.log.printf("DNS %s %s via %s -> %zu A record(s), rcode %d%s", logSafe(q.name).c_str(),
                      dnsTypeText(q.type).c_str(), ipText(to.server).c_str(), answers, int(rcode),
                      note->c_str());
}

}  // namespace nb
