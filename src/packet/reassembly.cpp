#include "packet/reassembly.hpp"

#include <algorithm>
#include <cstring>


namespace nb {

Reassembler::Reassembler(Clock& clock, DropCounters& drops, Deliver deliver)
    : clock_(clock), drops_(drops), deliver_(std::move(deliver)) {}
Reassembler::~Reassembler() = default;

void Reassembler::add(const Ipv4Packet& fragment) {
  // Expired datagrams go first, so that they neither take a place in the
  // table nor receive a late fragment.
  expire();

  size_t end = size_t(fragment.fragmentOffset) + fragment.payload.size();
  bool malformed = end > maxPayloadLen ||
                   (fragment.moreFragments &&
                    (fragment.payload.empty() || fragment.payload.size() % 8 != 0));
  Datagram* d = find(fragment);
  if (malformed) {
    if (d) remove(d);
    return drops_.count(Drop::FragmentInvalid);
  }
  if (!d) {
    if (table_.size() >= maxDatagrams) return drops_.count(Drop::FragmentTableFull);
    d = create(fragment);
  }
  switch (merge(*d, fragment)) {
    case Outcome::Pending: return;
    case Outcome::Complete: return deliver(d);
    case Outcome::Invalid:
      remove(d);
      return drops_.count(Drop::FragmentInvalid);
    case Outcome::Conflict:
      remove(d);
      return drops_.count(Drop::FragmentConflict);
  }
}

Reassembler::Datagram* Reassembler::find(const Ipv4Packet& f) {
  for (auto& d : table_) {
    if (d->id == f.id && d->proto == f.proto && d->srcIP == f.srcIP && d->dstIP == f.dstIP) {
      return d.get();
    }
  }
  return nullptr;
}

Reassembler::Datagram* Reassembler::create(const Ipv4Packet& f) {
  auto d = std::make_unique<Datagram>();
  d->srcIP = f.srcIP;
  d->dstIP = f.dstIP;
  d->proto = f.proto;
  d->id = f.id;
  d->srcMAC = f.srcMAC;
  d->dstMAC = f.dstMAC;
  d->deadline = clock_.now() + reassemblyTimeout;
  table_.push_back(std::move(d));
  if (table_.size() == 1) armExpiry();
  return table_.back().get();
}

void Reassembler::remove(Datagram* d) {
  std::erase_if(table_, [d](const auto& p) { return p.get() == d; });
}

Reassembler::Outcome Reassembler::merge(Datagram& d, const Ipv4Packet& f) {
  size_t offset = f.fragmentOffset;
  size_t end = offset + f.payload.size();

  if (!f.moreFragments) {
    if (d.total && *d.total != end) return Outcome::Invalid;
    if (d.furthest > end) return Outcome::Invalid;
    d.total = end;
  } else if (d.total && end > *d.total) {
    return Outcome::Invalid;
  }

  // Bytes received before must be received again unchanged.
  for (size_t block = offset / 8; block * 8 < end; ++block) {
    if (!d.have[block]) continue;
    size_t from = block * 8;
    size_t to = std::min(from + 8, end);
    if (std::memcmp(d.data.data() + from, f.payload.data() + (from - offset), to - from) != 0) {
      return Outcome::Conflict;
    }
  }

  if (d.data.size() < end) d.data.resize(end);
  if (!f.payload.empty()) std::memcpy(d.data.data() + offset, f.payload.data(), f.payload.size());
  for (size_t block = offset / 8; block * 8 < end; ++block) {
    if (d.have[block]) continue;
    d.have[block] = true;
    d.covered += std::min(block * 8 + 8, end) - block * 8;
  }
  d.furthest = std::max(d.furthest, end);
  if (offset == 0) d.ttl = f.ttl;
  d.largestFrame = std::max(d.largestFrame, f.largestFrame);
  return d.total && d.covered == *d.total ? Outcome::Complete : Outcome::Pending;
}

void Reassembler::deliver(Datagram* d) {
  Ipv4Packet whole;
  whole.srcMAC = d->srcMAC;
  whole.dstMAC = d->dstMAC;
  whole.srcIP = d->srcIP;
  whole.dstIP = d->dstIP;
  whole.proto = d->proto;
  whole.id = d->id;
  whole.ttl = d->ttl;
  whole.largestFrame = d->largestFrame;
  whole.reassembled = true;
  // The buffer leaves the table before the handler runs, so nothing the
  // handler does can pull it away from under the packet.
  Bytes data = std::move(d->data);
  data.resize(*d->total);
  remove(d);
  whole.payload = data;
  deliver_(whole);
}

void Reassembler::expire() {
  TimePoint now = clock_.now();
  size_t expired = 0;
  while (expired < table_.size() && table_[expired]->deadline <= now) ++expired;
  if (expired == 0) return;
  table_.erase(table_.begin(), table_.begin() + ptrdiff_t(expired));
  for (size_t i = 0; i < expired; ++i) drops_.count(Drop::FragmentTimeout);
}

void Reassembler::armExpiry() {
  // One timer serves the whole table: it is set for the oldest datagram,
  // and on expiry for the next oldest, so memory held by abandoned
  // datagrams is given back even when no further fragment arrives.
  if (table_.empty()) return;
  if (!expiry_) expiry_ = clock_.makeTimer();
  Duration left = table_.front()->deadline - clock_.now();
  expiry_->start(std::max(left, Duration::zero()), [this] {
    expire();
    armExpiry();
  });
}

}  // namespace nb
