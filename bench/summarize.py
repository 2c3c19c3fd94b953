#!/usr/bin/env python3
"""Turns bench/run's raw samples into one markdown table and a CSV.

usage: summarize.py RAW_CSV META_TXT SUMMARY_CSV > results.md

Each cell is the median over the rounds with the min-max range. The last
column compares netbridge with the best of the other user-mode stacks
measured in the same run (ratio > 1: netbridge is better).
"""
import csv
import statistics
import sys
from collections import defaultdict

STACKS = ["kernel", "netbridge", "slirp4netns", "pasta"]
PEERS = ["slirp4netns", "pasta"]

# metric, label, True when higher is better
METRICS = [
    ("dl_gbit_s", "iperf3 download, 1 stream (Gbit/s)", True),
    ("ul_gbit_s", "iperf3 upload, 1 stream (Gbit/s)", True),
    ("dl4_gbit_s", "iperf3 download, 4 streams (Gbit/s)", True),
    ("fwd_dl_gbit_s", "forwarded download to a host client, 1 stream (Gbit/s)", True),
    ("fwd_ul_gbit_s", "forwarded upload from a host client, 1 stream (Gbit/s)", True),
    ("udp_200m_loss_pct", "iperf3 UDP upload at 200 Mbit/s, loss (%)", False),
    ("ping_ms_median", "ping of the gateway, median RTT (ms)", False),
    ("ping_ms_p99", "ping of the gateway, p99 RTT (ms)", False),
    ("crr_per_s", "short TCP connections per second", True),
    ("udp_rr_per_s", "UDP request/response per second", True),
    ("dns_per_s", "DNS queries per second (hosts-file name)", True),
    ("quiet_ping_ms_p99", "ping every 30 ms, p99 RTT (ms)", False),
    ("slow_dns_ping_ms_p99", "the same during a 5 s lookup, p99 RTT (ms)", False),
    ("quiet_ping_ms_max", "ping every 30 ms, max RTT (ms)", False),
    ("slow_dns_ping_ms_max", "the same during a 5 s lookup, max RTT (ms)", False),
    ("dl_cpu_s_per_gb", "CPU s per GB, download (stack processes)", False),
    ("dl_cpu_s_per_gb_bridge", "  of which netbridge", False),
    ("dl_cpu_s_per_gb_tapwire", "  of which tapwire", False),
    ("ul_cpu_s_per_gb", "CPU s per GB, upload (stack processes)", False),
    ("ul_cpu_s_per_gb_bridge", "  of which netbridge", False),
    ("ul_cpu_s_per_gb_tapwire", "  of which tapwire", False),
    ("dl4_cpu_s_per_gb", "CPU s per GB, 4-stream download", False),
    ("fwd_dl_cpu_s_per_gb", "CPU s per GB, forwarded download", False),
    ("fwd_dl_cpu_s_per_gb_bridge", "  of which netbridge", False),
    ("fwd_dl_cpu_s_per_gb_tapwire", "  of which tapwire", False),
    ("fwd_ul_cpu_s_per_gb", "CPU s per GB, forwarded upload", False),
    ("fwd_ul_cpu_s_per_gb_bridge", "  of which netbridge", False),
    ("fwd_ul_cpu_s_per_gb_tapwire", "  of which tapwire", False),
    ("peak_rss_mib_bridge", "peak RSS, netbridge (MiB)", False),
    ("peak_rss_mib_tapwire", "peak RSS, tapwire (MiB)", False),
    ("peak_rss_mib_slirp4netns", "peak RSS, slirp4netns (MiB)", False),
    ("peak_rss_mib_pasta", "peak RSS, pasta (MiB)", False),
]

