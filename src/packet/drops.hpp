// Reasons for which a guest frame is dropped without an answer. Every
// silent drop on the intake path counts one of these, so a test (or an
// operator) can tell which check refused a frame.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace nb {

enum class Drop : uint8_t {
  EthernetTooShort,
  UnknownEtherType,
  IPv4TooShort,
  IPv4BadVersion,
  IPv4BadHeaderLength,
  IPv4BadTotalLength,
  IPv4Truncated,
  IPv4UnknownProtocol,
  FragmentInvalid,
  FragmentTableFull,
  FragmentConflict,
  FragmentTimeout,
  UdpTooShort,
  UdpBadLength,
  ArpTooShort,
  ArpNotRequest,
  ArpForLease,
  IcmpTooShort,
  IcmpNotEchoRequest,
  IcmpNotForGateway,
  DhcpTooShort,
  DhcpBadCookie,
  DnsUnparsable,
  DnsTooManyLookups,
  UdpDialFailed,
  UdpFlowLimit,
  UdpHostQueueFull,
  TcpTooShort,
  TcpBadHeaderLength,
  TcpNoFlow,
  TcpOutOfWindow,
  TcpBufferFull,
  TcpFlowLimit,
  LinkQueueFull,
  UdpReplyTooLarge,
  Count
};

std::string_view dropName(Drop d);

class DropCounters {
 public:
  void count(Drop d) { counts_[size_t(d)]++; }
  uint64_t operator[](Drop d) const { return counts_[size_t(d)]; }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto c : counts_) t += c;
    return t;
  }

 private:
  std::array<uint64_t, size_t(Drop::Count)> counts_{};
};

}  // namespace nb
