// The benchmark page's guest: the network card of a VM that runs in the
// page, one WebSocket message per Ethernet frame, as the gateway's users
// have it. It configures itself by DHCP, finds the router's MAC by ARP,
// answers ARP and ping for its own address, and has what the workloads
// need on top: ICMP echo, a UDP client, and a TCP receiver that
// acknowledges as a real stack would (every second segment, a delayed ACK
// for the odd one, a duplicate ACK at once for a segment out of order or
// old).
//
// The hot paths (a workload's frame handler) do only what the guest's
// stack must: read the headers that decide, count, and acknowledge.
// Checksums of received frames are not verified: a VM's emulator hands
// that to the guest's kernel, beyond the path measured here.
import * as F from "../../tests/e2e/browser/guest_frames.js";

export const guestMAC = [0x02, 0x62, 0x62, 0x00, 0x00, 0x01];
// Longest wait for the gateway's answer during bring-up (ms).
const answerLimitMs = 5000;
// The delayed ACK of a segment left alone (ms), and how often it is looked
// for (ms).
const delayedAckMs = 40;
const delayedAckTickMs = 10;
// The TCP receiver's offer: MSS 1460, window scale 7 (as Linux offers),
// and the window it advertises unscaled or, once scaling is agreed, in
// bytes; the application drains it at once, so it stays open.
const guestMSS = 1460;
const guestWindowShift = 7;
const unscaledWindow = 65535;
const scaledWindow = 4 << 20;

// One WebSocket as the network card. Frames go to `onFrame`; each frame a
// workload does not take should go to `Link.housekeeping`.
export class Link {
  static open(url) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.binaryType = "arraybuffer";
      const timer = setTimeout(() => reject(new Error(`no answer from ${url}`)), answerLimitMs);
      ws.onopen = () => { clearTimeout(timer); resolve(new Link(ws)); };
      ws.onclose = (e) => { clearTimeout(timer); reject(new Error(`${url} closed, code ${e.code}`)); };
    });
  }
  constructor(ws) {
    this.ws = ws;
    this.onFrame = (f) => this.housekeeping(f);
    ws.onmessage = (e) => this.onFrame(new Uint8Array(e.data));
    ws.onclose = null;
  }
  send(frame) { this.ws.send(frame); }
  close() { this.ws.close(); }
  // What a guest answers whatever it is doing: ARP for its address, pings.
  housekeeping(f) {
    if (!this.ip) return;
    const arp = F.parseArp(f);
    if (arp && arp.op === 1 && F.ipText(arp.targetIP) === F.ipText(this.ip)) {
      this.send(F.arpReply(guestMAC, this.ip, f));
      return;
    }
    const icmp = F.ipPayload(f, F.protoICMP);
    if (icmp && icmp.body[0] === 8) this.send(F.echoReplyTo(f));
  }
  // Sends `frame` and resolves with what `match` makes of the first frame
  // it accepts.
  exchange(frame, match, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.onFrame = (f) => this.housekeeping(f); reject(new Error(`no ${what}`)); },
                               answerLimitMs);
      this.onFrame = (f) => {
        const r = match(f);
        if (r == null) return this.housekeeping(f);
        clearTimeout(timer);
        this.onFrame = (g) => this.housekeeping(g);
        resolve(r);
      };
      this.send(frame);
    });
  }
}

// DHCP (discover, offer, request, ack), then ARP for the router. Leaves
// link.ip and link.routerMAC set.
export async function bringUp(link) {
  const xid = (0x6262 << 16 | Math.floor(Math.random() * 0xffff)) >>> 0;
  const reply = (type) => (f) => { const r = F.parseDhcpReply(f, xid); return r && r.type === type ? r : null; };
  const offer = await link.exchange(F.dhcpMessage(F.dhcpDiscover, xid, guestMAC), reply(F.dhcpOffer), "DHCP offer");
  const ack = await link.exchange(F.dhcpMessage(F.dhcpRequest, xid, guestMAC, offer), reply(F.dhcpAck), "DHCP ack");
  link.ip = ack.yiaddr;
  const router = ack.router.split(".").map(Number);
  link.routerMAC = await link.exchange(F.arpRequest(guestMAC, link.ip, router), (f) => {
    const a = F.parseArp(f);
    return a && a.op === 2 && F.ipText(a.senderIP) === ack.router ? a.senderMAC : null;
  }, "ARP reply from the router");
}

