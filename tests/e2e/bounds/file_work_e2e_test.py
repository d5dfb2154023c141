"""File work runs in a pool of its own, on a served instance held to two CPUs, with files made here.

- While the file-work pool is full of slow reads of a hostile PDF's metadata, another user's
  login, a page of books and the health check are answered before that work has drained.
- File-metadata reads whose clients left leave no work behind: each one either never ran or
  ended, and the server's file-work ledger comes back to nothing running and nothing queued.
- Forty 6000x6000 cover uploads at once keep at most the image gate's count of decoded pictures
  alive: the peak resident set grows by a bounded multiple of what one upload takes.
- SIGTERM with sixteen hostile PDF reads queued ends the server within its documented 10 s.

Verdicts are counts, statuses, ratios of bytes and the server's own log lines of its file-work
ledger (debug lines of the target folioark_platform::file_work).
"""

import os
import re
import socket
import subprocess
import sys
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import served  # noqa: E402
from bounded_work_e2e_test import parallel, peak_rss, png, reset_peak_rss  # noqa: E402

EXE = None
MiB = 1024 * 1024
CPUS = 2                 # the server runs on this many CPUs (taskset): two file-work threads
PLACES = CPUS            # the image gate's places
SHUTDOWN_LIMIT = 10      # seconds: the stop the README documents for SIGTERM
ADMIN_PASSWORD = "admin-pass-filework-1"
READER_PASSWORD = "reader-pass-filework-1"


def slow_pdf(path, blank_mib):
    """A PDF of a few kilobytes whose XMP stream is [/FlateDecode /FlateDecode /ASCIIHexDecode]
    over `blank_mib` MiB of blanks: reading its metadata decodes all of them into nothing."""
    c = zlib.compressobj(9)
    blanks = b" " * MiB
    inner = b"".join([c.compress(blanks) for _ in range(blank_mib)] + [c.flush()])
    raw = zlib.compress(inner, 9)
    objects = [b"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
               b"<< /Type /Metadata /Subtype /XML /Length %d /Filter [/FlateDecode /FlateDecode /ASCIIHexDecode] >>"
               b"\nstream\n" % len(raw) + raw + b"\nendstream"]
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info << /Title (Slow Blanks) >> >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


LEDGER = re.compile(r"File work (queued|ended|given up before it ran)\b.*")


