#!/usr/bin/env python3
"""One request on the daemon's command pipes, built by hand the way any member of the client
group can build one, and the replies that follow, one JSON line each on standard output, until
the one that answers it (its request id) or one of the command ids --until names.

    ipc_request.py --command NAME|NUMBER [--rid N] [--proof FOLDER] [--cfg FIELD=VALUE ...]
                   [--payload TEXT] [--format Text|Json] [--raw HEX] [--until ID,...]
                   [--timeout SECONDS]

--proof writes the proof file the daemon asks of a folder (mode 0600, the request id) the way
vesk-sdp does; without it a request names folders it proves nothing of. --raw sends the given
bytes as the request's body instead (numbers the schema's types cannot carry). The module
ipc_pb2 (protoc --python_out of common/ipc.proto) lies beside this file.
"""
import argparse
import json
import os
import random
import select
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ipc_pb2 as ipc  # noqa: E402

RUN = "/var/run"


def field_value(descriptor, text):
    if descriptor.type == descriptor.TYPE_STRING:
        return text
    if descriptor.type == descriptor.TYPE_BOOL:
        return text in ("1", "true", "True")
    return int(text, 0)


def read_frames(fd, buffer):
    frames = []
    while len(buffer) >= 4:
        (length,) = struct.unpack(">I", bytes(buffer[:4]))
        if len(buffer) < 4 + length:
            break
        frames.append(bytes(buffer[4:4 + length]))
        del buffer[:4 + length]
    return frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command")
    parser.add_argument("--rid", type=int, default=random.randint(1, 2**32 - 1))
    parser.add_argument("--proof")
    parser.add_argument("--cfg", action="append", default=[])
    parser.add_argument("--payload")
    parser.add_argument("--format")
    parser.add_argument("--raw")
    parser.add_argument("--until", default="")
    parser.add_argument("--timeout", type=float, default=20)
    args = parser.parse_args()

    if args.raw:
        body = bytes.fromhex(args.raw)
    else:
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
        body = cmd.SerializeToString()
    if args.proof:
        path = os.path.join(args.proof, ".vesk-sdp.proof")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        os.write(fd, b"%d\n" % args.rid)
        os.close(fd)

    replies = os.open(os.path.join(RUN, "vesk-sdp.i"), os.O_RDONLY | os.O_NONBLOCK)
    buffer = bytearray()
    try:
        while True:  # what earlier requests left
            buffer += os.read(replies, 65536)
    except BlockingIOError:
        pass
    buffer.clear()
    requests = os.open(os.path.join(RUN, "vesk-sdp.o"), os.O_WRONLY | os.O_NONBLOCK)
    os.write(requests, struct.pack(">I", len(body)) + body)
    os.close(requests)

    until = {int(x) if x.isdigit() else ipc.IPC_Command_Id.Value(x)
             for x in args.until.split(",") if x}
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([replies], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(replies, 65536)
        except BlockingIOError:
            continue
        buffer += chunk
        for frame in read_frames(replies, buffer):
            reply = ipc.IPC_Command()
            reply.ParseFromString(frame)
            print(json.dumps({"id": reply.command_id, "code": reply.command_code,
                              "rid": reply.request_id, "payload": reply.command_payload}),
                  flush=True)
            if (reply.HasField("request_id") and reply.request_id == args.rid) or \
                    reply.command_id in until:
                return 0
    print(json.dumps({"timeout": True}), flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
