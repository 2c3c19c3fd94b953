#!/usr/bin/python3
"""Parses a Prometheus text exposition on standard input with
prometheus_client's own parser and prints one line per sample:
NAME{LABEL=VALUE,...}<TAB>VALUE, labels sorted, and one line per family:
# FAMILY<TAB>TYPE. A text the parser refuses ends with status 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        print(f"# {family.name}\t{family.type}")
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}}\t{s.value!r}")
except Exception as e:  # the parser's refusals are plain exceptions
    print(f"unparsable: {e}", file=sys.stderr)
    sys.exit(1)