// An ICMP echo request frame whose sequence number can be set in place.
export class EchoRequests {
  constructor(link, id, dataLen) {
    this.id = id;
    const data = new Uint8Array(dataLen).map((_, i) => i);
    this.frame = F.echoRequest(guestMAC, link.routerMAC || F.broadcastMAC, id, 0, data);
    this.icmpAt = F.ethernetLen + F.ipv4Len;
  }
  withSeq(seq) {
    const f = this.frame, at = this.icmpAt;
    F.put16(f, at + 2, 0);
    F.put16(f, at + 6, seq);
    F.put16(f, at + 2, F.checksum(f, at, f.length));
    return f;
  }
  // True for the answer to `seq`: an echo reply, or, from a server that
  // sends every message back, the request itself.
  answers(f, seq, reflected) {
    const at = this.icmpAt;
    return f.length > at + 8 && isIPv4(f) && f[23] === F.protoICMP && f[at] === (reflected ? 8 : 0) &&
           F.be16(f, at + 4) === this.id && F.be16(f, at + 6) === seq;
  }
}

// UDP datagrams from guest port `sport` to dst:dport, the first four
// bytes of the payload settable in place.
export class Datagrams {
  constructor(link, dst, sport, dport, payloadLen) {
    this.sport = sport;
    this.dport = dport;
    this.frame = F.ethernet(link.routerMAC || F.broadcastMAC, guestMAC, F.etherIPv4,
                            F.ipv4(link.ip || F.leaseIP, dst, F.protoUDP, F.udp(sport, dport, new Uint8Array(payloadLen))));
  }
  withTag(tag) {
    F.put32(this.frame, 42, tag);
    return this.frame;
  }
  // True for a datagram from the peer to our port.
  isAnswer(f) {
    return f.length >= 42 && isIPv4(f) && f[23] === F.protoUDP && F.be16(f, 34) === this.dport && F.be16(f, 36) === this.sport;
  }
}
// A small control datagram.
export function datagram(link, dst, sport, dport, bytes) {
  return F.ethernet(link.routerMAC, guestMAC, F.etherIPv4, F.ipv4(link.ip, dst, F.protoUDP, F.udp(sport, dport, bytes)));
}

// The receiving end of one TCP connection the guest opens. Counts what
// arrives in order; `onData(frameLen, payloadLen)` hears of each segment.
export class TcpReceiver {
  constructor(link, dst, sport, dport) {
    Object.assign(this, { link, dst, sport, dport });
    this.iss = 0x62620000;
    this.sndNxt = this.iss + 1;
    this.rcvNxt = 0;
    this.ownShift = 0;
    this.unacked = 0;
    this.lastAckAt = 0;
    // Segments that came again, whole or in part (retransmissions), and
    // past a gap.
    this.old = 0;
    this.ahead = 0;
    this.onData = () => {};
  }

  // The handshake: our SYN offers MSS and window scaling, as a real stack
  // does; the SYN-ACK says whether scaling holds.
  async open() {
    const { SYN, ACK } = F.tcpFlag;
    const options = [2, 4, guestMSS >> 8, guestMSS & 0xff, 1, 3, 3, guestWindowShift];
    const synAck = await this.link.exchange(this.segment(SYN, unscaledWindow, this.iss, 0, options), (f) => {
      const s = this.read(f);
      return s && (s.flags & (SYN | ACK)) === (SYN | ACK) ? { seq: s.seq, scaled: hasWindowScale(f) } : null;
    }, "SYN-ACK");
    this.rcvNxt = (synAck.seq + 1) >>> 0;
    this.ownShift = synAck.scaled ? guestWindowShift : 0;
    this.window = synAck.scaled ? scaledWindow >> guestWindowShift : unscaledWindow;
    this.ack = this.segment(ACK, this.window, this.sndNxt, this.rcvNxt);
    this.ackSum = F.tcpPseudoSum(this.link.ip, this.dst, F.tcpLen);
    this.link.onFrame = (f) => this.take(f);
    this.sendAck();
    this.tick = setInterval(() => {
      if (this.unacked > 0 && performance.now() - this.lastAckAt >= delayedAckMs) this.sendAck();
    }, delayedAckTickMs);
  }

