#include "host/destination_netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace nb {

namespace {

// A field of the host's byte order, or nothing beyond the end.
template <class T>
std::optional<T> native(const Reader& r, size_t offset) {
  auto bytes = r.slice(offset, sizeof(T));
  if (!bytes) return std::nullopt;
  T v;
  std::memcpy(&v, bytes->data(), sizeof v);
  return v;
}

constexpr size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// The addresses of one RTM_NEWADDR payload (ifaddrmsg, then attributes):
// the local address (IFA_LOCAL; IFA_ADDRESS, when alone, is the same, and
// beside it the far end of a point-to-point link, not ours) and the
// network's broadcast address.
void readAddressMessage(ByteSpan payload, std::vector<IPv4>& into) {
  Reader r(payload);
  if (!r.has(0, sizeof(ifaddrmsg)) || *r.u8(offsetof(ifaddrmsg, ifa_family)) != AF_INET) return;
  std::optional<IPv4> local, address, broadcast;
  for (size_t at = NLMSG_ALIGN(sizeof(ifaddrmsg)); r.has(at, sizeof(rtattr));) {
    auto len = native<uint16_t>(r, at + offsetof(rtattr, rta_len));
    auto type = native<uint16_t>(r, at + offsetof(rtattr, rta_type));
    if (*len < sizeof(rtattr) || !r.has(at, *len)) return;
    if (*len == sizeof(rtattr) + 4) {
      IPv4 ip = *r.array<4>(at + sizeof(rtattr));
      if (*type == IFA_LOCAL) local = ip;
      if (*type == IFA_ADDRESS) address = ip;
      if (*type == IFA_BROADCAST) broadcast = ip;
    }
    at += align4(*len);
  }
  if (local || address) into.push_back(local ? *local : *address);
  if (broadcast) into.push_back(*broadcast);
}

}  // namespace

Bytes addressDumpRequest(uint32_t seq) {
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.ifa_family = AF_INET;
  Bytes out(sizeof request);
  std::memcpy(out.data(), &request, sizeof request);
  return out;
}

AddressDumpProgress readAddressDump(ByteSpan datagram, uint32_t seq, std::vector<IPv4>& into) {
  AddressDumpProgress progress;
  Reader r(datagram);
  for (size_t at = 0; r.has(at, sizeof(nlmsghdr));) {
    auto len = native<uint32_t>(r, at + offsetof(nlmsghdr, nlmsg_len));
    auto type = native<uint16_t>(r, at + offsetof(nlmsghdr, nlmsg_type));
    auto number = native<uint32_t>(r, at + offsetof(nlmsghdr, nlmsg_seq));
    if (*len < sizeof(nlmsghdr) || !r.has(at, *len)) break;
    ByteSpan payload = *r.slice(at + NLMSG_HDRLEN, *len - NLMSG_HDRLEN);
    at += NLMSG_ALIGN(*len);
    if (*number != seq) continue;
    if (*type == NLMSG_DONE) {
      progress.done = true;
    } else if (*type == NLMSG_ERROR) {
      // An error message with errno 0 is an acknowledgement.
      auto error = native<int32_t>(Reader(payload), 0);
      if (error && *error != 0) progress.error = -*error;
    } else if (*type == RTM_NEWADDR) {
      readAddressMessage(payload, into);
    }
  }
  return progress;
}

}  // namespace nb
