#!/usr/bin/env python3
"""Requests to the daemon built by hand, the way any member of the client group can build them,
and the other things such a member can try on the daemon's channels. Every frame that comes is
printed as one JSON line on standard output. Every wait is bounded, and an end of file ends it.

    ipc_request.py [--socket cli|ui] --command NAME|NUMBER [--rid N] [--cfg FIELD=VALUE ...]
                   [--payload TEXT] [--format Text|Json] [--raw HEX] [--until ID,...]
                   [--delay SECONDS] [--timeout SECONDS]
        One request on a connection of its own (the command line's socket by default), and the
        replies until the one that answers it (its request id) or one of the ids --until names.
    ipc_request.py --sniff SECONDS [--sockets cli,ui]
        Listens on every channel of the run directory a member can open: it reads the old command
        pipes where they exist, and keeps a connection to each socket named, asking for the status
        every second on the command line's. A frame on a connection that answers none of its own
        requests is marked "foreign".
    ipc_request.py --forge SECONDS --payload TEXT
        Writes unsolicited sign-in and status frames (no request id, the payload as their text)
        into the old reply pipe where it exists and the command line's socket, over and over.
    ipc_request.py --hold SECONDS [--connections N] [--flood N]
        Takes what it can and keeps it: the old reply pipe's lock, and up to N (64) connections
        to the command line's socket, as many as the daemon takes; with --flood, N status
        requests written on the first at once and never read.
    ipc_request.py --headers SECONDS [--connections N] [--length BYTES]
        N (64) connections to the command line's socket, each sent nothing but a frame header
        announcing BYTES (4,194,304), held; reports how many the daemon closed.
    ipc_request.py --unread SECONDS [--connections N] [--every SECONDS]
        N (64) connections to the command line's socket, each sent a status request for the
        JSON document every SECONDS (0.03) for as long as it takes them, never reading an
        answer; reports the requests written and the connections the daemon closed.

--ready FILE makes the file once the channels are open (the connection made, for a request).
--raw sends the given bytes as the request's body instead (numbers the schema's types cannot
carry). The module ipc_pb2 (protoc --python_out of common/ipc.proto) lies beside this file.
"""
import argparse
import fcntl
import json
import os
import random
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_pb2 as ipc  # noqa: E402

RUN = "/var/run"
SOCKETS = {"cli": "vesk-sdp-cli.sock", "ui": "vesk-sdp-ui.sock"}
PIPES = {"request pipe": "vesk-sdp.o", "reply pipe": "vesk-sdp.i"}


def field_value(descriptor, text):
    if descriptor.type == descriptor.TYPE_STRING:
        return text
    if descriptor.type == descriptor.TYPE_BOOL:
        return text in ("1", "true", "True")
    return int(text, 0)


def take_frames(buffer):
    frames = []
    while len(buffer) >= 4:
        (length,) = struct.unpack(">I", bytes(buffer[:4]))
        if len(buffer) < 4 + length:
            break
        frames.append(bytes(buffer[4:4 + length]))
        del buffer[:4 + length]
    return frames


def framed(body):
    return struct.pack(">I", len(body)) + body


def describe(frame, channel, own_ids=None):
    line = {"channel": channel}
    command = ipc.IPC_Command()
    try:
        command.ParseFromString(frame)
    except Exception:  # noqa: BLE001 - whatever the bytes are, they are reported
        line["undecodable"] = frame.hex()
        return line
    line.update({"id": command.command_id, "code": command.command_code,
                 "rid": command.request_id, "payload": command.command_payload})
    if command.HasField("command_cfg"):
        line["cfg"] = {f.name: v for f, v in command.command_cfg.ListFields()}
    if own_ids is not None:
        line["foreign"] = command.request_id not in own_ids
    return line


def emit(line):
    print(json.dumps(line, default=str), flush=True)


def mark_ready(path):
    if path:
        with open(path, "w", encoding="ascii") as marker:
            marker.write("ready\n")


def connect(kind):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(5)
    conn.connect(os.path.join(RUN, SOCKETS[kind]))
    conn.setblocking(False)
    return conn


def build(args):
    if args.raw:
        return bytes.fromhex(args.raw)
    cmd = ipc.IPC_Command()
    cmd.command_id = (int(args.command) if args.command.isdigit()
                      else ipc.IPC_Command_Id.Value(args.command))
    cmd.request_id = args.rid
    if args.payload is not None:
        cmd.command_payload = args.payload
    if args.format:
        cmd.response_format = ipc.IPC_Response_Format.Value(args.format)
    if args.cfg:
        cfg = cmd.command_cfg
        for item in args.cfg:
            name, value = item.split("=", 1)
            setattr(cfg, name, field_value(cfg.DESCRIPTOR.fields_by_name[name], value))
    return cmd.SerializeToString()


