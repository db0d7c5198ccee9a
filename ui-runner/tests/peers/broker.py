#!/usr/bin/python3
# Starts a program the way the runner's launcher does, with VESK_BROWSER_BROKER_FD naming an
# inherited descriptor, and plays the browser broker at the other end when that descriptor is
# a SOCK_SEQPACKET socket. Each request (one message: the URL) is logged as "request <url>" to
# --log and answered with the next of --replies:
#   a number (that status byte), two (two bytes), close (closes its end), silent (no answer)
# The last reply repeats. --descriptor picks what the variable names: seqpacket, stream, pipe,
# closed (a number that is not open), or value:TEXT (the variable's text as given).
# Usage: broker.py [--descriptor D] [--replies R,...] [--log FILE] -- program args...
import argparse
import os
import socket
import subprocess
import sys

FD = 10  # the descriptor number the program inherits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--descriptor", default="seqpacket")
    parser.add_argument("--replies", default="0")
    parser.add_argument("--log", default="/dev/null")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    env = dict(os.environ)
    peer = None
    kept = []
    kind = args.descriptor
    if kind.startswith("value:"):
        env["VESK_BROWSER_BROKER_FD"] = kind[len("value:"):]
    else:
        if kind in ("seqpacket", "stream"):
            ours, theirs = socket.socketpair(
                socket.AF_UNIX, socket.SOCK_SEQPACKET if kind == "seqpacket" else socket.SOCK_STREAM)
            peer = ours if kind == "seqpacket" else None
            kept = [ours]
            fd = theirs.fileno()
        elif kind == "pipe":
            r, w = os.pipe()
            kept = [w]
            fd = r
        elif kind == "closed":
            fd = None
        else:
            sys.exit(f"broker.py: unknown descriptor kind {kind}")
        if fd is not None:
            os.dup2(fd, FD, inheritable=True)
        else:
            try:
                os.close(FD)
            except OSError:
                pass
        env["VESK_BROWSER_BROKER_FD"] = str(FD)
    child = subprocess.Popen(command, env=env, pass_fds=(FD,) if kind in ("seqpacket", "stream", "pipe") else ())
    if kind in ("seqpacket", "stream", "pipe"):
        # What the program inherited, so that a test can tell it from whatever the program
        # opens later under the same number.
        print(f"inherited {os.readlink(f'/proc/self/fd/{FD}')}", flush=True)
        os.close(FD)
    print(f"pid {child.pid}", flush=True)
    replies = args.replies.split(",")
    if peer is not None:
        serve(peer, replies, args.log, child)
    status = child.wait()
    del kept
    sys.exit(status if status >= 0 else 128 - status)


def serve(peer, replies, log, child):
    n = 0
    while child.poll() is None:
        peer.settimeout(0.2)
        try:
            url = peer.recv(70000)
        except socket.timeout:
            continue
        except OSError:
            return
        if not url:
            return
        with open(log, "a") as f:
            f.write(f"request {url.decode(errors='replace')}\n")
        reply = replies[min(n, len(replies) - 1)]
        n += 1
        if reply == "two":
            peer.send(b"\x00\x00")
        elif reply == "close":
            peer.close()
            return
        elif reply == "silent":
            continue
        else:
            peer.send(bytes([int(reply)]))


if __name__ == "__main__":
    main()
