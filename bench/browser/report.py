#!/usr/bin/env python3
"""Turns the browser benchmark's raw figures into its markdown report.

usage: report.py RAW_CSV META_TXT > results.md

Each cell is the median over the rounds with the min-max range; the ratio
is netbridge's median over the reference's, measured in the same rounds;
each goal says whether that ratio meets it. The load column is the 1-minute
load average while the row's figures were taken (min-max). A second table
gives the CPU share of one core that Chromium's processes and the servers
used during each receive window: a process near 100 % is what bounds the
rate. A third gives the time the page's main thread and the network
service's busiest thread spent runnable but waiting for a core: on a
shared machine a window where they waited measured the machine's other
work too, so only windows with waits near 0 compare.
"""
import csv
import statistics
import sys
from collections import defaultdict

# The references: the series and target whose figures a row compares with.
ECHO = ("ping", "echo-server")
ECHO30 = ("ping30", "echo-server")
RELAY = ("udp_rr", "relay")
STREAM = ("stream", "stream-server")
# The streaming server with the page answering every second message, as the
# TCP receiver acknowledges every second segment: the page's own share of
# a TCP download's cost.
ANSWERED = ("stream_answered", "stream-server")
# label, series, metric, netbridge's target, reference, goal (at most /
# at least this times the reference)
ROWS = [
    ("gateway ping, back to back, median RTT (us)", "ping", "rtt_us_median", "netbridge", ECHO,
     ("<=", 1.1)),
    ("  p99 RTT (us)", "ping", "rtt_us_p99", "netbridge", ECHO, None),
    ("gateway ping every 30 ms, median RTT (us)", "ping30", "rtt_us_median", "netbridge", ECHO30,
     ("<=", 1.1)),
    ("  p99 RTT (us)", "ping30", "rtt_us_p99", "netbridge", ECHO30, None),
    ("UDP 64-byte request/response, median RTT (us)", "udp_rr", "rtt_us_median", "netbridge", RELAY,
     ("<=", 1.1)),
    ("  p99 RTT (us)", "udp_rr", "rtt_us_p99", "netbridge", RELAY, None),
    ("host UDP stream, frames/s received by the page", "udp_stream", "frames_per_s", "netbridge", STREAM, (">=", 0.9)),
    ("  Mbit/s of frames", "udp_stream", "mbit_s", "netbridge", STREAM, None),
    ("  datagrams lost (%)", "udp_stream", "lost_pct", "netbridge", None, None),
    ("  times the gateway's queue to the page filled", "udp_stream", "queue_high_water_events", "netbridge",
     None, None),
    ("TCP download, frames/s received by the page", "tcp_download", "frames_per_s", "netbridge", STREAM, (">=", 0.9)),
    ("  Mbit/s of frames", "tcp_download", "mbit_s", "netbridge", STREAM, None),
    ("  Mbit/s of TCP payload", "tcp_download", "payload_mbit_s", "netbridge", None, None),
    ("  frames/s against the streaming server with the page answering every second message",
     "tcp_download", "frames_per_s", "netbridge", ANSWERED, None),
    ("  times the gateway's queue to the page filled", "tcp_download", "queue_high_water_events", "netbridge",
     None, None),
    ("TCP download with -tcp-options, frames/s", "tcp_download", "frames_per_s", "netbridge-opts", STREAM, (">=", 0.9)),
    ("  Mbit/s of frames", "tcp_download", "mbit_s", "netbridge-opts", STREAM, None),
    ("  Mbit/s of TCP payload", "tcp_download", "payload_mbit_s", "netbridge-opts", None, None),
    ("  frames/s against the streaming server with the page answering every second message",
     "tcp_download", "frames_per_s", "netbridge-opts", ANSWERED, None),
    ("  times the gateway's queue to the page filled", "tcp_download", "queue_high_water_events",
     "netbridge-opts", None, None),
]
REFERENCE_NAMES = {ECHO: "echo server", ECHO30: "echo server", RELAY: "trivial relay", STREAM: "streaming server",
                   ANSWERED: "streaming server, answered"}
# Receive windows whose CPU is shown: (label, series, target).
WINDOWS = [
    ("streaming server", "stream", "stream-server"),
    ("streaming server, page answering every second message", "stream_answered", "stream-server"),
    ("netbridge, host UDP stream", "udp_stream", "netbridge"),
    ("netbridge, TCP download", "tcp_download", "netbridge"),
    ("netbridge -tcp-options, TCP download", "tcp_download", "netbridge-opts"),
]
CPU_KINDS = [("renderer_main", "page's main thread"), ("renderer", "renderer, all threads"),
             ("network_busiest", "network service's busiest thread"), ("network", "network service, all threads"),
             ("browser", "browser process"), ("server", "server"), ("host", "host peer")]