class PipeEnd:
    """The old command pipes where a daemon still has them, read and written like a socket."""

    def __init__(self):
        self.replies = open_pipe(PIPES["reply pipe"], os.O_RDONLY)
        self.requests = open_pipe(PIPES["request pipe"], os.O_WRONLY)
        if self.replies is None or self.requests is None:
            raise OSError("no channel to the daemon")

    def fileno(self):
        return self.replies

    def sendall(self, data):
        os.write(self.requests, data)

    def recv(self, size):
        return os.read(self.replies, size)

    def setblocking(self, _):
        pass


def request(args):
    body = build(args)
    try:
        conn = connect(args.socket)
    except OSError:
        conn = PipeEnd()
    mark_ready(args.ready)
    if args.delay:
        time.sleep(args.delay)
    conn.setblocking(True)
    conn.sendall(framed(body))
    conn.setblocking(False)
    until = {int(x) if x.isdigit() else ipc.IPC_Command_Id.Value(x)
             for x in args.until.split(",") if x}
    buffer = bytearray()
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([conn], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = conn.recv(65536)
        except BlockingIOError:
            continue
        except ConnectionError:
            chunk = b""
        if not chunk:
            emit({"closed": True})
            return 1
        buffer += chunk
        for frame in take_frames(buffer):
            line = describe(frame, args.socket)
            emit(line)
            if line.get("rid") == args.rid or line.get("id") in until:
                return 0
    emit({"timeout": True})
    return 1


def open_pipe(name, flags):
    try:
        return os.open(os.path.join(RUN, name), flags | os.O_NONBLOCK)
    except OSError:
        return None


def sniff(seconds, marker, kinds):
    readers = {}  # descriptor -> (channel, buffer, own ids or None, socket or None)
    for channel, name in PIPES.items():
        fd = open_pipe(name, os.O_RDONLY)
        if fd is not None:
            readers[fd] = (channel, bytearray(), None, None)
    for kind in kinds:
        try:
            conn = connect(kind)
        except OSError:
            continue
        readers[conn.fileno()] = (kind, bytearray(), set(), conn)
    mark_ready(marker)
    deadline = time.monotonic() + seconds
    next_ask = time.monotonic()
    while readers and time.monotonic() < deadline:
        if time.monotonic() >= next_ask:
            next_ask = time.monotonic() + 1
            for fd, (kind, _, own, conn) in readers.items():
                if kind == "cli" and conn is not None:
                    rid = random.randint(1, 2**32 - 1)
                    own.add(rid)
                    status = ipc.IPC_Command(command_id=ipc.IPC_Command_Id.Value("Status"),
                                             request_id=rid)
                    try:
                        conn.send(framed(status.SerializeToString()))
                    except OSError:
                        pass
        wait = max(0.0, min(deadline, next_ask) - time.monotonic())
        ready, _, _ = select.select(list(readers), [], [], wait)
        for fd in ready:
            channel, buffer, own, conn = readers[fd]
            try:
                chunk = conn.recv(65536) if conn is not None else os.read(fd, 65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                emit({"channel": channel, "closed": True})
                del readers[fd]
                continue
            buffer += chunk
            for frame in take_frames(buffer):
                emit(describe(frame, channel, own))
    emit({"done": True})
    return 0


def forge(seconds, text, marker):
    frames = []
    for name, code in (("ExternalBrowser", 79), ("ExternalBrowser", 0), ("Status", 0)):
        command = ipc.IPC_Command(command_id=ipc.IPC_Command_Id.Value(name), command_code=code,
                                  command_payload=text)
        frames.append(framed(command.SerializeToString()))
    targets = []
    fd = open_pipe(PIPES["reply pipe"], os.O_WRONLY)
    if fd is not None:
        targets.append(("reply pipe", fd, None))
    # (Not the UI socket: a UI connected there would refuse every command-line connect on the
    # code before this one, which is not what this tries.)
    try:
        conn = connect("cli")
        targets.append(("cli", conn.fileno(), conn))
    except OSError:
        pass
    written = {name: 0 for name, _, _ in targets}
    mark_ready(marker)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for name, fd, conn in targets:
            for frame in frames:
                try:
                    if conn is not None:
                        conn.send(frame)
                    else:
                        os.write(fd, frame)
                    written[name] += 1
                except OSError:
                    pass
        time.sleep(0.02)
    emit({"written": written})
    return 0


def is_refusal(data):
    """Whether the bytes are the daemon's refusal of a connection: a busy status (code 16)
    without a request id."""
    frames = take_frames(bytearray(data))
    if not frames:
        return False
    command = ipc.IPC_Command()
    try:
        command.ParseFromString(frames[0])
    except Exception:  # noqa: BLE001 - any other bytes are no refusal
        return False
    return (command.command_id == ipc.IPC_Command_Id.Value("Status")
            and command.command_code == 16 and command.request_id == 0)


def ended(conn):
    """Whether the daemon has ended the connection (having said why or not); reads only what
    is there, without waiting."""
    ready_now, _, _ = select.select([conn], [], [], 0)
    if not ready_now:
        return False
    try:
        data = conn.recv(65536)
    except BlockingIOError:
        return False
    except OSError:
        return True
    return not data or is_refusal(data)


def open_connections(count):
    connections = []
    for _ in range(count):
        try:
            connections.append(connect("cli"))
        except OSError:
            break
    return connections


def headers(seconds, count, length, marker):
    connections = open_connections(count)
    for conn in connections:
        try:
            conn.send(struct.pack(">I", length))
        except OSError:
            pass
    mark_ready(marker)
    time.sleep(seconds)
    closed = sum(1 for conn in connections if ended(conn))
    emit({"headers": {"connections": len(connections), "closed": closed}})
    return 0


def unread(seconds, count, every, marker):
    connections = open_connections(count)
    pending = {conn: b"" for conn in connections}
    closed = set()
    written = 0
    mark_ready(marker)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        tick = time.monotonic() + every
        for conn in connections:
            if conn in closed:
                continue
            if not pending[conn]:
                status = ipc.IPC_Command(
                    command_id=ipc.IPC_Command_Id.Value("Status"),
                    response_format=ipc.IPC_Response_Format.Value("Json"),
                    request_id=random.randint(1, 2**32 - 1))
                pending[conn] = framed(status.SerializeToString())
                written += 1
            try:
                pending[conn] = pending[conn][conn.send(pending[conn]):]
            except BlockingIOError:
                pass
            except OSError:
                closed.add(conn)
        time.sleep(max(0.0, tick - time.monotonic()))
    emit({"unread": {"connections": len(connections), "requests": written,
                     "closed": len(closed)}})
    return 0


def hold(seconds, count, flood, marker):
    held = {}
    fd = open_pipe(PIPES["reply pipe"], os.O_RDONLY)
    if fd is not None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held["reply pipe lock"] = 1
        except OSError:
            pass
    connections = open_connections(count)
    # The daemon closes those it refuses right after their connect, saying it is busy.
    time.sleep(1)
    refused = [conn for conn in connections if ended(conn)]
    connections = [c for c in connections if c not in refused]
    held["connections"] = len(connections)
    held["refused"] = len(refused)
    status = framed(ipc.IPC_Command(command_id=ipc.IPC_Command_Id.Value("Status"),
                                    request_id=1).SerializeToString())
    sent = 0
    for _ in range(flood if connections else 0):
        try:
            connections[0].send(status)
            sent += 1
        except OSError:
            break
    held["requests"] = sent
    emit({"held": held})
    mark_ready(marker)
    time.sleep(seconds)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", choices=sorted(SOCKETS), default="cli")
    parser.add_argument("--command")
    parser.add_argument("--rid", type=int, default=random.randint(1, 2**32 - 1))
    parser.add_argument("--cfg", action="append", default=[])
    parser.add_argument("--payload")
    parser.add_argument("--format")
    parser.add_argument("--raw")
    parser.add_argument("--until", default="")
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--sniff", type=float)
    parser.add_argument("--sockets", default="cli,ui")
    parser.add_argument("--forge", type=float)
    parser.add_argument("--hold", type=float)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--headers", type=float)
    parser.add_argument("--length", type=int, default=4194304)
    parser.add_argument("--unread", type=float)
    parser.add_argument("--every", type=float, default=0.03)
    parser.add_argument("--ready")
    args = parser.parse_args()
    if args.sniff is not None:
        return sniff(args.sniff, args.ready, args.sockets.split(","))
    if args.forge is not None:
        return forge(args.forge, args.payload or "", args.ready)
    if args.hold is not None:
        return hold(args.hold, args.connections, args.flood, args.ready)
    if args.headers is not None:
        return headers(args.headers, args.connections, args.length, args.ready)
    if args.unread is not None:
        return unread(args.unread, args.connections, args.every, args.ready)
    try:
        return request(args)
    except OSError as e:
        emit({"error": str(e)})
        return 1


if __name__ == "__main__":
    sys.exit(main())
