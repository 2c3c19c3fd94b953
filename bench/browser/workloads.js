// The benchmark page's workloads. The page fetches its plan from the
// driver (driver.py), runs the steps one after another and posts each
// step's figures back; around each receive window it posts a mark, at
// which the driver reads the CPU time of the browser's processes and of
// the server. Round trips come back as their samples (µs), for the driver
// to take the median and p99 of.
//
// The round trips of the gateway and of its reference are taken in turn
// over two links open at once, so that both meet the same machine.
import * as F from "../../tests/e2e/browser/guest_frames.js";
import { bringUp, datagram, Datagrams, EchoRequests, Link, TcpReceiver } from "./guest.js";

const loopback = [127, 0, 0, 1];
// A round trip unanswered for this long fails its workload (ms).
const lostAfterMs = 2000;
// Round trips over each link before the counted ones: the page's code
// compiled, the flows set up.
const warmupTrips = 100;
// Ping payload: ping's own 56 bytes, a 98-byte frame.
const pingDataLen = 56;
const pingId = 0x6262;
// The UDP request/response payload, and the guest ports of the workloads.
const requestLen = 64;
const requestPort = 30000;
const streamPort = 30001;
const downloadPortBase = 30100;
// A TCP ACK without options: Ethernet, IPv4 and TCP headers.
const ackFrameLen = 54;
// Datagrams of the UDP stream received between two acknowledgments.
const streamAckEvery = 32;
// Time a stream runs before its window opens, for the flows and the
// windows to reach their pace (ms).
const warmupMs = 1000;

function post(path, body) {
  return fetch(path, { method: "POST", body: JSON.stringify(body), headers: { "content-type": "application/json" } });
}
function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

async function connect(step) {
  const link = await Link.open(step.url);
  if (step.gateway) await bringUp(link);
  return link;
}

// Round trips over one link, one at a time.
class RoundTrips {
  constructor(link, request, isAnswer) {
    Object.assign(this, { link, request, isAnswer, pending: null, seq: 0, sentAt: 0 });
    link.onFrame = (f) => {
      if (this.pending && isAnswer(f, this.seq)) {
        const p = this.pending;
        this.pending = null;
        p.resolve();
      } else {
        link.housekeeping(f);
      }
    };
  }
  // One round trip: its time in µs.
  async once(seq) {
    this.seq = seq;
    const frame = this.request(seq);
    const done = new Promise((resolve, reject) => { this.pending = { resolve, reject }; });
    this.sentAt = performance.now();
    this.link.send(frame);
    await done;
    return Math.round((performance.now() - this.sentAt) * 1000 * 10) / 10;
  }
  // Fails the round trip under way once it has waited lostAfterMs.
  check(now) {
    if (!this.pending || now - this.sentAt <= lostAfterMs) return;
    this.pending.reject(new Error(`round trip ${this.seq} over ${this.link.ws.url} unanswered`));
    this.pending = null;
  }
}

// `step.count` round trips over each side's link (after warmupTrips), taken
// in turn (A B, then B A), so that whatever else the machine does falls on both alike; with
// `everyMs`, each side's are that far apart, half of it between any two.
// The samples in µs, by target.
async function interleavedRoundTrips(step, open) {
  const sides = [];
  try {
    for (const side of step.sides) {
      const link = await connect(side);
      sides.push({ link, target: side.target, trips: open(link, side), samples: [] });
    }
    const watchdog = setInterval(() => sides.forEach((s) => s.trips.check(performance.now())), lostAfterMs / 4);
    try {
      for (let i = 1 - warmupTrips; i <= step.count; i++) {
        for (const s of i % 2 ? sides : [...sides].reverse()) {
          const rtt = await s.trips.once(i & 0xffff);
          if (i > 0) s.samples.push(rtt);
          if (step.everyMs) await sleep(step.everyMs / sides.length);
        }
      }
    } finally {
      clearInterval(watchdog);
    }
  } finally {
    sides.forEach((s) => s.link.close());
  }
  return { samples: Object.fromEntries(sides.map((s) => [s.target, s.samples])) };
}

