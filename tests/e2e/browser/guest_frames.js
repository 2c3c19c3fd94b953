// The frames a page builds and reads when it plays a guest's network card
// behind the gateway: Ethernet, ARP, IPv4, UDP, TCP, DHCP and ICMP echo,
// as pure functions on Uint8Arrays. Used by the browser test's page and by
// the browser benchmark's guest.
export const gatewayIP = [10, 0, 0, 254];
export const leaseIP = [10, 0, 0, 1];
export const broadcastMAC = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
export const etherIPv4 = 0x0800;
export const etherARP = 0x0806;
export const protoICMP = 1;
export const protoTCP = 6;
export const protoUDP = 17;
export const ethernetLen = 14;
export const ipv4Len = 20;
export const udpLen = 8;
export const tcpLen = 20;
export const dhcpDiscover = 1;
export const dhcpOffer = 2;
export const dhcpRequest = 3;
export const dhcpAck = 5;

export function be16(b, i) { return (b[i] << 8) | b[i + 1]; }
export function be32(b, i) { return ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0; }
export function put16(b, i, v) { b[i] = (v >> 8) & 0xff; b[i + 1] = v & 0xff; }
export function put32(b, i, v) { b[i] = v >>> 24; b[i + 1] = (v >>> 16) & 0xff; b[i + 2] = (v >>> 8) & 0xff; b[i + 3] = v & 0xff; }
export function ipText(a) { return a.join("."); }

// The ones' complement sum of b[start, end) folded to 16 bits, starting
// from `sum` (a pseudo-header's sum, say).
export function onesSum(b, start, end, sum = 0) {
  let i = start;
  for (; i + 1 < end; i += 2) sum += (b[i] << 8) | b[i + 1];
  if (i < end) sum += b[i] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}
export function checksum(b, start, end, sum = 0) { return ~onesSum(b, start, end, sum) & 0xffff; }

export function ethernet(dst, src, type, payload) {
  const f = new Uint8Array(ethernetLen + payload.length);
  f.set(dst, 0); f.set(src, 6); put16(f, 12, type); f.set(payload, ethernetLen);
  return f;
}
export function ipv4(src, dst, proto, payload) {
  const p = new Uint8Array(ipv4Len + payload.length);
  p[0] = 0x45; put16(p, 2, p.length); put16(p, 4, 0x1234); p[8] = 64; p[9] = proto;
  p.set(src, 12); p.set(dst, 16); put16(p, 10, checksum(p, 0, ipv4Len)); p.set(payload, ipv4Len);
  return p;
}
export function udp(sport, dport, payload) {
  const u = new Uint8Array(udpLen + payload.length);
  put16(u, 0, sport); put16(u, 2, dport); put16(u, 4, u.length); u.set(payload, udpLen);
  return u;  // checksum 0: none, allowed over IPv4
}
// The sum of the TCP pseudo-header of a segment of `tcpBytes` bytes.
export function tcpPseudoSum(src, dst, tcpBytes) {
  let sum = ((src[0] << 8) | src[1]) + ((src[2] << 8) | src[3]) + ((dst[0] << 8) | dst[1]) +
            ((dst[2] << 8) | dst[3]) + protoTCP + tcpBytes;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}
// A TCP segment without payload; `options` (a multiple of 4 bytes) after
// the header. Its checksum is over the pseudo-header of src and dst.
export function tcp(src, dst, { sport, dport, seq, ack, flags, window, options = [] }) {
  const t = new Uint8Array(tcpLen + options.length);
  put16(t, 0, sport); put16(t, 2, dport); put32(t, 4, seq); put32(t, 8, ack);
  t[12] = (t.length / 4) << 4; t[13] = flags; put16(t, 14, window); t.set(options, tcpLen);
  put16(t, 16, checksum(t, 0, t.length, tcpPseudoSum(src, dst, t.length)));
  return t;
}
export const tcpFlag = { FIN: 0x01, SYN: 0x02, RST: 0x04, PSH: 0x08, ACK: 0x10 };

