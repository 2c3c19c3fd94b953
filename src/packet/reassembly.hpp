// Reassembly of IPv4 datagrams that the guest sends in fragments.
//
// Fragments are collected per (source, destination, protocol,
// identification) until the datagram is whole; it then goes on to the
// delivery function as if it had arrived in one frame. The guest is not trusted:
// the table holds at most maxDatagrams datagrams for at most
// reassemblyTimeout each, and a datagram whose fragments are malformed or
// contradict each other (overlapping bytes that differ, two different
// ends) is dropped whole rather than guessed at, so what reaches the host
// is exactly what the guest sent.
#pragma once

#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "packet/ipv4.hpp"

namespace nb {

class Reassembler {
 public:
  static constexpr size_t maxDatagrams = 64;
  static constexpr Duration reassemblyTimeout = 30s;
  // The largest payload behind a 20-byte header in a 65535-byte datagram.
  static constexpr size_t maxPayloadLen = 65535 - 20;

  using Deliver = std::function<void(const Ipv4Packet& whole)>;
  // Drops are counted in `drops`; whole datagrams go to `deliver`.
  Reassembler(Clock& clock, DropCounters& drops, Deliver deliver);
  ~Reassembler();
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Takes one fragment; the datagram it completes is delivered.
  void add(const Ipv4Packet& fragment);
  size_t inProgress() const { return table_.size(); }

 private:
  struct Datagram {
    IPv4 srcIP{};
    IPv4 dstIP{};
    uint8_t proto = 0;
    uint16_t id = 0;
    uint8_t ttl = 0;  // of the first fragment
    MAC srcMAC{};
    MAC dstMAC{};
    TimePoint deadline;
    Bytes data;  // grows to the furthest fragment end seen
    // Fragment offsets and the lengths of all fragments but the last are
    // multiples of 8, so coverage is kept per 8-byte block.
    std::bitset<(maxPayloadLen + 7) / 8> have;
    size_t covered = 0;  // bytes received, each counted once
    size_t furthest = 0;
    size_t largestFrame = 0;  // of the fragments merged
    std::optional<size_t> total;  // known once the last fragment arrived
  };
  enum class Outcome { Pending, Complete, Invalid, Conflict };

  Datagram* find(const Ipv4Packet& fragment);
  Datagram* create(const Ipv4Packet& fragment);
  void remove(Datagram* d);
  Outcome merge(Datagram& d, const Ipv4Packet& fragment);
  void deliver(Datagram* d);
  void expire();
  void armExpiry();

  Clock& clock_;
  DropCounters& drops_;
  Deliver deliver_;
  // In order of creation, and so of deadline.
  std::vector<std::unique_ptr<Datagram>> table_;
  std::unique_ptr<Timer> expiry_;
};

}  // namespace nb
