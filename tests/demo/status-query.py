#!/usr/bin/env python3
"""Asks one DNS TXT question over UDP, the way steering asks a PoP for its status, and prints
the first string of the answer (nothing and exit status 1 when none comes within a second).

    status-query.py ADDRESS PORT NAME
"""
import os
import socket
import struct
import sys


def main():
    address, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    query_id = struct.unpack("!H", os.urandom(2))[0]
    question = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    message = struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + question + struct.pack(
        "!HH", 16, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1.0)
        s.sendto(message, (address, port))
        try:
            answer = s.recv(4096)
        except socket.timeout:
            return 1
    got_id, flags, _, count = struct.unpack("!HHHH", answer[:8])
    if got_id != query_id or not flags & 0x8000 or count == 0:
        return 1
    # The answer's first record follows the echoed question: name pointer, type, class, ttl,
    # length, then the TXT strings.
    at = 12 + len(question) + 4
    at += 2 if answer[at] & 0xC0 == 0xC0 else answer.index(b"\0", at) + 1 - at
    at += 10
    print(answer[at + 1:at + 1 + answer[at]].decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
