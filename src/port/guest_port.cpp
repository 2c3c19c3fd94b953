#include "port/guest_port.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "capture/packet_capture.hpp"
#include "packet/arp_message.hpp"
#include "packet/builders.hpp"
#include "packet/fragment.hpp"

namespace nb {

GuestPort::GuestPort(boost::asio::io_context& io, Clock& clock, HostNetwork& net,
                     Resolver& resolver, Log& log)
    : io(io), clock(clock), net(net), resolver(resolver), log(log) {
  linkLostAt_ = clock.now();
  drops.onLimit([this](Drop why) { reportLimit(why); });
}

void GuestPort::reportLimit(Drop why) {
  uint64_t heldBack = 0;
  if (!limitLog_.allow(why, &heldBack)) return;
  std::string name(dropName(why));
  log.printf("limit reached: %s%s", name.c_str(), heldBackNote(heldBack).c_str());
}

// --- Browser link -----------------------------------------------------------

void GuestPort::attachLink(GuestLink* link) {
  if (link_ && !link) linkLostAt_ = clock.now();
  link_ = link;
  linkDrained();
}

void GuestPort::sendEthernet(ByteSpan frame) {
  sendFrame(frame.size(), [&](MutableByteSpan room) {
    std::memcpy(room.data(), frame.data(), frame.size());
    return frame.size();
  });
}

void GuestPort::whenLinkReady(std::function<void()> resume) {
  if (!linkCongested()) {
    resume();
    return;
  }
  linkWaiters_.push_back(std::move(resume));
}

void GuestPort::linkDrained() {
  // Resumed producers may fill the queue again; those that find it
  // congested wait anew.
  auto waiters = std::move(linkWaiters_);
  linkWaiters_.clear();
  for (auto& resume : waiters) resume();
}

// --- Capture and intake -----------------------------------------------------

void GuestPort::capture(ByteSpan frame) { capture_->record(frame); }

void GuestPort::captureRefused(ByteSpan arrived, size_t announcedLen) {
  if (capture_) capture_->record(arrived, announcedLen);
}

void GuestPort::noteFromGuest(ByteSpan frame) {
  ++traffic.framesFromGuest;
  traffic.bytesFromGuest += frame.size();
  if (capture_) capture(frame);
}

void GuestPort::noteGuestCard(ByteSpan frame) {
  std::copy_n(frame.begin() + 6, 6, guestMAC_.begin());
  guestMACKnown_ = true;
}

void GuestPort::endBatch() {
  if (--batchDepth_ > 0) return;
  finishBatch();
}

// --- IPv4 to the guest ------------------------------------------------------

void GuestPort::sendIP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                       ByteSpan payload, size_t maxFrameLen) {
  // The identification is used up even when no browser takes the frame, so
  // that replies are numbered by the order they were made in.
  uint16_t id = takeIPID();
  size_t packetLen = ipv4HeaderLen + payload.size();
  if (ethernetHeaderLen + packetLen <= maxFrameLen) {
    sendFrame(frameLen(packetLen), [&](MutableByteSpan room) {
      uint8_t* f = room.data();
      writeEthernetHeader(f, dstMAC, gatewayMAC, etherTypeIPv4);
      writeIPv4Header(f + ethernetHeaderLen, src, dst, proto, uint16_t(packetLen), id);
      if (!payload.empty()) {
        std::memcpy(f + ethernetHeaderLen + ipv4HeaderLen, payload.data(), payload.size());
      }
      return padFrame(f, ethernetHeaderLen + packetLen);
    });
    return;
  }
  sendFragments(dstMAC, src, dst, proto, id, {}, payload, maxFrameLen);
}

void GuestPort::sendIcmp(const MAC& mac, const IPv4& from, const IPv4& to, ByteSpan message) {
  sendIP(mac, from, to, protoICMP, message);
}

// Datagrams to the guest: whole in one frame when they fit, else in IPv4
// fragments, every frame through sendFrame().
void GuestPort::sendUDP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint16_t srcPort,
                        uint16_t dstPort, ByteSpan data, size_t maxFrameLen) {
  if (data.size() > maxUdpDataLen) return drops.count(Drop::UdpReplyTooLarge);
  if (ethernetHeaderLen + ipv4HeaderLen + udpHeaderLen + data.size() <= maxFrameLen) {
    sendFrame(udpFrameLen(data.size()), [&](MutableByteSpan room) {
      return writeUdpFrame(room, dstMAC, src, dst, srcPort, dstPort, data);
    });
    return;
  }
  if (!link_) return;
  uint8_t header[udpHeaderLen];
  writeUdpHeader(header, src, dst, srcPort, dstPort, data);
  sendFragments(dstMAC, src, dst, protoUDP, takeIPID(), ByteSpan(header), data, maxFrameLen);
}

void GuestPort::sendFragments(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                              uint16_t id, ByteSpan head, ByteSpan body, size_t maxFrameLen) {
  size_t payloadLen = head.size() + body.size();
  size_t unit = fragmentPayloadLenFor(maxFrameLen);
  for (size_t i = 0, n = fragmentCount(payloadLen, unit); i < n; ++i) {
    bool queued = sendFrame(fragmentFrameLen(payloadLen, i, unit), [&](MutableByteSpan room) {
      return writeFragmentFrame(room, dstMAC, src, dst, proto, id, head, body, i, unit);
    });
    // The guest cannot reassemble a datagram with a fragment missing, so
    // the rest would only take room from other traffic.
    if (!queued) return;
  }
}

// --- The guest's card -------------------------------------------------------

// The one ARP request the gateway makes: who has the leased address, from
// the gateway's own. The guest's reply is taken only while we ask.
void GuestPort::findGuestMAC(std::function<void()> found) {
  if (!macProbe_.ask(std::move(found))) return;
  sendFrame(frameLen(arpMessageLen), [&](MutableByteSpan room) {
    return writeArpFrame(room, broadcastMAC, arpOpRequest, gatewayMAC, gatewayIP, MAC{}, leaseIP);
  });
}

}  // namespace nb
