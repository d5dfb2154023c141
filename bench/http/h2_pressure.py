#!/usr/bin/env python3
"""Holds HTTP/2 streams open with large header blocks, then drops every connection.

usage: h2_pressure.py PORT CONNECTIONS STREAMS HEADER_BYTES HOLD_SECONDS

Each connection opens STREAMS uploads (POST /wait, no body yet) whose header block carries
HEADER_BYTES of padding; prints "held" once all are sent, keeps them HOLD_SECONDS, then
closes every connection at once.
"""
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(first, bits, value):
    top = (1 << bits) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def field(name, value):
    return b"\x00" + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value


def headers(stream, block):
    out, at, first = b"", 0, True
    while True:
        piece = block[at:at + 16384]
        at += len(piece)
        flags = 0x4 if at >= len(block) else 0
        out += frame(1 if first else 9, flags, stream, piece)
        first = False
        if at >= len(block):
            return out


def main():
    port, conns, streams, size, hold = (int(a) for a in sys.argv[1:6])
    block = (field(b":method", b"POST") + field(b":scheme", b"http") + field(b":path", b"/wait") +
             field(b":authority", b"a") + field(b"x-pad", b"p" * size))
    opening = PREFACE + frame(4, 0, 0, b"") + b"".join(headers(1 + 2 * i, block) for i in range(streams))
    socks = []
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(opening)
        s.setblocking(False)
        socks.append(s)
    print("held", flush=True)
    end = time.time() + hold
    while time.time() < end:
        for s in socks:
            try:
                while s.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.05)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