class FileWork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        served.require_tools("taskset")
        s = cls.s = served.Instance(EXE, "folioark-filework-", {
            "JWT_SECRET": "filework-e2e-secret-0123456789abcdefghijklmnopq",
            "SPDLOG_LEVEL": "info,folioark_platform::file_work=debug"})
        books = os.path.join(s.tmp, "books")
        os.makedirs(books)
        # Each read decodes 256 MiB of blanks: seconds of one core, a few kilobytes of memory.
        slow_pdf(os.path.join(books, "blanks.pdf"), 256)
        served.make_epub(os.path.join(books, "plain.epub"), "A Plain Book")
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        s.cli("import", books, "--library", "1")
        s.serve("/api/v1/health/live", wrapper=("taskset", "-c", ",".join(str(c) for c in range(CPUS))))
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.reader = s.register_reader(cls.admin, READER_PASSWORD)
        cls.books = {row[1]: row[0] for row in s.sql(
            "SELECT b.id, f.file_name FROM book b JOIN book_file f ON f.book_id = b.id")}
        cls.pid = s.server.pid
        cls.cover = png(6000, 6000, (30, 90, 160))

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def ledger(self):
        """The file-work lines of the log so far, as (kind, fields)."""
        out = []
        for line in self.s.server_log().splitlines():
            m = LEDGER.search(line)
            if m:
                out.append((m.group(1), dict(re.findall(r"(\w+)=(\S+)", m.group(0)))))
        return out

    def idle(self, since):
        """Whether the last ledger line after the first `since` says nothing runs or waits."""
        lines = self.ledger()[since:]
        return bool(lines) and lines[-1][1].get("running") == "0" and lines[-1][1].get("waiting") == "0"

    def book(self, name):
        self.assertIn(name, self.books, f"imported: {self.books}")
        return self.books[name]

    def metadata_request(self, book):
        return (f"GET /api/v1/books/{book}/file-metadata HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Bearer {self.admin}\r\n\r\n").encode()

    def open_reads(self, count):
        """`count` file-metadata reads of the slow PDF, each on its own open connection."""
        request = self.metadata_request(self.book("blanks.pdf"))
        socks = []
        for _ in range(count):
            sock = socket.create_connection((served.LOOPBACK, self.s.port), timeout=120)
            sock.sendall(request)
            socks.append(sock)
        return socks

    def wait_queued(self, since, count):
        served.eventually(lambda: sum(1 for kind, _ in self.ledger()[since:] if kind == "queued") >= count, 120)

    def catalogue_answers(self):
        login = self.s.api("POST", "/api/v1/auth/login", {"username": "reader", "password": READER_PASSWORD})[0]
        page = self.s.api("GET", "/api/v1/books/page?page=0&size=20", token=self.reader)[0]
        health = self.s.http("GET", "/healthcheck")[0]
        return login, page, health

    def test_catalogue_answers_while_the_pool_is_full(self):
        since = len(self.ledger())
        socks = self.open_reads(12)
        try:
            self.wait_queued(since, 12)
            answers = self.catalogue_answers()
            # Answered before the file work drained: of twelve slow reads on two threads, most
            # have not ended yet.
            ended = sum(1 for kind, _ in self.ledger()[since:] if kind == "ended")
            self.assertEqual(answers, (200, 200, 200))
            self.assertLess(ended, 12 - CPUS, "the catalogue waited for the file work")
            # Every read is answered in the end.
            for sock in socks:
                got = b""
                while b"\r\n\r\n" not in got:
                    piece = sock.recv(4096)
                    if not piece:
                        break
                    got += piece
                self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:200])
        finally:
            for sock in socks:
                sock.close()
        served.eventually(lambda: self.idle(since), 300)

    def test_abandoned_reads_leave_no_work_behind(self):
        since = len(self.ledger())
        socks = self.open_reads(16)
        self.wait_queued(since, 16)
        ended_before = sum(1 for kind, _ in self.ledger()[since:] if kind == "ended")
        for sock in socks:
            sock.close()
        served.eventually(lambda: self.idle(since), 300)
        kinds = [kind for kind, _ in self.ledger()[since:]]
        ran = kinds.count("ended")
        dropped = kinds.count("given up before it ran")
        # Every read is accounted for, and of those not yet done when their clients left, only
        # the ones on the pool's threads (and one more each, started before the client's end was
        # seen) ran.
        self.assertEqual(ran + dropped, 16, kinds)
        self.assertGreaterEqual(dropped, 16 - ended_before - 2 * CPUS, kinds)
        self.assertEqual(self.catalogue_answers(), (200, 200, 200))

    def upload_cover(self, book):
        boundary = "filework-boundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.png\"\r\n"
                f"Content-Type: image/png\r\n\r\n").encode() + self.cover + f"\r\n--{boundary}--\r\n".encode()
        status, _, raw = self.s.http("POST", f"/api/v1/books/{book}/metadata/cover/upload", body=body, headers={
            "Authorization": "Bearer " + self.admin, "Content-Type": f"multipart/form-data; boundary={boundary}"},
            timeout=600)
        return status, raw

    def test_forty_large_uploads_keep_few_pictures_alive(self):
        book = self.book("plain.epub")
        # The first upload warms the image library; the second is measured alone.
        self.assertEqual(self.upload_cover(book)[0], 200)
        reset_peak_rss(self.pid)
        base = peak_rss(self.pid)
        status, raw = self.upload_cover(book)
        self.assertEqual(status, 200, raw[:300])
        one = max(peak_rss(self.pid) - base, 32 * MiB)
        reset_peak_rss(self.pid)
        base = peak_rss(self.pid)
        results = parallel([lambda: self.upload_cover(book)[0]] * 40)
        forty = peak_rss(self.pid) - base
        self.assertEqual(results, [200] * 40)
        # One picture per request would be forty times one upload; the gate keeps PLACES alive,
        # beside the forty request bodies and the library's own buffers.
        self.assertLess(forty, (PLACES + 4) * one, f"one upload grew {one} bytes, forty grew {forty}")

    def test_zz_sigterm_with_reads_queued_ends_within_the_documented_time(self):
        since = len(self.ledger())
        socks = self.open_reads(16)
        try:
            self.wait_queued(since, 16)
            self.s.server.terminate()
            # The documented bound is the contract: held here, with most of it as margin over
            # the 3 s the server gives file work under way.
            try:
                status = self.s.server.wait(timeout=SHUTDOWN_LIMIT)
            except subprocess.TimeoutExpired:
                self.fail("the server did not end within the documented time")
            self.assertEqual(status, 0)
        finally:
            for sock in socks:
                sock.close()


def main():
    global EXE
    EXE = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
