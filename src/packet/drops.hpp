// Reasons for which a guest frame is dropped without an answer. Every
// silent drop on the intake path counts one of these, so a test (or an
// operator) can tell which check refused a frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
  // A RELEASE or DECLINE, which no server answers.
  DhcpRelease,
  DhcpDecline,
  DnsUnparsable,
  // The guest's share of waiting lookups is full.
  DnsTooManyLookups,
  // The resolver's queue, which every guest shares, is full.
  DnsResolverBusy,
  // -dns-all: a response (QR set) sent to the gateway's DNS, which answers
  // only queries.
  DnsNotAQuery,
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
  UdpSendFailed,
  TcpNoSocket,
  // A -deny rule (or the default deny list) refuses the destination.
  TcpRefusedByRule,
  UdpRefusedByRule,
  TcpGuestShare,
  UdpEvicted,
  // A new flow to a port of the gateway's own address that no service of
  // the gateway answers: never relayed to the host's network.
  TcpToGateway,
  UdpToGateway,
  // A forwarded port's datagram while no guest frame has shown the guest's
  // MAC; the guest is asked for it.
  GuestMacUnknown,
  // -ping: the rules refuse the destination; the host forbids echo
  // sockets (net.ipv4.ping_group_range), has no descriptor for one, or
  // will not send a request; the guest's echo sockets are at their bound.
  IcmpRefusedByRule,
  IcmpEchoHostRefused,
  IcmpEchoNoSocket,
  IcmpEchoSendFailed,
  IcmpEchoLimit,
  IcmpEchoEvicted,
  // A guest at its own memory budget, or all guests at the gateway's
  // (guest_memory.hpp): bytes not taken (so not acknowledged), or a host
  // not read for now.
  GuestMemoryFull,
  GatewayMemoryFull,
  // An allocation failed: the frame, the flow or the bytes are refused.
  OutOfMemory,
  // Data after a gap that would need more held ranges than a flow keeps.
  TcpHeldRangesFull,
  // A flow reset because its guest acknowledged nothing for too long.
  TcpGuestStalled,
  // A forwarded connection beyond the share kept for forwarded ports.
  TcpForwardedShare,
  // A datagram from a forwarded port's client that its flow cannot hold.
  UdpForwardedQueueFull,
  // Beyond the guest's rate of bytes (-guest-rate), towards it or from it:
  // a TCP flow's host not read, or its window kept small, for now (once a
  // wait); a UDP datagram, an echo request or reply dropped.
  TcpRateToGuest,
  TcpRateFromGuest,
  UdpRateToGuest,
  UdpRateFromGuest,
  IcmpEchoRate,
  // A new flow beyond the guest's rate of flows (-guest-flow-rate): a SYN
  // answered with RST-ACK or a forwarded client reset, a datagram dropped.
  TcpFlowRate,
  UdpFlowRate,
  IcmpEchoFlowRate,
  // -connect-first: a guest's repeated SYN while its dial is under way,
  // which the dial's outcome answers.
  TcpSynWhileDialling,
  // -tcp-idle: a guest's longest-idle flow, ended to make room for a new
  // one at its share of sockets.
  TcpEvicted,
  Count
};

std::string_view dropName(Drop d);

// Reasons that mean a bound was reached (a table, a buffer, the host's
// descriptors) rather than that a frame was malformed. A flood shows up as
// one of these, so each is also reported in the log.
constexpr bool isLimit(Drop d) {
  switch (d) {
    case Drop::FragmentTableFull:
    case Drop::DnsTooManyLookups:
    case Drop::DnsResolverBusy:
    case Drop::UdpFlowLimit:
    case Drop::TcpBufferFull:
    case Drop::TcpFlowLimit:
    case Drop::LinkQueueFull:
    case Drop::TcpNoSocket:
    case Drop::TcpGuestShare:
    case Drop::UdpEvicted:
    case Drop::IcmpEchoNoSocket:
    case Drop::IcmpEchoLimit:
    case Drop::IcmpEchoEvicted:
    case Drop::GuestMemoryFull:
    case Drop::GatewayMemoryFull:
    case Drop::OutOfMemory:
    case Drop::TcpHeldRangesFull:
    case Drop::TcpGuestStalled:
    case Drop::TcpForwardedShare:
    case Drop::UdpForwardedQueueFull:
    case Drop::TcpRateToGuest:
    case Drop::TcpRateFromGuest:
    case Drop::UdpRateToGuest:
    case Drop::UdpRateFromGuest:
    case Drop::IcmpEchoRate:
    case Drop::TcpFlowRate:
    case Drop::UdpFlowRate:
    case Drop::IcmpEchoFlowRate:
    case Drop::TcpEvicted:
      return true;
    default:
      return false;
  }
}

class DropCounters {
 public:
  void count(Drop d) {
    counts_[size_t(d)]++;
    if (isLimit(d) && onLimit_) onLimit_(d);
  }
  // `report` runs on every count of a limit reason.
  void onLimit(std::function<void(Drop)> report) { onLimit_ = std::move(report); }
  uint64_t operator[](Drop d) const { return counts_[size_t(d)]; }
  DropCounters& operator+=(const DropCounters& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    return *this;
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto c : counts_) t += c;
    return t;
  }

 private:
  std::array<uint64_t, size_t(Drop::Count)> counts_{};
  std::function<void(Drop)> onLimit_;
};

}  // namespace nb
