#include "services/dns_message.hpp"

#include <unordered_map>

namespace nb {
namespace {

constexpr size_t headerLen = 12;
constexpr size_t recordFixedLen = 10;  // type, class, TTL, data length
constexpr size_t optFixedLen = 11;     // root name, then the fixed part
constexpr uint8_t pointerBits = 0xC0;
constexpr size_t maxLabelLen = 63;
// Pointers can reach only the first 16 KiB of a message.
constexpr size_t maxPointerTarget = 0x3FFF;
constexpr uint32_t dnssecOkBit = 0x8000;

// Where names lie in a type's data: `before` fixed bytes, `names` names,
// then exactly `after` fixed bytes. RFC 1035's own types may be
// compressed there by a server and by us; the later ones (RFC 3597 4) are
// read either way and written spelt out.
struct DataLayout {
  uint8_t before = 0;
  uint8_t names = 0;
  uint8_t after = 0;
  bool compress = false;
};

std::optional<DataLayout> layoutOf(uint16_t type) {
  switch (type) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12:  // NS MD MF CNAME MB MG MR PTR
      return DataLayout{0, 1, 0, true};
    case 6: return DataLayout{0, 2, 20, true};    // SOA: MNAME RNAME, five numbers
    case 14: return DataLayout{0, 2, 0, true};    // MINFO
    case 15: return DataLayout{2, 1, 0, true};    // MX
    case 17: return DataLayout{0, 2, 0, false};   // RP
    case 18: case 21: case 36:                    // AFSDB RT KX
      return DataLayout{2, 1, 0, false};
    case 26: return DataLayout{2, 2, 0, false};   // PX
    case 33: return DataLayout{6, 1, 0, false};   // SRV
    default: return std::nullopt;
  }
}

// Reads the name at `at` into `out` (appended, spelt out). Each pointer
// must lead before the place the name has reached so far, so a chain of
// pointers ends. Returns the offset just past the name where it was found.
std::optional<size_t> readName(const Reader& r, size_t at, Bytes& out) {
  size_t start = out.size();
  size_t pos = at;
  size_t floor = at;  // pointers must lead below this
  std::optional<size_t> end;
  for (;;) {
    auto len = r.u8(pos);
    if (!len) return std::nullopt;
    if ((*len & pointerBits) == pointerBits) {
      auto low = r.u8(pos + 1);
      if (!low) return std::nullopt;
      size_t target = size_t(*len & ~pointerBits) << 8 | *low;
      if (target >= floor) return std::nullopt;
      if (!end) end = pos + 2;
      pos = floor = target;
      continue;
    }
    if (*len & pointerBits) return std::nullopt;  // the reserved label kinds
    auto label = r.slice(pos, size_t(*len) + 1);
    // Room for the zero byte that must still follow a label.
    if (!label || out.size() - start + label->size() + (*len ? 1 : 0) > dnsMaxNameLen)
      return std::nullopt;
    out.insert(out.end(), label->begin(), label->end());
    pos += label->size();
    if (*len == 0) return end ? *end : pos;
  }
}

// Reads `data` (which starts at `at` in the message and takes `len`
// bytes) of a record of `type`, names spelt out.
std::optional<Bytes> readData(const Reader& r, size_t at, size_t len, uint16_t type) {
  auto raw = r.slice(at, len);
  if (!raw) return std::nullopt;
  auto layout = layoutOf(type);
  if (!layout) return Bytes(raw->begin(), raw->end());
  size_t end = at + len;
  Bytes out;
  if (len < layout->before) return std::nullopt;
  out.insert(out.end(), raw->begin(), raw->begin() + layout->before);
  size_t pos = at + layout->before;
  for (int i = 0; i < layout->names; ++i) {
    auto next = readName(r, pos, out);
    if (!next || *next > end) return std::nullopt;
    pos = *next;
  }
  if (end - pos != layout->after) return std::nullopt;
  out.insert(out.end(), raw->end() - layout->after, raw->end());
  return out;
}

// Reads one record at `at`; advances `at` past it.
std::optional<DnsRecord> readRecord(const Reader& r, size_t& at) {
  DnsRecord rr;
  auto next = readName(r, at, rr.name);
  if (!next || !r.has(*next, recordFixedLen)) return std::nullopt;
  rr.type = *r.u16(*next);
  rr.klass = *r.u16(*next + 2);
  rr.ttl = *r.u32(*next + 4);
  size_t len = *r.u16(*next + 8);
  auto data = readData(r, *next + recordFixedLen, len, rr.type);
  if (!data) return std::nullopt;
  rr.data = std::move(*data);
  at = *next + recordFixedLen + len;
  return rr;
}

uint8_t lowerByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; }

