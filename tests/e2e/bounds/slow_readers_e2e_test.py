"""Clients that hold connections without reading, on a served instance whose connection limits
are made small (64 in all, 8 for each caller) so that eight loopback addresses fill them:

- Idle keep-alive connections, HTTP/1.1 and HTTP/2, that asked for one answer and then say
  nothing hold every place the server has: a new client's login from another address is
  answered while they hold, and only a place or two is taken back from them for it.
- Downloads of a 24 MiB book whose clients (a receive buffer of a few kilobytes) read a
  byte now and then hold every place: the same login is answered, the rest of them still hold,
  and the server's resident set grows by no more than its bound.
- HTTP/2 clients that open 100 streams on each connection with a window of nothing and then
  give one byte a stream a round, asking for the API page and for the book: the server's peak
  resident set grows by no more than the declared answer bytes of the whole server and a
  stream's bookkeeping, the login is answered meanwhile, and the streams that stay shut are
  ended: all but the stalled answers each caller may hold.
- Clients that send their request a byte a round hold every place: over HTTP/1.1 a first
  head, a keep-alive connection's next head or a login's body, over HTTP/2 a login's body.
  The same login is answered while they go on, and only a place or two is taken back for it.

Verdicts are counts (answers, streams ended, connections the server still holds) and bytes
against bounds derived from the declared limits, never how long anything took; every wait is
for its condition, bounded.
"""

import http.client
import json
import os
import socket
import struct
import sys
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from h2_client import (ACK, DATA, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PING, PREFACE, RST_STREAM,  # noqa: E402
                       SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE, WINDOW_UPDATE, H2Client, connect, frame,
                       login_from, request_block)

EXE = None
KiB = 1024
MiB = 1024 * KiB

