#!/usr/bin/env python3
"""Writes the window icon a UI bundle brings: a plain 64x64 PNG, made at build time so that no
binary fixture sits in the tree. Usage: make-icon.py OUT.png"""
import struct
import sys
import zlib


def chunk(kind: bytes, data: bytes) -> bytes:
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main() -> None:
    size = 64
    row = b"\x00" + bytes((0x1F, 0x27, 0x2E)) * size  # filter byte, then RGB pixels
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(row * size))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