export function arpRequest(mac, ip, asked) {
  const a = new Uint8Array(28);
  put16(a, 0, 1); put16(a, 2, etherIPv4); a[4] = 6; a[5] = 4; put16(a, 6, 1);
  a.set(mac, 8); a.set(ip, 14); a.set(asked, 24);
  return ethernet(broadcastMAC, mac, etherARP, a);
}
export function arpReply(mac, ip, request) {
  const a = new Uint8Array(28);
  put16(a, 0, 1); put16(a, 2, etherIPv4); a[4] = 6; a[5] = 4; put16(a, 6, 2);
  a.set(mac, 8); a.set(ip, 14); a.set(request.slice(22, 32), 18);
  return ethernet(request.slice(6, 12), mac, etherARP, a);
}
// An ARP frame's operation, sender and target, or null.
export function parseArp(f) {
  if (f.length < 42 || be16(f, 12) !== etherARP) return null;
  return { op: be16(f, 20), senderMAC: [...f.slice(22, 28)], senderIP: [...f.slice(28, 32)],
           targetIP: [...f.slice(38, 42)] };
}

// A DHCP discover or request from `mac`; a request names the offered
// address and the server that offered it.
export function dhcpMessage(type, xid, mac, offer = null) {
  const options = [53, 1, type];
  if (offer) options.push(50, 4, ...offer.yiaddr, 54, 4, ...offer.serverIP);
  options.push(55, 4, 1, 3, 6, 15, 255);
  const b = new Uint8Array(240 + options.length);
  b[0] = 1; b[1] = 1; b[2] = 6; put32(b, 4, xid);
  b.set(mac, 28);
  b.set([99, 130, 83, 99], 236);
  b.set(options, 240);
  return ethernet(broadcastMAC, mac, etherIPv4, ipv4([0, 0, 0, 0], [255, 255, 255, 255], protoUDP, udp(68, 67, b)));
}
export function echoRequest(srcMAC, dstMAC, id, seq, data) {
  const m = new Uint8Array(8 + data.length);
  m[0] = 8; put16(m, 4, id); put16(m, 6, seq); m.set(data, 8); put16(m, 2, checksum(m, 0, m.length));
  return ethernet(dstMAC, srcMAC, etherIPv4, ipv4(leaseIP, gatewayIP, protoICMP, m));
}
// An echo reply to an echo request frame, for a guest that is pinged.
export function echoReplyTo(request) {
  const ip = ipPayload(request, protoICMP);
  const m = ip.body.slice();
  m[0] = 0; put16(m, 2, 0); put16(m, 2, checksum(m, 0, m.length));
  return ethernet(request.slice(6, 12), request.slice(0, 6), etherIPv4, ipv4(ip.dst, ip.src, protoICMP, m));
}

// The IPv4 payload of a frame with protocol `proto`, or null.
export function ipPayload(f, proto) {
  if (f.length < ethernetLen + ipv4Len || be16(f, 12) !== etherIPv4 || f[23] !== proto) return null;
  const ihl = (f[14] & 0x0f) * 4, total = be16(f, 16);
  return { src: [...f.slice(26, 30)], dst: [...f.slice(30, 34)], body: f.slice(ethernetLen + ihl, ethernetLen + total) };
}
// A DHCP reply to transaction `xid`: its type and what it configures.
export function parseDhcpReply(f, xid) {
  const ip = ipPayload(f, protoUDP);
  if (!ip || be16(ip.body, 0) !== 67 || be16(ip.body, 2) !== 68) return null;
  const b = ip.body.slice(udpLen);
  if (b[0] !== 2 || be32(b, 4) !== xid) return null;
  const out = { yiaddr: [...b.slice(16, 20)], source: [...f.slice(6, 12)] };
  for (let i = 240; i < b.length && b[i] !== 255;) {
    if (b[i] === 0) { i++; continue; }
    const code = b[i], len = b[i + 1], v = [...b.slice(i + 2, i + 2 + len)];
    if (code === 53) out.type = v[0];
    if (code === 54) out.serverIP = v;
    if (code === 1) out.mask = ipText(v);
    if (code === 3) out.router = ipText(v.slice(0, 4));
    if (code === 6) out.dns = ipText(v.slice(0, 4));
    i += 2 + len;
  }
  return out;
}
export function parseEchoReply(f, id, seq, data) {
  const ip = ipPayload(f, protoICMP);
  if (!ip || ip.body[0] !== 0 || be16(ip.body, 4) !== id || be16(ip.body, 6) !== seq) return null;
  const got = ip.body.slice(8);
  return { from: ipText(ip.src), to: ipText(ip.dst),
           dataIntact: got.length === data.length && got.every((x, i) => x === data[i]) };
}