WAIT_KINDS = [("renderer_main", "page's main thread"), ("network_busiest", "network service's busiest thread")]


def fmt(x):
    if x == 0:
        return "0"
    if abs(x) >= 1000:
        return f"{x:.0f}"
    return f"{x:.3g}"


def cell(values, f=fmt):
    if not values:
        return ""
    med = statistics.median(values)
    if len(values) == 1:
        return f(med)
    return f"{f(med)} ({f(min(values))}–{f(max(values))})"


def main():
    raw, meta_path = sys.argv[1:3]
    values = defaultdict(list)
    loads = defaultdict(list)
    for r in csv.DictReader(open(raw)):
        key = (r["series"], r["target"], r["metric"])
        values[key].append(float(r["value"]))
        loads[(r["series"], r["target"])].append(float(r["load1"]))
    meta = dict(line.rstrip("\n").split(": ", 1) for line in open(meta_path) if ": " in line)

    print(f"## Browser path — {meta.get('date', '?')}, {meta.get('rounds', '?')} rounds")
    print()
    print(f"- machine: {meta.get('machine', '?')}, kernel {meta.get('kernel', '?')}; {meta.get('chromium', '?')}, "
          "headless, driven without remote debugging")
    print(f"- load average before {meta.get('load before', '?')}, after {meta.get('load after', '?')}")
    print(f"- page cross-origin isolated: {meta.get('page crossOriginIsolated', '?')}, "
          f"its clock's step {meta.get('page timer_resolution_us', '?')} us")
    print(f"- {meta.get('round trips per figure', '?')} round trips per figure, receive windows of "
          f"{meta.get('seconds per stream', '?')} s after 1 s of warm-up; UDP stream window "
          f"{meta.get('UDP stream window (datagrams)', '?')} datagrams")
    if meta.get("page crossOriginIsolated") != "True":
        print("- **the page was not cross-origin isolated: its clock steps by 100 us, too coarse for the "
              "round trips**")
    if "stopped" in meta:
        print(f"- the run stopped early: {meta['stopped']}")
    print()
    print("| workload | netbridge | reference | netbridge / reference | goal | met | load |")
    print("|---|---|---|---|---|---|---|")
    verdicts = []
    for label, series, metric, target, ref, goal in ROWS:
        ours = values.get((series, target, metric), [])
        theirs = values.get((*ref, metric), []) if ref else []
        ratio = goal_text = met = ""
        if ours and theirs and statistics.median(theirs):
            q = statistics.median(ours) / statistics.median(theirs)
            ratio = f"{q:.2f}×"
            if goal:
                op, factor = goal
                ok = q <= factor if op == "<=" else q >= factor
                goal_text = f"{'≤' if op == '<=' else '≥'} {factor}×"
                met = "yes" if ok else "**no**"
                verdicts.append((label, ok))
        elif goal:
            goal_text = f"{'≤' if goal[0] == '<=' else '≥'} {goal[1]}×"
            met = "not measured"
            verdicts.append((label, False))
        ref_cell = f"{REFERENCE_NAMES[ref]}: {cell(theirs)}" if ref and theirs else ""
        row_loads = loads.get((series, target), []) + (loads.get(ref, []) if ref else [])
        load = f"{fmt(min(row_loads))}–{fmt(max(row_loads))}" if row_loads else ""
        print(f"| {label} | {cell(ours)} | {ref_cell} | {ratio} | {goal_text} | {met} | {load} |")
    print()
    print("CPU during the receive windows (% of one core, median over the rounds):")
    print()
    print("| window | " + " | ".join(name for _, name in CPU_KINDS) + " |")
    print("|---|" + "---|" * len(CPU_KINDS))
    for label, series, target in WINDOWS:
        cells = []
        for kind, _ in CPU_KINDS:
            v = values.get((series, target, f"cpu_pct_{kind}"), [])
            cells.append(f"{statistics.median(v):.0f}" if v else "")
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    print("Waiting for a core during the receive windows (% of the window, median and min–max over the rounds):")
    print()
    print("| window | " + " | ".join(name for _, name in WAIT_KINDS) + " |")
    print("|---|" + "---|" * len(WAIT_KINDS))
    for label, series, target in WINDOWS:
        cells = [cell(values.get((series, target, f"wait_pct_{kind}"), []), lambda x: f"{x:.1f}")
                 for kind, _ in WAIT_KINDS]
        print(f"| {label} | " + " | ".join(cells) + " |")
    print()
    met_all = all(ok for _, ok in verdicts)
    print(f"Goals met: {sum(ok for _, ok in verdicts)} of {len(verdicts)}" + ("." if met_all else
          "; not met: " + "; ".join(label for label, ok in verdicts if not ok) + "."))


if __name__ == "__main__":
    main()
