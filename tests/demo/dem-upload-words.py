#!/usr/bin/env python3
"""One upload of the monitoring daemon's last-mile report in plain words: reads the report as
`protoc --decode=proto.tunnel_last_mile_info` prints it (stdin) and writes one line per measured
destination: its address, what measured it, the share of lost samples and the shortest round
trip.

    dem-upload-words.py [--need ADDRESS ...] [--min-rtt MS] < decoded.txt

Exits with 1 when a --need address has no sampled result in the upload, or (with --min-rtt) when
its result lost samples or has a round trip below MS milliseconds.
"""
import argparse
import sys


def blocks(lines):
    """The destinations blocks of the text, each as a dict with the transport of its stats."""
    stack, found = [], []
    for raw in lines:
        line = raw.strip()
        if line.endswith("{"):
            stack.append((line[:-1].strip(), {}))
        elif line == "}":
            name, fields = stack.pop()
            if name == "destinations":
                found.append(fields)
            elif name == "last_mile_stats":
                for destination in fields.get("_destinations", []):
                    destination["transport"] = fields.get("spm_transport_type", "?")
            if name == "destinations" and stack:
                stack[-1][1].setdefault("_destinations", []).append(fields)
        elif ":" in line and stack:
            key, value = line.split(":", 1)
            stack[-1][1][key.strip()] = value.strip().strip('"')
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--need", action="append", default=[])
    parser.add_argument("--min-rtt", type=int)
    args = parser.parse_args()
    destinations = blocks(sys.stdin)
    ok = True
    for d in destinations:
        print("%s (%s, %s over %s): %s%% lost, rtt %s ms, %s samples" % (
            d.get("destination", "?"), d.get("spm_destination_type", "?"),
            d.get("spm_monitor_type", "?"), d.get("transport", "?"), d.get("packet_loss", "?"),
            d.get("rtt", "?"), d.get("sample_count", "0")))
    for address in args.need:
        sampled = [d for d in destinations
                   if d.get("destination") == address and int(d.get("sample_count", "0")) > 0]
        if not sampled:
            ok = False
        elif args.min_rtt is not None:
            ok = ok and all(d.get("packet_loss") == "0" and int(d.get("rtt", "0")) >= args.min_rtt
                            for d in sampled)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