// Counts what `counter` sees in a window of `seconds` after the warm-up.
// The driver reads the CPU times as it answers each mark, so the window
// opens once the first answer is in.
async function receiveWindow(step, counter) {
  await sleep(warmupMs);
  await post("/mark", { id: step.id, phase: "start" });
  const start = { ...counter }, t0 = performance.now();
  await sleep(step.seconds * 1000);
  const end = { ...counter }, t1 = performance.now();
  await post("/mark", { id: step.id, phase: "end" });
  const s = (t1 - t0) / 1000;
  return {
    frames_per_s: (end.frames - start.frames) / s,
    mbit_s: (end.bytes - start.bytes) * 8 / s / 1e6,
    payload_mbit_s: (end.payload - start.payload) * 8 / s / 1e6,
  };
}

const workloads = {
  async ping(step) {
    return interleavedRoundTrips(step, (link, side) => {
      const pings = new EchoRequests(link, pingId, pingDataLen);
      return new RoundTrips(link, (seq) => pings.withSeq(seq), (f, seq) => pings.answers(f, seq, !side.gateway));
    });
  },

  async udp_rr(step) {
    return interleavedRoundTrips(step, (link) => {
      const requests = new Datagrams(link, loopback, requestPort, step.port, requestLen);
      return new RoundTrips(link, (seq) => requests.withTag(seq),
                            (f, seq) => requests.isAnswer(f) && F.be32(f, 42) === seq);
    });
  },

  // With `answerEvery`, the page sends a message of a TCP ACK's size for
  // every so many it receives, as the TCP receiver does.
  async ws_stream(step) {
    const link = await connect(step);
    const c = { frames: 0, bytes: 0, payload: 0 };
    const answer = new Uint8Array(ackFrameLen), every = step.answerEvery || 0;
    link.onFrame = every ? (f) => { c.bytes += f.length; if (++c.frames % every === 0) link.send(answer); }
                         : (f) => { c.frames++; c.bytes += f.length; };
    const r = await receiveWindow(step, c);
    link.close();
    return r;
  },

  async udp_stream(step) {
    const link = await connect(step);
    const stream = new Datagrams(link, loopback, streamPort, step.port, 0);
    const ack = datagram(link, loopback, streamPort, step.port, new Uint8Array([65, 67, 75, 0, 0, 0, 0]));
    const c = { frames: 0, bytes: 0, payload: 0 };
    let highest = 0, sinceAck = 0;
    link.onFrame = (f) => {
      if (!stream.isAnswer(f)) return link.housekeeping(f);
      c.frames++;
      c.bytes += f.length;
      c.payload += f.length - 42;
      const seq = F.be32(f, 42);
      if (seq > highest) highest = seq;
      if (++sinceAck >= streamAckEvery) {
        F.put32(ack, 45, highest);
        link.send(ack);
        sinceAck = 0;
      }
    };
    link.send(datagram(link, loopback, streamPort, step.port, new TextEncoder().encode("GO")));
    const r = await receiveWindow(step, c);
    link.send(datagram(link, loopback, streamPort, step.port, new TextEncoder().encode("END")));
    r.lost_pct = highest ? 100 * (highest - c.frames) / highest : 0;
    link.close();
    return r;
  },

  async tcp_download(step) {
    const link = await connect(step);
    // A port of its own for each step of each round (ids are round * 1000 + step).
    const rx = new TcpReceiver(link, loopback, downloadPortBase + step.id % 20000, step.port);
    await rx.open();
    const c = { frames: 0, bytes: 0, payload: 0 };
    rx.onData = (frameLen, payloadLen) => { c.frames++; c.bytes += frameLen; c.payload += payloadLen; };
    const r = await receiveWindow(step, c);
    rx.reset();
    r.window_scaled = rx.ownShift > 0;
    r.segments_again = rx.old;
    r.segments_past_gap = rx.ahead;
    link.close();
    return r;
  },
};

// The smallest step of performance.now() (µs): 5 in a cross-origin
// isolated page, 100 in any other, too coarse for these round trips.
function timerResolutionUs() {
  let best = Infinity;
  for (let i = 0; i < 50; i++) {
    const a = performance.now();
    let b = a;
    while (b === a) b = performance.now();
    best = Math.min(best, b - a);
  }
  return best * 1000;
}

async function run() {
  const plan = await (await fetch("/plan")).json();
  for (const step of plan.steps) {
    let r;
    try { r = await workloads[step.kind](step); } catch (e) { r = { error: String(e && e.message || e) }; }
    await post("/result", { id: step.id, ...r });
  }
  await post("/done", { crossOriginIsolated, timer_resolution_us: timerResolutionUs(), user_agent: navigator.userAgent });
}

run().catch((e) => post("/done", { error: String(e && e.message || e) }));
