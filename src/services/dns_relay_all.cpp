// -dns-all: every question answered, the addresses of a name by the
// host's resolver and the rest by the host's name servers.
#include <algorithm>

#include "port/guest_port.hpp"
#include "services/dns_answer.hpp"
#include "services/dns_relay.hpp"

namespace nb {
namespace {

// The rcode each refusal of the query itself gets.
uint16_t rcodeOf(DnsRoute route) {
  switch (route) {
    case DnsRoute::FormatError: return dnsFormatError;
    case DnsRoute::NotImplemented: return dnsNotImplemented;
    case DnsRoute::BadVersion: return dnsBadVersion;
    case DnsRoute::Refused: return dnsRefused;
    default: return dnsNoError;
  }
}

// The header and first question of a query that cannot be read whole,
// for its FORMERR; nothing when not even they can.
std::optional<DnsMessage> headerAndQuestion(ByteSpan query) {
  size_t end = dnsQuestionEnd(query);
  if (end == 0) return std::nullopt;
  DnsMessage m;
  m.id = be16(query.data());
  m.flags = be16(query.data() + 2);
  m.qname.assign(query.begin() + ptrdiff_t(dnsHeaderLen), query.begin() + ptrdiff_t(end - 4));
  m.qtype = be16(query.data() + end - 4);
  m.qclass = be16(query.data() + end - 2);
  return m;
}

}  // namespace

bool DnsRelay::handleStream(ByteSpan query, const IPv4& server, std::weak_ptr<DnsAnswerSink> to) {
  ++counters_.queries;
  Asker asker{MAC{}, leaseIP, 0, server, linkFrameLen, std::move(to), true};
  return answerAll(query, std::move(asker));
}

bool DnsRelay::answerAll(ByteSpan query, Asker to) {
  uint16_t questions = 0;
  auto asked = readDnsMessage(query, &questions);
  if (!to.overTcp) to.answerLimit = asked ? dnsUdpLimit(*asked) : dnsClassicUdpLen;
  if (!asked) {
    // Without a question there is nothing to echo; the guest's resolver
    // times out on its own.
    auto readable = headerAndQuestion(query);
    if (!readable) {
      guest_.drops.count(Drop::DnsUnparsable);
      return false;
    }
    send(dnsReplyTo(*readable, dnsFormatError), to);
    return true;
  }
  // A response sent to us is answered by nobody, or two gateways could
  // answer each other for ever.
  if (asked->flags & dnsflag::QR) {
    guest_.drops.count(Drop::DnsNotAQuery);
    return false;
  }
  DnsRoute route = dnsRouteOf(*asked, questions);
  switch (route) {
    case DnsRoute::NoRecords:
      send(dnsReplyTo(*asked, dnsNoError), to);
      break;
    case DnsRoute::GuestZone:
      send(dnsGuestZoneAnswer(*asked), to);
      break;
    case DnsRoute::HostResolver:
      if (auto cached = cache_.find(dnsNameText(asked->qname))) {
        ++counters_.cacheHits;
        send(addressAnswer(*asked, *cached), to);
        break;
      }
      lookUpAll(std::move(*asked), std::move(to), Way::HostResolver);
      break;
    case DnsRoute::NameServers: {
      bool dnssecOk = asked->edns && asked->edns->dnssecOk;
      std::string key = dnsQuestionKey(asked->qname, asked->qtype, asked->qclass, dnssecOk,
                                       (asked->flags & dnsflag::CD) != 0);
      auto kept = cache_.findAnswer(key);
      auto answer = kept ? dnsRelayedAnswer(*asked, *kept->message, kept->age) : std::nullopt;
      if (answer) {
        ++counters_.cacheHits;
        send(*answer, to);
        break;
      }
      lookUpAll(std::move(*asked), std::move(to), Way::NameServers);
      break;
    }
    default:
      send(dnsReplyTo(*asked, rcodeOf(route)), to);
  }
  return true;
}

void DnsRelay::lookUpAll(DnsMessage asked, Asker to, Way way) {
  if (shareFull()) return send(dnsReplyTo(asked, dnsServerFailure), to);
  auto entry = std::make_unique<Pending>();
  entry->question = DnsQuestion{dnsNameText(asked.qname), asked.qtype, asked.qclass};
  entry->asker = std::move(to);
  entry->timer = guest_.clock.makeTimer();
  entry->started = guest_.clock.now();
  entry->way = way;
  bool dnssecOk = asked.edns && asked.edns->dnssecOk;
  bool checkingDisabled = (asked.flags & dnsflag::CD) != 0;
  // Asked in lower case: one question in any spelling is one lookup, one
  // cache entry, and the servers' answer is matched to the guest's
  // spelling when it is written.
  DnsServerQuestion question{dnsLowerName(asked.qname), asked.qtype, asked.qclass, dnssecOk,
                             checkingDisabled};
  if (way == Way::NameServers)
    entry->key = dnsQuestionKey(question.name, question.type, question.klass, dnssecOk,
                                checkingDisabled);
  entry->asked = std::move(asked);
  std::string name = entry->question.name;
  uint64_t id = await(std::move(entry));
  // The queue is the relay's own and delivers nothing once it is gone, so
  // the handler may hold `this`.
  auto done = [this, id](LookupResult result) { finish(id, result); };
  auto ticket = way == Way::NameServers ? lookups_->ask(question, done) : lookups_->lookup(name, done);
  if (ticket == LookupQueue::refused) return refuseLookup(id);
  pending_.at(id)->ticket = ticket;
}

void DnsRelay::finishAll(Pending& p, const LookupResult& result) {
  using Status = LookupResult::Status;
  if (p.way == Way::HostResolver) {
    if (result.status != Status::Found) {
      bool notFound = dnsNameNotFound(result.status);
      ++counters_.failures[size_t(notFound ? DnsFailure::NotFound : DnsFailure::Failed)];
      return send(dnsReplyTo(p.asked, notFound ? dnsNameError : dnsServerFailure), p.asker);
    }
    auto addresses = dnsAnswerAddresses(result.addresses);
    cache_.store(p.question.name, addresses);
    return send(addressAnswer(p.asked, addresses), p.asker);
  }

  // The servers' answer must answer the question, and be whole: anything
  // else would be a wrong answer given as a right one.
  std::optional<DnsMessage> server;
  if (result.status == Status::Found) server = readDnsMessage(result.answer);
  std::optional<DnsMessage> answer;
  if (server) answer = dnsRelayedAnswer(p.asked, *server, {});
  if (!answer) {
    ++counters_.failures[size_t(DnsFailure::Failed)];
    return send(dnsReplyTo(p.asked, dnsServerFailure), p.asker);
  }
  uint16_t rcode = server->rcode();
  if (rcode == dnsNameError) ++counters_.failures[size_t(DnsFailure::NotFound)];
  if (rcode != dnsNoError && rcode != dnsNameError) ++counters_.failures[size_t(DnsFailure::Failed)];
  Duration lifetime = dnsAnswerLifetime(*server);
  cache_.storeAnswer(p.key, std::move(*server), lifetime);
  send(*answer, p.asker);
}

DnsMessage DnsRelay::addressAnswer(const DnsMessage& asked, std::span<const IPv4> addresses) {
  DnsMessage r = dnsReplyTo(asked, dnsNoError);
  for (const IPv4& ip : addresses.first(std::min(addresses.size(), dnsMaxAnswers)))
    r.answers.push_back(
        DnsRecord{asked.qname, dnsTypeA, dnsClassIN, dnsAnswerTTLSeconds, Bytes(ip.begin(), ip.end())});
  return r;
}

void DnsRelay::send(const DnsMessage& reply, const Asker& to) {
  Bytes message = writeDnsMessage(reply, to.answerLimit);
  if (message.empty()) return;
  if (to.overTcp) {
    if (auto stream = to.stream.lock()) stream->answer(message);
  } else {
    // One frame as a rule; fragments for an answer larger than a frame,
    // or than the frames of a query sent in fragments.
    guest_.sendUDP(to.mac, to.server, to.ip, dnsPort, to.port, message, to.maxFrameLen);
  }
  uint16_t flags = be16(message.data() + 2);
  if (auto note = guest_.logLimiter().mayWrite(LogKind::Dns))
    guest_.log.printf("DNS %s %s via %s%s -> %d record(s), rcode %d%s%s",
                      logSafe(dnsNameText(reply.qname)).c_str(), dnsTypeName(reply.qtype).c_str(),
                      ipText(to.server).c_str(), to.overTcp ? " over TCP" : "",
                      int(be16(message.data() + 6)), int(reply.rcode()),
                      flags & dnsflag::TC ? ", truncated" : "", note->c_str());
}

}  // namespace nb
