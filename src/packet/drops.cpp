#include "packet/drops.hpp"

namespace nb {

std::string_view dropName(Drop d) {
  switch (d) {
    case Drop::EthernetTooShort: return "ethernet-too-short";
    case Drop::UnknownEtherType: return "unknown-ethertype";
    case Drop::IPv4TooShort: return "ipv4-too-short";
    case Drop::IPv4BadVersion: return "ipv4-bad-version";
    case Drop::IPv4BadHeaderLength: return "ipv4-bad-header-length";
    case Drop::IPv4BadTotalLength: return "ipv4-bad-total-length";
    case Drop::IPv4Truncated: return "ipv4-truncated";
    case Drop::IPv4UnknownProtocol: return "ipv4-unknown-protocol";
    case Drop::FragmentInvalid: return "fragment-invalid";
    case Drop::FragmentTableFull: return "fragment-table-full";
    case Drop::FragmentConflict: return "fragment-conflict";
    case Drop::FragmentTimeout: return "fragment-timeout";
    case Drop::UdpTooShort: return "udp-too-short";
    case Drop::UdpBadLength: return "udp-bad-length";
    case Drop::ArpTooShort: return "arp-too-short";
    case Drop::ArpNotRequest: return "arp-not-request";
    case Drop::ArpForLease: return "arp-for-lease";
    case Drop::IcmpTooShort: return "icmp-too-short";
    case Drop::IcmpNotEchoRequest: return "icmp-not-echo-request";
    case Drop::IcmpNotForGateway: return "icmp-not-for-gateway";
    case Drop::DhcpTooShort: return "dhcp-too-short";
    case Drop::DhcpBadCookie: return "dhcp-bad-cookie";
    case Drop::DhcpRelease: return "dhcp-release";
    case Drop::DhcpDecline: return "dhcp-decline";
    case Drop::DnsUnparsable: return "dns-unparsable";
    case Drop::DnsTooManyLookups: return "dns-too-many-lookups";
    case Drop::DnsResolverBusy: return "dns-resolver-busy";
    case Drop::DnsNotAQuery: return "dns-not-a-query";
    case Drop::UdpDialFailed: return "udp-dial-failed";
    case Drop::UdpFlowLimit: return "udp-flow-limit";
    case Drop::UdpHostQueueFull: return "udp-host-queue-full";
    case Drop::TcpTooShort: return "tcp-too-short";
    case Drop::TcpBadHeaderLength: return "tcp-bad-header-length";
    case Drop::TcpNoFlow: return "tcp-no-flow";
    case Drop::TcpOutOfWindow: return "tcp-out-of-window";
    case Drop::TcpBufferFull: return "tcp-buffer-full";
    case Drop::TcpFlowLimit: return "tcp-flow-limit";
    case Drop::LinkQueueFull: return "link-queue-full";
    case Drop::UdpReplyTooLarge: return "udp-reply-too-large";
    case Drop::UdpSendFailed: return "udp-send-failed";
    case Drop::TcpNoSocket: return "tcp-no-socket";
    case Drop::TcpRefusedByRule: return "tcp-refused-by-rule";
    case Drop::UdpRefusedByRule: return "udp-refused-by-rule";
    case Drop::TcpGuestShare: return "tcp-guest-share";
    case Drop::UdpEvicted: return "udp-evicted";
    case Drop::TcpToGateway: return "tcp-to-gateway";
    case Drop::UdpToGateway: return "udp-to-gateway";
    case Drop::GuestMacUnknown: return "guest-mac-unknown";
    case Drop::IcmpRefusedByRule: return "icmp-refused-by-rule";
    case Drop::IcmpEchoHostRefused: return "icmp-echo-host-refused";
    case Drop::IcmpEchoNoSocket: return "icmp-echo-no-socket";
    case Drop::IcmpEchoSendFailed: return "icmp-echo-send-failed";
    case Drop::IcmpEchoLimit: return "icmp-echo-limit";
    case Drop::IcmpEchoEvicted: return "icmp-echo-evicted";
    case Drop::GuestMemoryFull: return "guest-memory-full";
    case Drop::GatewayMemoryFull: return "gateway-memory-full";
    case Drop::OutOfMemory: return "out-of-memory";
    case Drop::TcpHeldRangesFull: return "tcp-held-ranges-full";
    case Drop::TcpGuestStalled: return "tcp-guest-stalled";
    case Drop::TcpForwardedShare: return "tcp-forwarded-share";
    case Drop::UdpForwardedQueueFull: return "udp-forwarded-queue-full";
    case Drop::TcpRateToGuest: return "tcp-rate-to-guest";
    case Drop::TcpRateFromGuest: return "tcp-rate-from-guest";
    case Drop::UdpRateToGuest: return "udp-rate-to-guest";
    case Drop::UdpRateFromGuest: return "udp-rate-from-guest";
    case Drop::IcmpEchoRate: return "icmp-echo-rate";
    case Drop::TcpFlowRate: return "tcp-flow-rate";
    case Drop::UdpFlowRate: return "udp-flow-rate";
    case Drop::IcmpEchoFlowRate: return "icmp-echo-flow-rate";
    case Drop::TcpSynWhileDialling: return "tcp-syn-while-dialling";
    case Drop::TcpEvicted: return "tcp-evicted";
    case Drop::Count: break;
  }
  return "unknown";
}

}  // namespace nb
