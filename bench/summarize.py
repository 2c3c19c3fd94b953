#!/usr/bin/env python3
"""Turns bench/run's raw samples into one markdown table and a CSV.

usage: summarize.py RAW_CSV META_TXT SUMMARY_CSV > results.md

Each cell is the median over the rounds with the min-max range. The last
columns compare netbridge, without and with -tcp-options, with the best of
the other user-mode stacks measured in the same run (ratio > 1: netbridge
is better). The latency table puts the synthetic guest (the gateway alone,
over its WebSocket) beside the namespace guests, hop for hop.
"""
import csv
import statistics
import sys
from collections import defaultdict

# netbridge-base: the build bench/run --base names, beside the one measured.
STACKS = ["kernel", "netbridge-base", "netbridge", "netbridge-opts", "netbridge-sandbox", "netbridge-cf", "slirp4netns", "pasta"]
PEERS = ["slirp4netns", "pasta"]
# The synthetic guest against the build --base names, and the one measured
# without and with -tcp-options, with -sandbox, and through TLS.
SYNTHETIC_STACKS = ["synthetic-base", "synthetic", "synthetic-opts", "synthetic-sandbox", "synthetic-tls"]

# metric, label, True when higher is better
METRICS = [
    ("dl_gbit_s", "iperf3 download, 1 stream (Gbit/s)", True),
    ("ul_gbit_s", "iperf3 upload, 1 stream (Gbit/s)", True),
    ("dl4_gbit_s", "iperf3 download, 4 streams (Gbit/s)", True),
    ("dl20_interval_gbit_s_median", "iperf3 download for 20 s, median 1-s interval (Gbit/s)", True),
    ("dl20_slowest_interval_ratio", "  its slowest 1-s interval / the median", True),
    ("dl20_gib", "  GiB moved in the 20 s", True),
    ("fwd_dl_gbit_s", "forwarded download to a host client, 1 stream (Gbit/s)", True),
    ("fwd_ul_gbit_s", "forwarded upload from a host client, 1 stream (Gbit/s)", True),
    ("udp_200m_loss_pct", "iperf3 UDP upload at 200 Mbit/s, loss (%)", False),
    ("crr_per_s", "short TCP connections per second", True),
    ("udp_rr_per_s", "UDP request/response per second", True),
    ("tcp_echo_per_s", "TCP connect + 64-byte echo + close per second", True),
    ("dns_per_s", "DNS queries per second (hosts-file name)", True),
    ("dns_ms_p99", "  their p99 latency (ms)", False),
    ("dns_mx_per_s", "DNS MX queries per second (one name, kept)", True),
    ("dns_mx_ms_p99", "  their p99 latency (ms)", False),
    ("dns_fresh_per_s", "DNS A queries per second (a new name each, asked of the server)", True),
    ("dns_fresh_ms_p99", "  their p99 latency (ms)", False),
    ("dns_mx_fresh_per_s", "DNS MX queries per second (a new name each, asked of the server)", True),
    ("dns_mx_fresh_ms_p99", "  their p99 latency (ms)", False),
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

# Round trips hop for hop: the namespace guests and the synthetic guest.
LATENCY = [
    ("ping_ms_median", "ping of the gateway, median (ms)", False),
    ("udp_rr_us_median", "UDP 64-byte request/response, median (us)", False),
    ("tcp_echo_us_median", "TCP connect + 64-byte echo + close, median (us)", False),
    ("ping_ms_p99", "ping of the gateway, p99 (ms)", False),
    ("udp_rr_us_p99", "UDP 64-byte request/response, p99 (us)", False),
    ("tcp_echo_us_p99", "TCP connect + 64-byte echo + close, p99 (us)", False),
    ("tcp_echo_per_s", "TCP connect + 64-byte echo + close per second", True),
    ("dns_per_s", "DNS queries per second (a name the gateway has resolved before)", True),
]

SYNTHETIC = [
    ("download_gbit_s", "download payload rate (Gbit/s)", True),
    ("download_gb_per_cpu_s", "download: GB per bridge CPU-second", True),
    ("upload_gbit_s", "upload payload rate (Gbit/s)", True),
    ("upload_gb_per_cpu_s", "upload: GB per bridge CPU-second", True),
    ("tls_handshakes_per_s", "TLS handshakes a second, one client after another", True),
    ("tls_handshake_bridge_cpu_ms", "  bridge CPU per handshake (ms)", False),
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
    ("verified_gbit_s", "100 MiB download, SHA-256 checked (Gbit/s)", True),
    ("lossy_verified_gbit_s", "the same with frames to the guest dropped (Gbit/s)", True),
    ("lossy_verified_drop_pct", "  frames dropped (%)", False),
]
# Rounds whose SHA-256 matched the server's, shown as "k of n".
CHECKS = [
    ("verified_sha256_equal", "100 MiB download: SHA-256 equal (rounds)"),
    ("lossy_verified_sha256_equal", "with frames dropped: SHA-256 equal (rounds)"),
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


def ratio_to_peers(medians, stack, higher):
    """The stack's median against the best peer's, as "1.23×" (> 1: better)."""
    peers = [medians[p] for p in PEERS if p in medians]
    if stack not in medians or not peers:
        return ""
    best = max(peers) if higher else min(peers)
    own = medians[stack]
    if best <= 0 or own <= 0:
        return ""
    return f"{(own / best if higher else best / own):.2f}×"


def table(samples, metrics, stacks, compared, rows):
    """Markdown lines of one table: a column per stack, then the ratio of
    each compared stack to the best peer; appends CSV rows to `rows`."""
    out = ["| workload | " + " | ".join(stacks) + " | " +
           " | ".join(f"{c} vs best peer" for c in compared) + " |",
           "|---|" + "---|" * (len(stacks) + len(compared))]
    for metric, label, higher in metrics:
        cells, medians = [], {}
        for s in stacks:
            text, med = cell(samples.get((s, metric), []))
            cells.append(text)
            if med is not None:
                medians[s] = med
        if not medians:
            continue
        ratios = [ratio_to_peers(medians, c, higher) for c in compared]
        out.append(f"| {label} | " + " | ".join(cells + ratios) + " |")
        for s in stacks:
            v = samples.get((s, metric), [])
            if v:
                rows.append([s, metric, statistics.median(v), min(v), max(v), len(v)])
    return out


def main():
    raw, meta, summary_path = sys.argv[1:4]
    samples = defaultdict(list)
    with open(raw) as f:
        for row in csv.DictReader(f):
            try:
                samples[(row["stack"], row["metric"])].append(float(row["value"]))
            except ValueError:
                pass
    present = lambda names: [s for s in names if any(k[0] == s for k in samples)]
    stacks = present(STACKS)
    synthetic = present(SYNTHETIC_STACKS)
    compared = [s for s in stacks if s.startswith("netbridge")]
    rows = []

    out = []
    with open(meta) as f:
        out += [f"- {line.strip()}" for line in f if line.strip()]
    out.append("")
    out += table(samples, METRICS, stacks, compared, rows)

    if any(samples.get((s, m)) for s in stacks + synthetic for m, _, _ in LATENCY):
        out.append("")
        out.append("Latency hop for hop (the synthetic guest: the gateway alone, over its WebSocket):")
        out.append("")
        out += table(samples, LATENCY, stacks + synthetic, compared + synthetic, rows)

    synth = [(m, l, h) for m, l, h in SYNTHETIC if any(samples.get((s, m)) for s in synthetic)]
    if synth:
        out.append("")
        out.append("Synthetic guest (netbridge alone, frames straight over the WebSocket on loopback;")
        out.append("synthetic-base: the build bench/run --base names, with every default;")
        out.append("synthetic-opts: netbridge -tcp-options and the guest's SYN with options;")
        out.append("synthetic-sandbox: netbridge -sandbox;")
        out.append("synthetic-tls: netbridge -tls-cert with an ECDSA P-256 certificate, the guest on wss://):")
        out.append("")
        out.append("| measure | " + " | ".join(synthetic) + " |")
        out.append("|---|" + "---|" * len(synthetic))
        for metric, label, _ in synth:
            cells = []
            for s in synthetic:
                v = samples.get((s, metric), [])
                cells.append(cell(v)[0])
                if v:
                    rows.append([s, metric, statistics.median(v), min(v), max(v), len(v)])
            out.append(f"| {label} | " + " | ".join(cells) + " |")
        # The lossy download's rate against the loss-free one, medians.
        cells = []
        for s in synthetic:
            lossy = cell(samples.get((s, "lossy_verified_gbit_s"), []))[1]
            clean = cell(samples.get((s, "verified_gbit_s"), []))[1]
            cells.append(f"{lossy / clean:.2f}" if lossy and clean else "")
        if any(cells):
            out.append("| with frames dropped over without (rate) | " + " | ".join(cells) + " |")
        for metric, label in CHECKS:
            cells = []
            for s in synthetic:
                v = samples.get((s, metric), [])
                cells.append(f"{sum(1 for x in v if x == 1)} of {len(v)}" if v else "")
            if any(cells):
                out.append(f"| {label} | " + " | ".join(cells) + " |")
    print("\n".join(out))

    with open(summary_path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["stack", "metric", "median", "min", "max", "samples"])
        for r in rows:
            w.writerow(r[:2] + [f"{x:.6g}" for x in r[2:5]] + [r[5]])


if __name__ == "__main__":
    main()