// Writes names, compressed against the names written before.
class NameWriter {
 public:
  explicit NameWriter(Bytes& out) : out_(out) {}

  void write(ByteSpan name, bool compress) {
    size_t pos = 0;
    while (pos < name.size() && name[pos] != 0) {
      std::string key = suffixKey(name.subspan(pos));
      if (compress) {
        auto it = seen_.find(key);
        if (it != seen_.end()) {
          out_.push_back(uint8_t(pointerBits | it->second >> 8));
          out_.push_back(uint8_t(it->second));
          return;
        }
      }
      size_t len = size_t(name[pos]) + 1;
      if (pos + len > name.size()) break;
      if (out_.size() <= maxPointerTarget) seen_.emplace(std::move(key), uint16_t(out_.size()));
      out_.insert(out_.end(), name.begin() + ptrdiff_t(pos), name.begin() + ptrdiff_t(pos + len));
      pos += len;
    }
    out_.push_back(0);
  }

 private:
  static std::string suffixKey(ByteSpan suffix) {
    std::string key(suffix.begin(), suffix.end());
    for (char& c : key) c = char(lowerByte(uint8_t(c)));
    return key;
  }

  Bytes& out_;
  // Names compare without regard to case (RFC 4343), so a later name may
  // point at an earlier one in other letters, as servers' own answers do.
  std::unordered_map<std::string, uint16_t> seen_;
};

// The length of the spelt-out name at `pos` of `data`, zero byte included.
std::optional<size_t> nameLen(ByteSpan data, size_t pos) {
  size_t len = 0;
  for (;;) {
    if (pos + len >= data.size()) return std::nullopt;
    uint8_t label = data[pos + len];
    len += size_t(label) + 1;
    if (label == 0) return len;
    if (label > maxLabelLen) return std::nullopt;
  }
}

// The data of `rr` with the names of its type compressed where allowed;
// false (having written part of it) when the data does not hold the
// names its type calls for.
bool writeData(Bytes& out, NameWriter& names, const DnsRecord& rr) {
  auto layout = layoutOf(rr.type);
  ByteSpan data(rr.data);
  if (!layout) {
    out.insert(out.end(), data.begin(), data.end());
    return true;
  }
  if (data.size() < layout->before) return false;
  out.insert(out.end(), data.begin(), data.begin() + layout->before);
  size_t pos = layout->before;
  for (int i = 0; i < layout->names; ++i) {
    auto len = nameLen(data, pos);
    if (!len) return false;
    names.write(data.subspan(pos, *len), layout->compress);
    pos += *len;
  }
  if (data.size() - pos != layout->after) return false;
  out.insert(out.end(), data.begin() + ptrdiff_t(pos), data.end());
  return true;
}

// False when the data does not hold what its type calls for: the caller
// then takes the record back out, and writes no further names.
bool writeRecord(Bytes& out, NameWriter& names, const DnsRecord& rr) {
  if (rr.data.size() > 0xFFFF || rr.name.size() > dnsMaxNameLen) return false;
  names.write(rr.name, true);
  size_t fixed = out.size();
  out.resize(fixed + recordFixedLen);
  put16(&out[fixed], rr.type);
  put16(&out[fixed + 2], rr.klass);
  put32(&out[fixed + 4], rr.ttl);
  size_t dataStart = out.size();
  if (!writeData(out, names, rr) || out.size() - dataStart > 0xFFFF) return false;
  put16(&out[fixed + 8], uint16_t(out.size() - dataStart));
  return true;
}

size_t optLen(const DnsMessage& m) { return m.edns ? optFixedLen + m.edns->options.size() : 0; }

void writeOpt(Bytes& out, const DnsEdns& e) {
  size_t at = out.size();
  out.resize(at + optFixedLen);
  out[at] = 0;
  put16(&out[at + 1], dnsTypeOPT);
  put16(&out[at + 3], e.payload);
  put32(&out[at + 5], uint32_t(e.extendedRcode) << 24 | uint32_t(e.version) << 16 |
                          (e.dnssecOk ? dnssecOkBit : 0));
  put16(&out[at + 9], uint16_t(e.options.size()));
  out.insert(out.end(), e.options.begin(), e.options.end());
}

}  // namespace