SYNTHETIC = [
    ("download_gbit_s", "download payload rate (Gbit/s)", True),
    ("download_gb_per_cpu_s", "download: GB per bridge CPU-second", True),
    ("upload_gbit_s", "upload payload rate (Gbit/s)", True),
    ("upload_gb_per_cpu_s", "upload: GB per bridge CPU-second", True),
    ("syn_synack_us_median", "SYN to SYN-ACK, median (us)", False),
    ("syn_synack_us_p99", "SYN to SYN-ACK, p99 (us)", False),
    ("tcp_idle_kib_per_flow", "memory per idle TCP flow, 10,000 flows (KiB)", False),
    ("udp_kib_per_flow", "memory per UDP flow, 10,000 flows (KiB)", False),
    ("bridge_peak_rss_kib_syn", "bridge peak RSS after SYNs, download, upload (KiB)", False),
    ("tcp_idle_rss_kib", "bridge RSS with 10,000 idle TCP flows (KiB)", False),
    ("udp_rss_kib", "bridge RSS with 10,000 UDP flows (KiB)", False),
    ("many_guests_rss_per_guest_kib", "200 guests: memory per guest after DHCP and DNS (KiB)", False),
    ("many_guests_bridge_cpu_s_per_gb", "200 guests downloading at once: CPU s per GB", False),
    ("many_guests_aggregate_gbit_s", "200 guests downloading at once: total (Gbit/s)", True),
    ("many_guests_slowest_mbit_s", "200 guests: slowest guest (Mbit/s)", True),
    ("many_guests_fastest_mbit_s", "200 guests: fastest guest (Mbit/s)", True),
    ("many_guests_slowest_over_fastest", "200 guests: slowest over fastest", True),
    ("bridge_peak_rss_kib_manyguests", "bridge peak RSS, 200 guests (KiB)", False),
]


def fmt(v):
    if v == 0:
        return "0"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    if abs(v) >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def cell(values):
    if not values:
        return "", None
    med = statistics.median(values)
    if len(values) == 1:
        return fmt(med), med
    return f"{fmt(med)} ({fmt(min(values))}–{fmt(max(values))})", med


def main():
    raw, meta, summary_path = sys.argv[1:4]
    samples = defaultdict(list)
    with open(raw) as f:
        for row in csv.DictReader(f):
            try:
                samples[(row["stack"], row["metric"])].append(float(row["value"]))
            except ValueError:
                pass
    stacks = [s for s in STACKS if any(k[0] == s for k in samples)]

    out = []
    with open(meta) as f:
        out += [f"- {line.strip()}" for line in f if line.strip()]
    out.append("")
    out.append("| workload | " + " | ".join(stacks) + " | netbridge vs best peer |")
    out.append("|---|" + "---|" * (len(stacks) + 1))
    rows = []
    for metric, label, higher in METRICS:
        cells, medians = [], {}
        for s in stacks:
            text, med = cell(samples.get((s, metric), []))
            cells.append(text)
            if med is not None:
                medians[s] = med
        if not medians:
            continue
        ratio = ""
        peers = [medians[p] for p in PEERS if p in medians]
        if "netbridge" in medians and peers:
            best = max(peers) if higher else min(peers)
            nb = medians["netbridge"]
            if best > 0 and nb > 0:
                ratio = f"{(nb / best if higher else best / nb):.2f}×"
        out.append(f"| {label} | " + " | ".join(cells) + f" | {ratio} |")
        for s in stacks:
            v = samples.get((s, metric), [])
            if v:
                rows.append([s, metric, statistics.median(v), min(v), max(v), len(v)])

    synth = [(m, l, h) for m, l, h in SYNTHETIC if samples.get(("synthetic", m))]
    if synth:
        out.append("")
        out.append("Synthetic guest (netbridge alone, frames straight over the WebSocket on loopback):")
        out.append("")
        out.append("| measure | median (min–max) |")
        out.append("|---|---|")
        for metric, label, _ in synth:
            v = samples[("synthetic", metric)]
            out.append(f"| {label} | {cell(v)[0]} |")
            rows.append(["synthetic", metric, statistics.median(v), min(v), max(v), len(v)])
    print("\n".join(out))

    with open(summary_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["stack", "metric", "median", "min", "max", "samples"])
        for r in rows:
            w.writerow(r[:2] + [f"{x:.6g}" for x in r[2:5]] + [r[5]])


if __name__ == "__main__":
    main()
