#!/usr/bin/env python3
"""HTTP/2 clients that ask for something and leave without reading the answer.

usage: h2_abort.py PORT COUNT PATH [PATH ...]

Opens COUNT connections one after another; each sends the preface, its settings and one GET
per PATH, then goes away: closed at once, closed after a first read, reset (linger 0), or
half-closed and read until the server closes.
At the end one well-behaved connection asks for the first PATH and reads the whole answer;
prints "ok STATUS BYTES" when it arrives, and exits 1 when the server stopped answering.
"""
import socket
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    # Literal header field without indexing, name from the static table.
    v = value.encode()
    assert index < 15 and len(v) < 127
    return bytes([index]) + bytes([len(v)]) + v


def request(stream, path):
    block = b"\x82\x86" + literal(4, path) + literal(1, "127.0.0.1")  # GET, http, :path, :authority
    return frame(1, 0x5, stream, block)  # HEADERS, END_STREAM | END_HEADERS


def opening(paths):
    out = PREFACE + frame(4, 0, 0, b"")
    for i, p in enumerate(paths):
        out += request(1 + 2 * i, p)
    return out


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        got = sock.recv(n - len(data))
        if not got:
            raise ConnectionError("closed")
        data += got
    return data


def fetch(port, path):
    """One complete request; returns (status, body bytes)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(PREFACE + frame(4, 0, 0, b"") + request(1, path))
    status, size = None, 0
    while True:
        head = recv_exact(sock, 9)
        length = struct.unpack(">I", b"\x00" + head[:3])[0]
        kind, flags = head[3], head[4]
        stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
        payload = recv_exact(sock, length)
        if kind == 4 and not flags & 1:
            sock.sendall(frame(4, 1, 0, b""))  # acknowledge the server's settings
        elif kind == 1 and stream == 1 and status is None:
            # The first field of a response is :status, usually an indexed static entry.
            first = payload[0]
            status = {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}.get(first, -1)
        elif kind == 0 and stream == 1:
            size += length
            if length:
                increment = struct.pack(">I", length)
                sock.sendall(frame(8, 0, 0, increment) + frame(8, 0, 1, increment))
        elif kind == 3 and stream == 1:
            raise ConnectionError("stream reset")
        elif kind == 7:
            raise ConnectionError("goaway")
        if stream == 1 and flags & 1 and kind in (0, 1):
            sock.close()
            return status, size


def main():
    port, count, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    hello = opening(paths)
    for i in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        except OSError as e:
            print(f"connection {i} refused: {e}", file=sys.stderr)
            return 1
        try:
            sock.sendall(hello)
            way = i % 4
            if way == 1:
                sock.recv(1)
            elif way == 2:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif way == 3:
                # Done sending: the server sees the end of the stream while its answers are
                # still being written, and read.
                sock.shutdown(socket.SHUT_WR)
                sock.settimeout(2)
                while sock.recv(65536):
                    pass
        except OSError:
            pass
        sock.close()
    try:
        status, size = fetch(port, paths[0])
    except (OSError, ConnectionError) as e:
        print(f"server no longer answers: {e}", file=sys.stderr)
        return 1
    print(f"ok {status} {size}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
