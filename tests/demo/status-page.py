#!/usr/bin/env python3
"""Prints the client's status page ("getstatus.json", as the PoP fetched it through the tunnel)
in plain words and checks it against what the demo knows of the connection. Every mismatch is
named; the exit status is 1 when there is one.

    status-page.py PAGE --pop-name NAME --pop-address ADDRESS
                   --internal-ip ADDRESS --connected-after EPOCH_SECONDS
"""
import argparse
import json
import sys
import time


def clock_seconds(text):
    """Seconds of an "HH:MM:SS" text (hours unbounded); None when it is not one."""
    parts = text.split(":") if isinstance(text, str) else []
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        return None
    hours, minutes, seconds = (int(p) for p in parts)
    return hours * 3600 + minutes * 60 + seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--pop-name", required=True)
    parser.add_argument("--pop-address", required=True)
    parser.add_argument("--internal-ip", required=True)
    parser.add_argument("--connected-after", type=int, required=True)
    args = parser.parse_args()

    try:
        with open(args.page, encoding="utf-8") as f:
            page = json.load(f)
        info, stats = page["info"], page["stats"]
        library = page["version"]["vesklib"]
        counters = stats["info"]
        if not all(isinstance(part, dict) for part in (info, stats, library, counters)):
            raise TypeError("a part of the page is not an object")
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"the status page is not the client's status: {e!r}")
        return 1

    duration = clock_seconds(stats.get("duration"))
    last_read = clock_seconds(stats.get("last_read_sec"))
    print(f"state: {stats.get('state')}; connected via an office: {stats.get('connected_via_office')}")
    print(f"PoP: {info.get('pop_name')} (id {info.get('pop_id')}) at {info.get('pop_address')}")
    print(f"tunnel address: {info.get('internal_ip')}; DNS servers: {info.get('dns1')}, "
          f"{info.get('dns2')}")
    print(f"signed in for {stats.get('duration')}; last heard from the PoP "
          f"{stats.get('last_read_sec')} ago; tunnels on this run: {stats.get('sub_sessions_num')}")
    print(f"received {stats.get('bio_rx_bytes')} bytes ({stats.get('bio_rx_bytes_Mb')} MiB) in "
          f"{stats.get('rx_packets')} packets, sent {stats.get('bio_tx_bytes')} bytes "
          f"({stats.get('bio_tx_bytes_Mb')} MiB) in {stats.get('tx_packets')} packets")
    print(f"round trip: {stats.get('rtt_n')} samples, last {stats.get('rtt_last')} ms "
          f"(min {stats.get('rtt_min')}, average {stats.get('rtt_avg')}, "
          f"max {stats.get('rtt_max')})")
    print("keepalives: {}; read/write errors: {}/{}; unknown/unsupported tunnel commands: "
          "{}/{}".format(counters.get("COUNTER_KEEPALIVES"), counters.get("COUNTER_ERR_SSL_READ"),
                         counters.get("COUNTER_ERR_SSL_WRITE"),
                         counters.get("COUNTER_ERR_UNKNOWN_TUN_CMD_V2"),
                         counters.get("COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2")))
    print(f"library revision {library.get('pbs_git_revision')}, built {library.get('build_date')}")

    wrong = []
    expected = {"pop_name": args.pop_name, "pop_address": args.pop_address,
                "internal_ip": args.internal_ip}
    for key, value in expected.items():
        if info.get(key) != value:
            wrong.append(f"{key} is {info.get(key)!r}, the connection's is {value!r}")
    if stats.get("state") != "STATE_AUTHENTICATED":
        wrong.append(f"state is {stats.get('state')!r} while signed in")
    # The session starts at its sign-in, which came after the connect began.
    longest = int(time.time()) - args.connected_after
    if duration is None or duration > longest:
        wrong.append(f"duration {stats.get('duration')!r} is longer than the {longest} s "
                     "since the connect began")
    if last_read is None or last_read > longest:
        wrong.append(f"last read {stats.get('last_read_sec')!r} is before the connect began")
    for key in ("bio_rx_bytes", "bio_tx_bytes", "rx_packets", "tx_packets"):
        if not isinstance(stats.get(key), int) or stats[key] <= 0:
            wrong.append(f"{key} is {stats.get(key)!r} after traffic went through the tunnel")
    for line in wrong:
        print(f"WRONG: {line}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