  segment(flags, window, seq, ack, options = []) {
    const t = F.tcp(this.link.ip, this.dst, { sport: this.sport, dport: this.dport, seq, ack, flags, window, options });
    return F.ethernet(this.link.routerMAC, guestMAC, F.etherIPv4, F.ipv4(this.link.ip, this.dst, F.protoTCP, t));
  }
  // The header fields of a segment of this connection, or null.
  read(f) {
    if (f.length < 54 || !isIPv4(f) || f[23] !== F.protoTCP || F.be16(f, 34) !== this.dport || F.be16(f, 36) !== this.sport) return null;
    const tcpAt = F.ethernetLen + (f[14] & 0x0f) * 4;
    const dataAt = tcpAt + (f[tcpAt + 12] >> 4) * 4;
    return { seq: F.be32(f, tcpAt + 4), flags: f[tcpAt + 13], len: F.ethernetLen + F.be16(f, 16) - dataAt };
  }

  take(f) {
    const s = this.read(f);
    if (!s) return this.link.housekeeping(f);
    const fin = s.flags & F.tcpFlag.FIN;
    // Where the segment starts against rcvNxt. Past a gap it is not held
    // (on an in-order link none comes but after a retransmission cut
    // differently); a retransmission is taken from where it turns new.
    const offset = (s.seq - this.rcvNxt) | 0;
    if (offset > 0) {
      this.ahead++;
      this.sendAck();  // a duplicate ACK at once
      return;
    }
    const fresh = s.len + offset;
    if (offset < 0 && (s.len > 0 || fin)) {
      this.old++;
      if (fresh <= 0 && !(fin && fresh === 0)) {
        this.sendAck();  // wholly old: a duplicate ACK at once
        return;
      }
    }
    if (fresh > 0) {
      this.rcvNxt = (this.rcvNxt + fresh) >>> 0;
      this.onData(f.length, fresh);
      if (++this.unacked >= 2) this.sendAck();
    }
    if (fin) {
      this.rcvNxt = (this.rcvNxt + 1) >>> 0;
      this.sendAck();
    }
  }

  sendAck() {
    const f = this.ack, at = F.ethernetLen + F.ipv4Len;
    F.put32(f, at + 8, this.rcvNxt);
    F.put16(f, at + 16, 0);
    F.put16(f, at + 16, F.checksum(f, at, at + F.tcpLen, this.ackSum));
    this.link.send(f);
    this.unacked = 0;
    this.lastAckAt = performance.now();
  }

  // Ends the connection at once, as a page that goes away does.
  reset() {
    clearInterval(this.tick);
    this.link.onFrame = (f) => this.link.housekeeping(f);
    this.link.send(this.segment(F.tcpFlag.RST | F.tcpFlag.ACK, 0, this.sndNxt, this.rcvNxt));
  }
}

function isIPv4(f) { return f[12] === 0x08 && f[13] === 0x00; }

// True when a SYN-ACK frame carries the window scale option.
function hasWindowScale(f) {
  const tcpAt = F.ethernetLen + (f[14] & 0x0f) * 4;
  const end = tcpAt + (f[tcpAt + 12] >> 4) * 4;
  for (let i = tcpAt + F.tcpLen; i < end;) {
    const kind = f[i];
    if (kind === 0) break;
    if (kind === 1) { i++; continue; }
    if (kind === 3) return true;
    i += Math.max(2, f[i + 1]);
  }
  return false;
}