# The server's limits as this test sets them, and what the server declares for the rest.
WHOLE = 64                         # FOLIOARK_MAX_CONNECTIONS
SHARE = 8                          # FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS
HOLDERS = [f"127.0.0.{n}" for n in range(2, 2 + WHOLE // SHARE)]  # eight callers, a share each
NEWCOMER = "127.0.0.50"
ANSWER_BYTES_WHOLE = 64 * MiB      # unread HTTP/2 answer bytes of the whole server
ANSWER_BYTES_PER_CALLER = 8 * MiB  # ... of one caller
STALLED_PER_CALLER = 8             # stalled answers one caller may hold past the stall time
STREAMS = 100                      # concurrent streams of an HTTP/2 connection
# What a stream costs the server besides its answer's bytes (the request, its headers, the
# stream's state in the session), and the allocator's and the runtime's own slack: generous,
# and still a small part of what the streams' answers would be if each were held whole.
STREAM_BOOKKEEPING = 16 * KiB
SLACK = 48 * MiB
# How many holders a new client's login may take back from those holding every place: one for
# its own place, one more if the first one closed ended before the client got in.
GIVEN_BACK = 2
BOOK_BYTES = 24 * MiB
ADMIN_PASSWORD = "admin-pass-slowreaders-1"
READER_PASSWORD = "reader-pass-slowreaders-1"
PATIENCE = 120  # seconds at most for any condition to come about


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * KiB
    raise AssertionError("no VmRSS")


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * KiB
    raise AssertionError("no VmHWM")


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def hex_address(address):
    """An IPv4 address as /proc/net/tcp spells it."""
    return socket.inet_aton(address)[::-1].hex().upper()


def established(port):
    """How many connections the server holds open on `port` with this test's clients (the
    holders and the newcomer): its own ends, ESTABLISHED, each once (the kernel's table may show
    an entry twice when it changes while it is read). Connections of other programs that happen
    to use the same port number (another server's on another loopback address, an outgoing
    connection's own port) are not the server's and are not counted."""
    ours = {hex_address(a) for a in HOLDERS + [NEWCOMER]}
    server = f"{hex_address(served.LOOPBACK)}:{port:04X}"
    ends = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == server and fields[3] == "01" and fields[2].split(":")[0] in ours:
                ends.add((fields[1], fields[2]))
    return len(ends)


def read_http1_answer(sock):
    """Reads one whole HTTP/1.1 answer with a Content-Length; its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError("closed before the answer's head")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError("closed before the answer's end")
        body += got
    return int(lines[0].split()[1])


def big_epub(path, size):
    """An EPUB holding `size` random bytes stored, its one chapter aside."""
    served.make_epub(path, "A Large Book")
    with zipfile.ZipFile(path, "a") as z:
        z.writestr(zipfile.ZipInfo("OEBPS/filler.bin"), os.urandom(size), compress_type=zipfile.ZIP_STORED)


class SlowReaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.s = served.Instance(EXE, "folioark-slowreaders-", {
            "JWT_SECRET": "slowreaders-e2e-secret-0123456789abcdefghijklmn",
            "FOLIOARK_MAX_CONNECTIONS": str(WHOLE),
            "FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS": str(SHARE)})
        books = os.path.join(s.tmp, "books")
        os.makedirs(books)
        big_epub(os.path.join(books, "large.epub"), BOOK_BYTES)
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        s.cli("import", books, "--library", "1")
        s.serve()
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.reader = s.register_reader(cls.admin, READER_PASSWORD)
        cls.book = s.sql("SELECT id FROM book")[0][0]
        cls.pid = s.server.pid
        # The API page's size as served, for the bound of what its unread answers would hold.
        status, _, body = s.http("GET", "/api.html")
        assert status == 200, status
        cls.page_bytes = len(body)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.held = []
        # Every earlier holder gone: the server holds only what this test opens.
        self.assertTrue(served.eventually(lambda: established(self.s.port) == 0, PATIENCE),
                        f"connections left from before: {established(self.s.port)}")

    def tearDown(self):
        for h in self.held:
            h.close()
        self.held = []

    def fail_with_log(self, what):
        self.fail(f"{what}\n--- server log (tail)\n{self.s.server_log()[-4000:]}")

    def login_while_held(self):
        """The newcomer's login while the holders hold every place: answered 200, and the server
        still holds all but GIVEN_BACK of the holders' connections once it is."""
        self.assertEqual(established(self.s.port), WHOLE, "the holders hold every place")
        status = login_from(NEWCOMER, self.s.port, "reader", READER_PASSWORD)
        if status != 200:
            self.fail_with_log(f"the newcomer's login was answered {status}")
        held = established(self.s.port)
        self.assertGreaterEqual(held, WHOLE - GIVEN_BACK, "the login took more places back than its own")

    def test_idle_keep_alive_connections_give_way_to_a_new_client(self):
        port = self.s.port
        for n, source in enumerate(HOLDERS):
            for i in range(SHARE):
                if (n + i) % 2:
                    sock = connect(source, port)
                    sock.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    self.assertEqual(read_http1_answer(sock), 200)
                    self.held.append(sock)
                else:
                    h2 = H2Client(source, port, 65535)
                    h2.ask("/healthcheck")
                    while h2.open and not h2.closed:
                        h2.pump(block=True)
                    self.assertFalse(h2.closed, "an HTTP/2 holder was closed before it was idle")
                    self.held.append(h2)
        # One more from a holder's address is past its share: closed at once.
        extra = connect(HOLDERS[0], port)
        extra.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            self.assertEqual(extra.recv(1), b"", "a connection past the caller's share was served")
        except ConnectionResetError:
            pass
        extra.close()
        self.login_while_held()

    def login_while_trickled(self, trickle):
        """login_while_held, while `trickle` sends each holder its next byte round after round."""
        done = threading.Event()

        def rounds():
            while not done.wait(0.25):
                trickle()

        sender = threading.Thread(target=rounds, daemon=True)
        sender.start()
        try:
            self.login_while_held()
        finally:
            done.set()
            sender.join(timeout=10)

    def test_requests_sent_a_byte_at_a_time_give_way_to_a_new_client(self):
        port = self.s.port
        slow_head = b"GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
        # A body far longer than the rounds the test runs for.
        slow_body = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 4000\r\n\r\n")
        for source in HOLDERS:
            for i in range(SHARE):
                sock = connect(source, port)
                if i % 3 == 0:
                    sock.sendall(slow_head)
                elif i % 3 == 1:
                    # The next head's first bytes come with the first request, so the server
                    # has them before it is done with the first one.
                    sock.sendall(b"GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + slow_head)
                    self.assertEqual(read_http1_answer(sock), 200)
                else:
                    sock.sendall(slow_body + b"{")
                self.held.append(sock)

        def trickle():
            for sock in self.held:
                try:
                    sock.send(b" ", socket.MSG_DONTWAIT)
                except OSError:
                    pass

        self.login_while_trickled(trickle)

    def test_http2_uploads_sent_a_byte_at_a_time_give_way_to_a_new_client(self):
        port = self.s.port
        headers = [("content-type", "application/json"), ("content-length", "4000")]
        clients = []
        for source in HOLDERS:
            for _ in range(SHARE):
                h2 = H2Client(source, port, 65535)
                stream = h2.upload("/api/v1/auth/login", headers)
                h2.send(frame(DATA, 0, stream, b"{"))
                h2.pump()
                clients.append((h2, stream))
                self.held.append(h2)

        def trickle():
            for h2, stream in clients:
                h2.pump()
                h2.send(frame(DATA, 0, stream, b" "))

        self.login_while_trickled(trickle)
        # The uploads that did not give way are still under way: none was ended at a deadline.
        for h2, _ in clients:
            h2.pump()
        going_on = sum(1 for h2, stream in clients if not h2.closed and stream in h2.open)
        self.assertGreaterEqual(going_on, WHOLE - GIVEN_BACK, "the login took more uploads back than its own")

    def test_stalled_downloads_give_way_to_a_new_client_within_a_bounded_memory(self):
        port = self.s.port
        request = (f"GET /api/v1/books/{self.book}/download HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Authorization: Bearer {self.reader}\r\n\r\n").encode()
        before = rss(self.pid)
        reset_peak_rss(self.pid)
        for source in HOLDERS:
            for _ in range(SHARE):
                sock = connect(source, port, rcvbuf=4 * KiB)
                sock.sendall(request)
                head = sock.recv(1024)
                self.assertTrue(head.startswith((b"HTTP/1.1 200", b"HTTP/1.1 206")), head[:64])
                self.held.append(sock)
        # A byte now and then from each, while the newcomer logs in.
        done = threading.Event()

        def trickle():
            while not done.wait(0.5):
                for sock in self.held:
                    try:
                        sock.setblocking(False)
                        sock.recv(1)
                    except OSError:
                        pass

        reader = threading.Thread(target=trickle, daemon=True)
        reader.start()
        try:
            self.login_while_held()
        finally:
            done.set()
            reader.join(timeout=10)
        # The downloads are sent from the page cache; what the server holds for them is its
        # per-connection buffers.
        grown = peak_rss(self.pid) - before
        bound = WHOLE * (STREAM_BOOKKEEPING + 64 * KiB) + SLACK
        print(f"stalled downloads: peak RSS grew by {grown} bytes, bound {bound}", file=sys.stderr)
        self.assertLess(grown, bound, f"peak RSS grew by {grown} bytes, above {bound}")

    def test_http2_streams_with_a_shut_window_hold_only_the_declared_answer_bytes(self):
        port = self.s.port
        auth = [("authorization", "Bearer " + self.reader), ("range", "bytes=0-")]
        before = rss(self.pid)
        reset_peak_rss(self.pid)
        clients = []
        for source in HOLDERS:
            for _ in range(SHARE):
                h2 = H2Client(source, port, 0)
                for i in range(STREAMS):
                    if i % 4 == 3:
                        h2.ask(f"/api/v1/books/{self.book}/download", auth)
                    else:
                        h2.ask("/api.html")
                clients.append(h2)
                self.held.append(h2)
        streams = len(clients) * STREAMS
        for h2 in clients:
            h2.pump()

        # The newcomer logs in on its own thread while the holders go on a byte a stream a round.
        outcome = {}
        login = threading.Thread(target=lambda: outcome.update(
            held_before=established(port), status=login_from(NEWCOMER, port, "reader", READER_PASSWORD),
            held_after=established(port)), daemon=True)
        login.start()
        # The streams that stay shut are ended but for the stalled answers each caller may hold;
        # a stream that got its whole answer a byte at a time would take far more rounds than
        # any bound here.
        # The server ends them a share at a time (each share held until it has stalled, the rest
        # refused once they have waited as long), so how long all of it takes depends on how fast
        # the machine is: the wait goes on while streams are being ended, and gives up only once
        # none has been for PATIENCE (or after a bound of rounds, six minutes of waiting at the least).
        survivors = STALLED_PER_CALLER * len(HOLDERS)
        last_ended = time.monotonic()
        least_open = streams
        peak_open = 0
        for _ in range(3 * PATIENCE * 4):
            for h2 in clients:
                h2.give_each_stream(1)
                h2.pump()
            still = sum(len(h2.open) for h2 in clients)
            peak_open = max(peak_open, still)
            if still <= survivors and not login.is_alive():
                break
            if still < least_open:
                least_open, last_ended = still, time.monotonic()
            elif time.monotonic() - last_ended > PATIENCE and not login.is_alive():
                break
            time.sleep(0.25)
        login.join(timeout=PATIENCE)
        still = sum(len(h2.open) for h2 in clients)
        grown = peak_rss(self.pid) - before
        taken = sum(h2.bytes for h2 in clients)
        print(f"shut HTTP/2 streams: {streams} asked, {peak_open} open at most, {still} left, peak RSS grew by "
              f"{grown} bytes, {taken} taken by the clients", file=sys.stderr)

        if outcome.get("status") != 200:
            self.fail_with_log(f"the newcomer's login was answered {outcome.get('status')}")
        self.assertEqual(outcome["held_before"], WHOLE, "the holders held every place")
        self.assertGreaterEqual(outcome["held_after"], WHOLE - GIVEN_BACK, "the login took more places back than its own")
        self.assertLessEqual(still, survivors, f"{still} of {streams} shut streams still open")
        # What the streams' answers would be if each were held whole, against what the server
        # may hold: the declared answer bytes and each stream's bookkeeping.
        whole_answers = streams * self.page_bytes
        bound = min(ANSWER_BYTES_WHOLE, ANSWER_BYTES_PER_CALLER * len(HOLDERS)) + streams * STREAM_BOOKKEEPING + SLACK
        self.assertLess(bound, whole_answers / 2, "the bound tells a held answer from a bounded one")
        self.assertLess(grown, bound, f"peak RSS grew by {grown} bytes ({taken} taken by the clients), above {bound}")
        self.assertGreater(peak_open, streams // 2, "the streams were open at once")


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
