#!/usr/bin/env python3
"""The browser benchmark's driver, run by bench/browser/run inside a network
namespace that has only a loopback device.

usage: driver.py --netbridge BIN --peers BIN --load BIN --chromium BIN --out DIR
                 [--rounds N] [--seconds S] [--pings N] [--window N]

Starts the gateway twice (without and with -tcp-options), the references
and the hosts (nb_browser_peers, nb_load udp-server), and serves the page
(page.html) with the cross-origin isolation headers that give the page's
clock its 5 us steps. Each round is one headless Chromium, started with the
page's address and nothing else: no remote debugging, since the DevTools
protocol's network reports cost the page about half of its receive rate.
The page fetches the round's plan, posts each step's figures, and marks the
start and end of each receive window, at which the driver reads the CPU
time of Chromium's processes and of the server, and how long the threads
that bound the page's rate waited for a core. Writes raw.csv and meta.txt
into the output folder; every process it started is ended by its PID.
"""
import argparse
import http.server
import json
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
# What the page server hands out: the page and the frame module it shares
# with the browser test.
SERVED = {"bench/browser", "tests/e2e/browser"}
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}

# Ports inside the benchmark's own namespace.
PAGE_PORT = 8080
GATEWAY_PORT, GATEWAY_OPTIONS_PORT = 8765, 8766
WS_ECHO_PORT, WS_STREAM_PORT, WS_RELAY_PORT = 9001, 9002, 9003
UDP_ECHO_PORT, UDP_STREAM_PORT, TCP_SOURCE_PORT = 7201, 7202, 7203

# The groups of workloads, in the order a round runs them.
WORKLOADS = ["ping", "udp_rr", "streams", "ping30"]
# Time a round may take beyond what its steps need (s), and the longest
# wait for a server to listen (s).
ROUND_MARGIN = 90
START_LIMIT = 10
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The CPU figures kept for each receive window: the page's JavaScript
# thread, the renderer, the network service's busiest thread (where its
# sockets are served) and all of it, the browser process, the GPU process,
# the server and, for the gateway, the host it reaches.
CPU_FIGURES = {"renderer_main", "renderer", "network_busiest", "network", "browser", "gpu", "server", "host"}
# The threads whose waits for a core are kept too: the two that bound the
# page's rate. On a shared machine a window where they wait, runnable, for
# a core measures the machine's other work rather than the path.
WAIT_FIGURES = {"renderer_main", "network_busiest"}


class Stop(Exception):
    pass


def on_signal(signum, frame):
    raise Stop(f"signal {signum}")


def load1():
    return float(Path("/proc/loadavg").read_text().split()[0])


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def listening(port, proto):
    """True when a socket of ours listens on (TCP) or is bound to (UDP) port."""
    want = f":{port:04X}"
    for line in Path(f"/proc/net/{proto}").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(want) and (proto == "udp" or fields[3] == "0A"):
            return True
    return False


class Processes:
    """The servers of the run, each with its log; ended by PID."""

    def __init__(self, logs):
        self.logs = logs
        self.started = {}

    def start(self, name, argv, port, proto):
        log = open(self.logs / f"{name}.log", "ab")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.started[name] = p
        deadline = time.monotonic() + START_LIMIT
        while not listening(port, proto):
            if p.poll() is not None or time.monotonic() > deadline:
                raise Stop(f"{name} did not start (see {self.logs / (name + '.log')})")
            time.sleep(0.05)
        return p.pid

    def stop_all(self):
        for p in self.started.values():
            stop(p)


def stop(p, grace=5):
    if p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def stat_ticks(path):
    """User plus system CPU ticks from a /proc stat file; 0 when gone."""
    try:
        f = Path(path).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return int(f[11]) + int(f[12])


