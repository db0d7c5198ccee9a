#!/usr/bin/python3
"""A desktop UI as far as diagnostics go: connects to the daemon's UI socket, asks for one
diagnostics run and prints the text report of the result.

    diagnostics-ui.py --proto-dir DIR [--socket PATH] [--timeout SECONDS] [--protoc PATH]

The frames are the UI socket's (a 4-byte big-endian length, then a packed IPC_Command); the
bindings of common/ipc.proto and diagnostics.proto below --proto-dir are made with protoc into a
private temporary folder at each start, so nothing generated lives in the tree. Frames other
than Diagnostics (the pushes a UI gets on connecting) are passed over.

Output: "acknowledged", then "result: ..." with the overall status, the number of checks and the
seconds since the request, the report text, and last "check ids: ..." in result order. Exit
status 0 with a result; 1 when the daemon refused, answered with an error, or sent nothing in
time (the reason on standard output); 2 on a usage or set-up fault.
"""
import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The daemon refuses bodies above this (platform/ipc's frame reader); a larger announced length
# is a broken stream, never a reason to allocate.
MAX_BODY = 4 * 1024 * 1024


def load_bindings(proto_dir, protoc, out_dir):
    subprocess.run([protoc, f"--proto_path={proto_dir}", f"--python_out={out_dir}",
                    os.path.join(proto_dir, "common", "ipc.proto"),
                    os.path.join(proto_dir, "diagnostics.proto")], check=True)
    sys.path.insert(0, os.path.join(out_dir, "common"))
    sys.path.insert(0, out_dir)
    import ipc_pb2  # noqa: E402
    import diagnostics_pb2  # noqa: E402
    return ipc_pb2, diagnostics_pb2


class Frames:
    """Reads one frame after another from a stream socket, each within the overall deadline."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buffer = bytearray()

    def _fill(self, size):
        while len(self.buffer) < size:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the daemon closed the UI connection")
            self.buffer += chunk

    def next(self):
        self._fill(4)
        (length,) = struct.unpack(">I", bytes(self.buffer[:4]))
        if length > MAX_BODY:
            raise ConnectionError(f"a frame of {length} bytes announced")
        self._fill(4 + length)
        body = bytes(self.buffer[4:4 + length])
        del self.buffer[:4 + length]
        return body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--socket", default="/var/run/vesk-sdp-ui.sock")
    # A run ends by its 55 s limit; the rest is the acknowledgement and the result's way back.
    parser.add_argument("--timeout", type=float, default=70)
    parser.add_argument("--protoc", default=shutil.which("protoc") or "protoc")
    args = parser.parse_args()

    out_dir = tempfile.mkdtemp(prefix="vesk-diagnostics-ui.")
    try:
        try:
            ipc, diagnostics = load_bindings(args.proto_dir, args.protoc, out_dir)
        except (OSError, subprocess.CalledProcessError, ImportError) as error:
            print(f"cannot make the message bindings: {error}")
            return 2
        return ask(args, ipc, diagnostics)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def ask(args, ipc, diagnostics):
    request = ipc.IPC_Command()
    request.command_id = ipc.Diagnostics
    request.request_id = random.randint(1, 2**32 - 1)
    body = request.SerializeToString()
    started = time.monotonic()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            sock.settimeout(5)
            sock.connect(args.socket)
            sock.sendall(struct.pack(">I", len(body)) + body)
        except OSError as error:
            print(f"cannot reach the daemon's UI socket {args.socket}: {error}")
            return 1
        frames = Frames(sock, started + args.timeout)
        acknowledged = False
        while True:
            try:
                frame = frames.next()
            except TimeoutError:
                print(f"no {'result' if acknowledged else 'acknowledgement'} "
                      f"within {args.timeout:g} s")
                return 1
            except (OSError, ConnectionError) as error:
                print(f"the UI connection failed: {error}")
                return 1
            reply = ipc.IPC_Command()
            reply.ParseFromString(frame)
            if reply.command_id != ipc.Diagnostics:
                continue
            if reply.command_code != 0:
                print(f"the daemon answered with code {reply.command_code}: "
                      f"{reply.command_payload}")
                return 1
            if reply.response_format != ipc.Protobuf:
                if not acknowledged and reply.request_id == request.request_id:
                    acknowledged = True
                    print("acknowledged")
                continue
            if not acknowledged:
                print("a result came before the acknowledgement")
                return 1
            result = diagnostics.DiagnosticRunResult()
            result.ParseFromString(reply.protobuf_payload)
            overall = diagnostics.OverallStatus.Name(result.overall_status)
            print(f"result: {overall.removeprefix('OVERALL_STATUS_')}, "
                  f"{len(result.checks)} checks, {time.monotonic() - started:.1f} s "
                  f"after the request")
            print(result.report_text, end="" if result.report_text.endswith("\n") else "\n")
            print("check ids: " + " ".join(check.id for check in result.checks))
            return 0
    finally:
        sock.close()


if __name__ == "__main__":
    sys.exit(main())
