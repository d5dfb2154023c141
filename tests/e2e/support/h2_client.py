"""A raw client of the server's own sockets, for the tests that hold connections and streams
open on purpose: a TCP connection from a chosen loopback address, a login over HTTP/1.1 from
one, and HTTP/2 framed by hand (a client window the test gives out itself, which no library
client lets a test do), with what the server answered on each stream.
"""

import collections
import http.client
import json
import socket
import struct

import served

def connect(source, port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect((served.LOOPBACK, port))
    return sock


def login_from(source, port, user, password, timeout=120):
    """A login over HTTP/1.1 from `source`: its status (None when no answer came)."""
    conn = http.client.HTTPConnection(served.LOOPBACK, port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request("POST", "/api/v1/auth/login", body=json.dumps({"username": user, "password": password}),
                     headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        answer.read()
        return answer.status
    except OSError:
        return None
    finally:
        conn.close()


# ---- HTTP/2 framing, as a client writes it --------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 3, 4
PADDED, PRIORITY = 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(text):
    raw = text.encode()
    return hpack_integer(len(raw), 7, 0) + raw


def request_block(path, headers=(), post=False):
    # GET (or POST), http, :path (static name 4) and :authority (1) as literals without
    # indexing, then each header as a literal with a new name.
    block = (b"\x83\x86" if post else b"\x82\x86") + hpack_integer(4, 4, 0) + hpack_string(path) + hpack_integer(1, 4, 0) + hpack_string("127.0.0.1")
    for name, value in headers:
        block += b"\x00" + hpack_string(name) + hpack_string(value)
    return block


class H2Client:
    """One HTTP/2 connection from `source`: its streams, and what the server did with them."""

    def __init__(self, source, port, window):
        self.sock = connect(source, port)
        self.open = set()
        self.bytes = 0
        # Each stream's answer: whether its status was 200 or 206 (the server names them by the
        # static table's entries, 0x88 and 0x8a, as the first field), and its body's bytes.
        self.succeeded = {}
        self.received = collections.Counter()
        self.reset = set()
        # The streams the server offers at once (SETTINGS_MAX_CONCURRENT_STREAMS), once told.
        self.max_streams = None
        self.closed = False
        self.buffer = b""
        self.next_id = 1
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, window)))

    def ask(self, path, headers=()):
        stream = self.next_id
        self.next_id += 2
        self.open.add(stream)
        self.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, stream, request_block(path, headers)))
        return stream

    def upload(self, path, headers):
        """Opens a POST stream whose body is still to come."""
        stream = self.next_id
        self.next_id += 2
        self.open.add(stream)
        self.sock.sendall(frame(HEADERS, END_HEADERS, stream, request_block(path, headers, post=True)))
        return stream

    def send(self, data):
        if self.closed:
            return
        try:
            self.sock.sendall(data)
        except OSError:
            self.gone()

    def gone(self):
        self.closed = True
        self.open.clear()

    def give_each_stream(self, n):
        """One WINDOW_UPDATE of `n` bytes for each open stream."""
        self.send(b"".join(frame(WINDOW_UPDATE, 0, s, struct.pack(">I", n)) for s in sorted(self.open)))

    def pump(self, block=False):
        """Reads what has arrived and handles its frames; with `block`, waits for some."""
        if self.closed:
            return
        if block:
            self.sock.settimeout(30)
        else:
            self.sock.setblocking(False)
        try:
            while True:
                got = self.sock.recv(1 << 20)
                if not got:
                    self.gone()
                    break
                self.buffer += got
                if block:
                    break
        except (BlockingIOError, socket.timeout):
            pass
        except OSError:
            self.gone()
        finally:
            if not self.closed:
                self.sock.settimeout(30)
        replies = b""
        while len(self.buffer) >= 9:
            length = struct.unpack(">I", b"\x00" + self.buffer[:3])[0]
            if len(self.buffer) < 9 + length:
                break
            kind, flags = self.buffer[3], self.buffer[4]
            stream = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
            payload = self.buffer[9:9 + length]
            self.buffer = self.buffer[9 + length:]
            if kind == SETTINGS and not flags & ACK:
                for at in range(0, len(payload) - 5, 6):
                    key, value = struct.unpack(">HI", payload[at:at + 6])
                    if key == SETTINGS_MAX_CONCURRENT_STREAMS:
                        self.max_streams = value
                replies += frame(SETTINGS, ACK, 0)
            elif kind == HEADERS and stream not in self.succeeded:
                block = payload
                if flags & PADDED:
                    block = block[1:len(block) - block[0]]
                if flags & PRIORITY:
                    block = block[5:]
                self.succeeded[stream] = bool(block) and block[0] in (0x88, 0x8A)
            elif kind == PING and not flags & ACK:
                replies += frame(PING, ACK, 0, payload)
            elif kind == DATA:
                self.bytes += length
                self.received[stream] += length
                if length:
                    # The connection's window is given back; each stream's is the test's to give.
                    replies += frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", length))
            elif kind == RST_STREAM:
                self.open.discard(stream)
                self.reset.add(stream)
            elif kind == GOAWAY:
                last = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                self.open = {s for s in self.open if s <= last}
            if kind in (DATA, HEADERS) and flags & END_STREAM:
                self.open.discard(stream)
        if replies:
            self.send(replies)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