def wait_ns(path):
    """Time a thread has spent runnable, waiting for a core (ns), from its
    /proc schedstat file; 0 when gone."""
    try:
        return int(Path(path).read_text().split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def session_members(sid):
    """The processes of session sid (one that we started)."""
    members = []
    for d in Path("/proc").iterdir():
        try:
            if d.name.isdigit() and int((d / "stat").read_text().rsplit(")", 1)[1].split()[3]) == sid:
                members.append(int(d.name))
        except OSError:
            pass
    return members


def chromium_kind(pid):
    """Which of Chromium's processes pid is: browser, renderer, network, gpu
    or utility. (Chromium rewrites its helpers' command lines into one
    string, so the flags are searched for, not split out.)"""
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return None
    m = re.search(r"--type=(\S+)", cmdline)
    kind = m.group(1) if m else "browser"
    if kind == "utility":
        return "network" if "NetworkService" in cmdline else "utility"
    if kind == "gpu-process":
        return "gpu"
    return kind if kind in ("renderer", "browser") else "utility"


def cpu_snapshot(chromium_sid, servers):
    """CPU ticks and time waited for a core of every thread of Chromium's
    processes (the session it was started in) and of the named server
    processes, keyed by (pid, tid), with the figures each thread counts
    towards: its process's kind, and for a renderer's main thread
    (tid == pid), where the page's JavaScript runs, also "renderer_main"."""
    threads = {}
    members = [(pid, chromium_kind(pid)) for pid in session_members(chromium_sid)]
    members += [(pid, name) for name, pid in servers.items()]
    for pid, kind in members:
        if not kind:
            continue
        try:
            tids = [int(t.name) for t in Path(f"/proc/{pid}/task").iterdir()]
        except OSError:
            continue
        for tid in tids:
            figures = (kind, "renderer_main") if tid == pid and kind == "renderer" else (kind,)
            task = f"/proc/{pid}/task/{tid}"
            threads[(pid, tid)] = (figures, stat_ticks(f"{task}/stat"), wait_ns(f"{task}/schedstat"))
    return threads


def cpu_percent(before, after, seconds):
    """Per figure, between two snapshots, by the threads present in both:
    the CPU share of one core used, and the share of the time spent
    runnable but waiting for a core; as "KIND_busiest", those of the
    busiest thread of each kind of process."""
    used, waited, busiest = {}, {}, {}
    for key, (figures, ticks, wait) in after.items():
        if key in before:
            t, w = ticks - before[key][1], wait - before[key][2]
            for fig in figures:
                used[fig] = used.get(fig, 0) + t
                waited[fig] = waited.get(fig, 0) + w
            if t > busiest.get(figures[0], (-1, 0))[0]:
                busiest[figures[0]] = (t, w)
    for kind, (t, w) in busiest.items():
        used[f"{kind}_busiest"], waited[f"{kind}_busiest"] = t, w
    cpu = {fig: 100 * t / CLK_TCK / seconds for fig, t in used.items()}
    wait = {fig: 100 * w / 1e9 / seconds for fig, w in waited.items()}
    return cpu, wait


def gateway_counters(port):
    """From the gateway's /metrics: the times its queue towards the page
    rose to its high-water mark (it then stops reading the page and the
    hosts until the queue has drained), and the frames it dropped."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as r:
            text = r.read().decode()
    except OSError:
        return {}
    sums = {"queue_high_water_events": 0, "gateway_drops": 0}
    for line in text.splitlines():
        name = line.split("{", 1)[0].split(" ", 1)[0]
        key = {"netbridge_link_queue_high_water_total": "queue_high_water_events",
               "netbridge_drops_total": "gateway_drops"}.get(name)
        if key:
            sums[key] += float(line.rsplit(" ", 1)[1])
    return sums


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address):
        super().__init__(address, PageHandler)
        self.plan = {"steps": []}
        self.events = queue.Queue()
        self.on_mark = lambda body: None


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        # Cross-origin isolation: without it Chromium rounds
        # performance.now() to 100 us.
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        if path == "plan":
            return self.reply(200, json.dumps(self.server.plan).encode(), "application/json")
        folder, _, name = path.rpartition("/")
        kind = CONTENT_TYPES.get(Path(name).suffix)
        if folder not in SERVED or not kind or "/" in name or not (ROOT / path).is_file():
            return self.reply(404)
        self.reply(200, (ROOT / path).read_bytes(), kind)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        kind = self.path.lstrip("/")
        if kind == "mark":
            self.server.on_mark(body)
        elif kind in ("result", "done"):
            self.server.events.put((kind, body, load1()))
        self.reply(204)


def plan_round(round_no, a):
    """The steps of one round. The round trips of the gateway and of its
    reference are taken in turn in one step; the streams run A B in odd
    rounds and B A in even ones, so that a noisy neighbour hits all alike."""
    gw = {"url": f"ws://127.0.0.1:{GATEWAY_PORT}/", "gateway": True, "target": "netbridge",
          "metrics": GATEWAY_PORT}
    gw_opts = {"url": f"ws://127.0.0.1:{GATEWAY_OPTIONS_PORT}/", "gateway": True,
               "target": "netbridge-opts", "metrics": GATEWAY_OPTIONS_PORT}
    echo = {"url": f"ws://127.0.0.1:{WS_ECHO_PORT}/", "gateway": False, "target": "echo-server"}
    relay = {"url": f"ws://127.0.0.1:{WS_RELAY_PORT}/", "gateway": False, "target": "relay"}
    streamer = {"url": f"ws://127.0.0.1:{WS_STREAM_PORT}/", "gateway": False, "target": "stream-server"}
    groups = {
        "ping": [{"kind": "ping", "series": "ping", "count": a.pings, "everyMs": 0, "sides": [gw, echo]}],
        "udp_rr": [{"kind": "udp_rr", "series": "udp_rr", "count": a.pings, "port": UDP_ECHO_PORT,
                    "sides": [gw, relay]}],
        "streams": [
            {**streamer, "kind": "ws_stream", "series": "stream", "seconds": a.seconds},
            {**streamer, "kind": "ws_stream", "series": "stream_answered", "seconds": a.seconds, "answerEvery": 2},
            {**gw, "kind": "udp_stream", "series": "udp_stream", "seconds": a.seconds, "port": UDP_STREAM_PORT},
            {**gw, "kind": "tcp_download", "series": "tcp_download", "seconds": a.seconds, "port": TCP_SOURCE_PORT},
            {**gw_opts, "kind": "tcp_download", "series": "tcp_download", "seconds": a.seconds,
             "port": TCP_SOURCE_PORT},
        ],
        "ping30": [{"kind": "ping", "series": "ping30", "count": a.pings, "everyMs": 30, "sides": [gw, echo]}],
    }
    steps = []
    for name in a.workloads:
        g = [dict(s, sides=s["sides"][::-1]) if "sides" in s and not round_no % 2 else s for s in groups[name]]
        steps += g if round_no % 2 else g[::-1]
    for i, s in enumerate(steps):
        s["id"] = round_no * 1000 + i
    return steps


def step_seconds(step):
    if step["kind"] in ("ping", "udp_rr"):
        return len(step["sides"]) * (step["count"] + 100) * (step.get("everyMs", 0) / 2 + 1) / 1000 + 10
    return step["seconds"] + 5


def chromium_argv(chromium, profile, url):
    argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--no-proxy-server", "--mute-audio",
            # The page is the only tab: never treated as one in the background.
            "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
            "--disable-backgrounding-occluded-windows",
            f"--user-data-dir={profile}", url]
    if os.geteuid() == 0:
        # Chromium will not start as root with its sandbox.
        argv.insert(1, "--no-sandbox")
    return argv


def main():
    ap = argparse.ArgumentParser()
    for name in ("netbridge", "peers", "load", "chromium", "out"):
        ap.add_argument(f"--{name}", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--pings", type=int, default=2000)
    ap.add_argument("--workloads", default=" ".join(WORKLOADS),
                    help="groups of workloads to run, of: " + " ".join(WORKLOADS))
    ap.add_argument("--window", type=int, default=256,
                    help="datagrams the UDP stream sends beyond the page's last acknowledgment")
    a = ap.parse_args()
    a.workloads = a.workloads.split()
    unknown = set(a.workloads) - set(WORKLOADS)
    if unknown or not a.workloads:
        ap.error(f"unknown workloads: {' '.join(sorted(unknown))}" if unknown else "no workloads")
    out = Path(a.out)
    logs = out / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    (out / "samples").mkdir(exist_ok=True)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    procs = Processes(logs)
    server = None
    rows = []
    meta = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "machine": f"{os.cpu_count()} cores, " + next(
                (l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"),
            "kernel": os.uname().release,
            "chromium": subprocess.run([a.chromium, "--version"], capture_output=True, text=True).stdout.strip(),
            "load before": " ".join(Path("/proc/loadavg").read_text().split()[:3]),
            "rounds": a.rounds, "seconds per stream": a.seconds, "round trips per figure": a.pings,
            "UDP stream window (datagrams)": a.window}
    try:
        pids = {
            "udp-echo": procs.start("udp-echo", [a.load, "udp-server", "127.0.0.1", str(UDP_ECHO_PORT)],
                                    UDP_ECHO_PORT, "udp"),
            "udp-stream": procs.start("udp-stream", [a.peers, "udp-stream", "127.0.0.1", str(UDP_STREAM_PORT),
                                                     str(a.window)], UDP_STREAM_PORT, "udp"),
            "tcp-source": procs.start("tcp-source", [a.peers, "tcp-source", "127.0.0.1", str(TCP_SOURCE_PORT)],
                                      TCP_SOURCE_PORT, "tcp"),
            "echo-server": procs.start("echo-server", [a.peers, "ws-echo", "127.0.0.1", str(WS_ECHO_PORT)],
                                       WS_ECHO_PORT, "tcp"),
            "stream-server": procs.start("stream-server", [a.peers, "ws-stream", "127.0.0.1",
                                                           str(WS_STREAM_PORT)], WS_STREAM_PORT, "tcp"),
            "relay": procs.start("relay", [a.peers, "ws-udp-relay", "127.0.0.1", str(WS_RELAY_PORT),
                                           "127.0.0.1", str(UDP_ECHO_PORT)], WS_RELAY_PORT, "tcp"),
            # -metrics: the driver reads how often the queue towards the
            # page filled, and the frames the gateway dropped.
            "netbridge": procs.start("netbridge", [a.netbridge, "-host", "127.0.0.1", "-port",
                                                   str(GATEWAY_PORT), "-metrics"], GATEWAY_PORT, "tcp"),
            "netbridge-opts": procs.start("netbridge-opts", [a.netbridge, "-host", "127.0.0.1", "-port",
                                                             str(GATEWAY_OPTIONS_PORT), "-tcp-options", "-metrics"],
                                          GATEWAY_OPTIONS_PORT, "tcp"),
        }
        # The host each gateway workload reaches, whose CPU is read too.
        host_of = {"udp_stream": pids["udp-stream"], "tcp_download": pids["tcp-source"]}

        server = PageServer(("127.0.0.1", PAGE_PORT))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        for r in range(1, a.rounds + 1):
            rows += run_round(r, a, server, pids, host_of, meta, logs)
    except Stop as e:
        print(f"driver: {e}", file=sys.stderr)
        meta["stopped"] = str(e)
    finally:
        if server:
            server.shutdown()
        procs.stop_all()
        meta["load after"] = " ".join(Path("/proc/loadavg").read_text().split()[:3])
        with open(out / "raw.csv", "w") as f:
            f.write("round,series,target,metric,value,load1\n")
            for row in rows:
                f.write(",".join(str(x) for x in row) + "\n")
        with open(out / "meta.txt", "w") as f:
            for k, v in meta.items():
                f.write(f"{k}: {v}\n")
    return 0 if rows and "stopped" not in meta else 1


def run_round(r, a, server, pids, host_of, meta, logs):
    steps = plan_round(r, a)
    by_id = {s["id"]: s for s in steps}
    marks = {}
    browser_pid = [0]

    def on_mark(body):
        step = by_id.get(body.get("id"))
        if not step or not browser_pid[0]:
            return
        servers = {"server": pids[step["target"]]}
        if step["gateway"] and step["kind"] in host_of:
            servers["host"] = host_of[step["kind"]]
        counters = gateway_counters(step["metrics"]) if "metrics" in step else {}
        marks[(step["id"], body.get("phase"))] = (time.monotonic(), cpu_snapshot(browser_pid[0], servers), counters)

    server.plan = {"steps": steps}
    server.on_mark = on_mark
    while not server.events.empty():  # what a page of an earlier round posted too late
        server.events.get_nowait()
    rows = []
    print(f"== round {r}: {len(steps)} steps", file=sys.stderr)
    deadline = time.monotonic() + sum(step_seconds(s) for s in steps) + ROUND_MARGIN
    with tempfile.TemporaryDirectory(prefix="nb-browser-bench-profile.") as profile:
        log = open(logs / f"chromium-{r}.log", "ab")
        browser = subprocess.Popen(
            chromium_argv(a.chromium, profile, f"http://127.0.0.1:{PAGE_PORT}/bench/browser/page.html"),
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env={**os.environ, "HOME": profile}, start_new_session=True)
        try:
            browser_pid[0] = browser.pid
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or browser.poll() is not None:
                    print(f"   round {r}: the page did not finish (see {log.name})", file=sys.stderr)
                    break
                try:
                    kind, body, load = server.events.get(timeout=min(left, 1))
                except queue.Empty:
                    continue
                if kind == "done":
                    for k in ("crossOriginIsolated", "timer_resolution_us", "user_agent", "error"):
                        if k in body:
                            meta[f"page {k}"] = body[k]
                    break
                step = by_id.get(body.get("id"))
                if step:
                    rows += step_rows(r, step, body, load, marks, logs.parent / "samples")
        finally:
            stop(browser)
            for pid in session_members(browser.pid):
                # A helper Chromium left behind in the session it was started in.
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            log.close()
    return rows


def step_rows(r, step, body, load, marks, samples_dir):
    series = step["series"]
    if "error" in body:
        print(f"   {series}: {body['error']}", file=sys.stderr)
        return []
    if "samples" in body:
        rows = []
        for target, samples in body["samples"].items():
            with open(samples_dir / f"{series}-{target}-{r}.txt", "w") as f:
                f.write("\n".join(str(x) for x in samples) + "\n")
            values = {"rtt_us_median": statistics.median(samples), "rtt_us_p99": percentile(samples, 0.99)}
            rows += report_rows(r, series, target, values, load)
        return rows
    values = {k: body[k] for k in ("frames_per_s", "mbit_s", "payload_mbit_s", "lost_pct") if k in body}
    for k in ("window_scaled", "segments_again", "segments_past_gap"):
        if k in body:
            values[k] = int(body[k])
    start, end = marks.get((step["id"], "start")), marks.get((step["id"], "end"))
    if start and end:
        cpu, wait = cpu_percent(start[1], end[1], end[0] - start[0])
        values.update({f"cpu_pct_{fig}": pct for fig, pct in cpu.items() if fig in CPU_FIGURES})
        values.update({f"wait_pct_{fig}": pct for fig, pct in wait.items() if fig in WAIT_FIGURES})
        for name, n in end[2].items():
            values[name] = n - start[2].get(name, 0)
    return report_rows(r, series, step["target"], values, load)


def report_rows(r, series, target, values, load):
    print(f"   {series} {target}: " + ", ".join(f"{k} {v:.4g}" for k, v in values.items()), file=sys.stderr)
    return [(r, series, target, k, f"{v:.6g}", load) for k, v in values.items()]


if __name__ == "__main__":
    sys.exit(main())