std::optional<DnsMessage> readDnsMessage(ByteSpan message, uint16_t* questions) {
  Reader r(message);
  if (!r.has(0, headerLen)) return std::nullopt;
  DnsMessage m;
  m.id = *r.u16(0);
  m.flags = *r.u16(2);
  uint16_t qd = *r.u16(4);
  uint16_t counts[3] = {*r.u16(6), *r.u16(8), *r.u16(10)};
  if (questions) *questions = qd;
  size_t at = headerLen;
  for (uint16_t i = 0; i < qd; ++i) {
    Bytes name;
    auto next = readName(r, at, name);
    if (!next || !r.has(*next, 4)) return std::nullopt;
    if (i == 0) {
      m.qname = std::move(name);
      m.qtype = *r.u16(*next);
      m.qclass = *r.u16(*next + 2);
    }
    at = *next + 4;
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s]; ++i) {
      auto rr = readRecord(r, at);
      if (!rr) return std::nullopt;
      if (rr->type != dnsTypeOPT) {
        sections[s]->push_back(std::move(*rr));
        continue;
      }
      // One OPT record, in the additional section, owned by the root.
      if (s != 2 || m.edns || rr->name != Bytes{0}) return std::nullopt;
      DnsEdns e;
      e.payload = rr->klass;
      e.extendedRcode = uint8_t(rr->ttl >> 24);
      e.version = uint8_t(rr->ttl >> 16);
      e.dnssecOk = (rr->ttl & dnssecOkBit) != 0;
      e.options = std::move(rr->data);
      m.edns = std::move(e);
    }
  }
  return m;
}

Bytes writeDnsMessage(const DnsMessage& m, size_t limit) {
  Bytes out(headerLen, 0);
  out.reserve(512);
  NameWriter names(out);
  put16(&out[0], m.id);
  uint16_t flags = m.flags;
  if (!m.qname.empty()) {
    names.write(m.qname, true);
    size_t at = out.size();
    out.resize(at + 4);
    put16(&out[at], m.qtype);
    put16(&out[at + 2], m.qclass);
    put16(&out[4], 1);
  }
  size_t room = optLen(m);
  if (out.size() + room > limit) return {};

  const std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authority, &m.additional};
  uint16_t written[3] = {0, 0, 0};
  bool full = false;
  for (int s = 0; s < 3 && !full; ++s) {
    for (const DnsRecord& rr : *sections[s]) {
      size_t mark = out.size();
      // Past the first record that does not fit, nothing is written: the
      // names it left behind for compression must not be pointed at.
      if (!writeRecord(out, names, rr) || out.size() + room > limit) {
        out.resize(mark);
        if (s < 2) flags |= dnsflag::TC;
        full = true;
        break;
      }
      ++written[s];
    }
  }
  put16(&out[2], flags);
  put16(&out[6], written[0]);
  put16(&out[8], written[1]);
  put16(&out[10], uint16_t(written[2] + (m.edns ? 1 : 0)));
  if (m.edns) writeOpt(out, *m.edns);
  return out;
}

Bytes dnsLowerName(ByteSpan wireName) {
  Bytes out(wireName.begin(), wireName.end());
  // Length bytes are at most 63, never a capital letter's code.
  for (uint8_t& c : out) c = lowerByte(c);
  return out;
}

bool dnsNameWithin(ByteSpan name, ByteSpan zone) {
  if (zone.size() > name.size()) return false;
  // The zone must begin at a label boundary of the name.
  size_t pos = 0;
  while (name.size() - pos > zone.size()) pos += size_t(name[pos]) + 1;
  if (name.size() - pos != zone.size()) return false;
  for (size_t i = 0; i < zone.size(); ++i)
    if (lowerByte(name[pos + i]) != lowerByte(zone[i])) return false;
  return true;
}

std::string dnsNameText(ByteSpan wireName) {
  std::string text;
  size_t pos = 0;
  while (pos < wireName.size() && wireName[pos] != 0) {
    size_t len = wireName[pos];
    if (!text.empty()) text.push_back('.');
    text.append(wireName.begin() + ptrdiff_t(pos + 1),
                wireName.begin() + ptrdiff_t(std::min(pos + 1 + len, wireName.size())));
    pos += len + 1;
  }
  return text.empty() ? "." : text;
}

Bytes dnsWireName(std::string_view dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = std::min(dotted.find('.', start), dotted.size());
    size_t len = std::min(dot - start, maxLabelLen);
    out.push_back(uint8_t(len));
    out.insert(out.end(), dotted.begin() + ptrdiff_t(start), dotted.begin() + ptrdiff_t(start + len));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

}  // namespace nb
