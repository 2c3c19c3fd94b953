// The script language of the intake fuzzer (intake_fuzz.cpp), and a writer
// of scripts for its seed corpus. Each step is an operation byte followed
// by the operation's arguments, read in the order the writer puts them.
#pragma once

#include <cstdint>

#include "packet/bytes.hpp"

namespace nb::fuzz {

enum IntakeOp : uint8_t {
  RawFrame,         // u16 length, bytes
  GuestSegment,     // flow, flags, mode, delta, [seq u32], [ack u32], [window], [data], [isn],
                    // [options: u16 MSS, u8 window scale (above 14: none)]
  UdpDatagram,      // flow, kind (0 DHCP, 1 DNS, else relayed), data
  Fragment,         // flow, id, u16 flags and offset, protocol index, data
  Advance,          // u8: below 200 in steps of 10 ms, from 200 in steps of 5 s
  HostStreamEvent,  // connection, action, [data | u16 bytes]
  HostSocketEvent,  // socket, action, [u16 source port], size class, u16 length, fill
  Resolve,          // outcome of the oldest waiting lookup
  LinkEvent,        // action
  IntakeOpCount
};

// GuestSegment mode bits.
namespace seg {
inline constexpr uint8_t seqGuestNext = 0, seqBridgeAck = 1, seqNear = 2, seqGiven = 3;
inline constexpr uint8_t ackBridgeNext = 0 << 2, ackBelow = 1 << 2, ackNear = 2 << 2,
                         ackGiven = 3 << 2;
inline constexpr uint8_t window = 0x10, data = 0x20, isn = 0x40, options = 0x80;
}  // namespace seg

enum HostStreamAction : uint8_t {
  Accept, Refuse, Deliver, EndStream, ResetRead, ReleaseWrite, FailWrite, HoldWrites, AutoAccept
};
enum LinkAction : uint8_t {
  Congest, Drain, ToggleFull, Detach, Attach, ToggleResolverRefusal,
  // The frames of one read from the browser are handled as a batch.
  BatchBegin, BatchEnd,
  // Flows opened from now on agree options with the guest, or not.
  ToggleTcpOptions,
  // The guest's memory budget becomes small (a few buffer chunks), or
  // unbounded again.
  ToggleMemoryBudget,
  // The guest's rates become small (the least -guest-rate takes each way,
  // a few new flows a second), or none again.
  ToggleRate,
  LinkActionCount
};

class ScriptWriter {
 public:
  Bytes script;

  ScriptWriter& u8(uint8_t v) {
    script.push_back(v);
    return *this;
  }
  ScriptWriter& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  ScriptWriter& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
  ScriptWriter& raw(ByteSpan b) {
    script.insert(script.end(), b.begin(), b.end());
    return *this;
  }
  // A data argument: `len` bytes, the given ones first, then `fill`.
  ScriptWriter& data(ByteSpan head, size_t len = 0, uint8_t fill = 0) {
    if (len < head.size()) len = head.size();
    return u16(uint16_t(len)).u8(fill).u16(uint16_t(head.size())).raw(head);
  }

  ScriptWriter& frame(ByteSpan f) { return u8(RawFrame).u16(uint16_t(f.size())).raw(f); }
  ScriptWriter& advance(uint8_t v) { return u8(Advance).u8(v); }
  ScriptWriter& stream(uint8_t which, HostStreamAction a) { return u8(HostStreamEvent).u8(which).u8(a); }
  ScriptWriter& link(LinkAction a) { return u8(LinkEvent).u8(a); }
  ScriptWriter& resolve(uint8_t outcome) { return u8(Resolve).u8(outcome); }
};

}  // namespace nb::fuzz
