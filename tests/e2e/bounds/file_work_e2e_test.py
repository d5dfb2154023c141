"""File work runs in a pool of its own, on a served instance held to two CPUs, with files made here.

- While the file-work pool is full of slow reads of a hostile PDF's metadata, another user's
  login, a page of books and the health check are answered before that work has drained, and so
  is another user's read of a file's metadata: one user's reads hold only their share of the pool.
- File-metadata reads whose clients left leave no work behind: the queued ones never run, the
  running ones stop in the middle of their decoding, and the server's file-work ledger comes
  back to nothing running and nothing queued.
- Twenty-four 4000x4000 cover uploads at once keep at most the image gate's count of decoded
  pictures alive: the peak resident set grows by a bounded multiple of what one upload takes (a
  picture each would be four times that bound).
- Forty loops of one user over the page list of a comic of 200,000 entries are each refused as
  too large from the kept refusal: its central directory is read once, by the first request,
  and another user's EPUB chapter is answered while the loops run.
- SIGTERM with hostile PDF reads running ends the server with status 0 within its documented
  10 s, the running reads stopped rather than left behind.

Verdicts are counts, statuses, ratios of bytes and the server's own log lines of its file-work
ledger (debug lines of the target folioark_platform::file_work).
"""

import os
import re
import socket
import subprocess
import sys
import threading
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import served  # noqa: E402
import hostile_corpus  # noqa: E402
from bounded_work_e2e_test import parallel, peak_rss, png, reset_peak_rss  # noqa: E402

EXE = None
MiB = 1024 * 1024
CPUS = 2                 # the server runs on this many CPUs (taskset): two file-work threads
PLACES = CPUS            # the image gate's places
SHUTDOWN_LIMIT = 10      # seconds: the stop the command-line reference documents for SIGTERM
COMIC_ENTRIES = 200_000  # pages of the comic past the page list's bound of 100,000
LOOPS = 40               # one user's loops over that comic's page list
LOOP_BOUND = 500         # requests of one loop at most, whatever happens
UPLOADS = 24             # cover uploads at once: four times the bound of PLACES + 4 pictures
ADMIN_PASSWORD = "admin-pass-filework-1"
READER_PASSWORD = "reader-pass-filework-1"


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
        # Each read decodes 256 MiB of blanks into nothing: seconds of one core, a few kilobytes
        # of memory, within the file's budget.
        hostile_corpus.blanks_pdf(os.path.join(books, "blanks.pdf"), "slow", 256 * MiB)
        served.make_epub(os.path.join(books, "plain.epub"), "A Plain Book")
        # 200,000 empty stored pages: 20 MB, twice the page list's bound.
        with zipfile.ZipFile(os.path.join(books, "many-pages.cbz"), "w", zipfile.ZIP_STORED) as z:
            for n in range(COMIC_ENTRIES):
                z.writestr(zipfile.ZipInfo(f"p{n:06}.jpg"), b"")
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        s.cli("import", books, "--library", "1")
        # The first CPUs this test may use, so that a run held off some CPUs keeps off them.
        cpus = sorted(os.sched_getaffinity(0))[:CPUS]
        s.serve("/api/v1/health/live", wrapper=("taskset", "-c", ",".join(str(c) for c in cpus)))
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.reader = s.register_reader(cls.admin, READER_PASSWORD)
        cls.books = {row[1]: row[0] for row in s.sql(
            "SELECT b.id, f.file_name FROM book b JOIN book_file f ON f.book_id = b.id")}
        cls.pid = s.server.pid
        # 64 MB of pixels decoded, far above what a request's body and buffers hold.
        cls.cover = png(4000, 4000, (30, 90, 160))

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

    def metadata_request(self, book, token):
        return (f"GET /api/v1/books/{book}/file-metadata HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Authorization: Bearer {token}\r\n\r\n").encode()

    def open_reads(self, count, tokens=None):
        """`count` file-metadata reads of the slow PDF, each on its own open connection, by the
        users of `tokens` in turn (the administrator alone by default). One user's reads hold at
        most their share of the pool: half its threads."""
        tokens = tokens or [self.admin]
        book = self.book("blanks.pdf")
        socks = []
        for i in range(count):
            sock = socket.create_connection((served.LOOPBACK, self.s.port), timeout=120)
            sock.sendall(self.metadata_request(book, tokens[i % len(tokens)]))
            socks.append(sock)
        return socks

    def read_answers(self, socks):
        """The status of each connection's answer (0 when it closed without one)."""
        lines = []
        for sock in socks:
            got = b""
            while b"\r\n" not in got:
                piece = sock.recv(4096)
                if not piece:
                    break
                got += piece
            parts = got.split(b" ", 2)
            lines.append(int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0)
        return lines

    def wait_queued(self, since, count):
        served.eventually(lambda: sum(1 for kind, _ in self.ledger()[since:] if kind == "queued") >= count, 120)

    def catalogue_answers(self):
        login = self.s.api("POST", "/api/v1/auth/login", {"username": "reader", "password": READER_PASSWORD})[0]
        page = self.s.api("GET", "/api/v1/books/page?page=0&size=20", token=self.reader)[0]
        health = self.s.http("GET", "/healthcheck")[0]
        return login, page, health

    def test_others_are_answered_while_one_users_reads_fill_the_queue(self):
        """One user's twelve slow reads wait behind their own share; meanwhile another user's
        login, page of books and the health check are answered, and so is another user's read of
        a file, which takes the free thread (it once waited for the whole queue): each while most
        of the twelve have not ended. The twelve are answered in the end."""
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
            status, _, body = self.s.http("GET", f"/api/v1/books/{self.book('plain.epub')}/file-metadata",
                                          headers={"Authorization": "Bearer " + self.reader}, timeout=300)
            ended = sum(1 for kind, _ in self.ledger()[since:] if kind == "ended")
            self.assertEqual(status, 200, body[:300])
            self.assertIn(b"A Plain Book", body)
            self.assertLess(ended, 12 - CPUS, "the other user's read waited for the first user's queue")
            # Every read is answered in the end.
            self.assertEqual(self.read_answers(socks), [200] * 12)
        finally:
            for sock in socks:
                sock.close()
        served.eventually(lambda: self.idle(since), 300)

    def wait_running(self, since):
        """Until the ledger shows the pool's threads all taken by the reads queued since `since`."""
        served.eventually(lambda: any(fields.get("running") == str(CPUS) for _, fields in self.ledger()[since:]), 120)

    def outcomes(self, since):
        return [fields.get("outcome") for kind, fields in self.ledger()[since:] if kind == "ended"]

    def test_abandoned_reads_are_stopped_where_they_run(self):
        since = len(self.ledger())
        socks = self.open_reads(16, [self.admin, self.reader])
        self.wait_queued(since, 16)
        # Abandoned once they run: the pool's threads deep in the PDF's stream, the rest queued.
        self.wait_running(since)
        done_before = self.outcomes(since).count("done")
        for sock in socks:
            sock.close()
        served.eventually(lambda: self.idle(since), 120)
        kinds = [kind for kind, _ in self.ledger()[since:]]
        outcomes = self.outcomes(since)
        dropped = kinds.count("given up before it ran")
        # Every read is accounted for; the queued ones never ran, and the running ones stopped in
        # the middle of their decoding rather than going on to its end.
        self.assertEqual(len(outcomes) + dropped, 16, kinds)
        self.assertEqual(outcomes.count("done"), done_before, outcomes)
        self.assertGreaterEqual(outcomes.count("stopped"), 1, outcomes)
        self.assertEqual(self.catalogue_answers(), (200, 200, 200))

    def test_comic_refused_as_too_large_is_refused_again_without_a_read(self):
        """Forty loops of one user over a comic's page list, which the server refuses as too large:
        each answer comes from the refusal kept for the file's stored version, so no loop queues
        file work after the first read, and another user's EPUB chapter is answered meanwhile (it
        once waited 42 s behind the loops' central-directory reads)."""
        comic = self.book("many-pages.cbz")
        path = f"/api/v1/cbx/{comic}/page-info"
        admin_id = str(self.s.sql("SELECT id FROM users WHERE username = 'admin'")[0][0])
        refusal = "Too many pages (more than 100000)"

        def queued_for_admin(since):
            return [f for kind, f in self.ledger()[since:] if kind == "queued" and f.get("user") == admin_id]

        since = len(self.ledger())
        status, body = self.s.api("GET", path, token=self.admin)
        self.assertEqual(status, 400, body)
        self.assertIn(refusal, str(body))
        self.assertEqual(len(queued_for_admin(since)), 1, "the first request reads the central directory once")

        since = len(self.ledger())
        stop = threading.Event()
        answers = [[] for _ in range(LOOPS)]

        def loop(mine):
            while not stop.is_set() and len(mine) < LOOP_BOUND:
                mine.append(self.s.api("GET", path, token=self.admin))

        threads = [threading.Thread(target=loop, args=(answers[i],)) for i in range(LOOPS)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(served.eventually(lambda: all(answers), 120), "the loops never got going")
            headers = {"Authorization": "Bearer " + self.reader}
            chapter = self.s.http("GET", f"/api/v1/epub/{self.book('plain.epub')}/file/OEBPS/c1.xhtml",
                                  headers=headers, timeout=120)
            # Read while every loop still runs: none of them has stopped at its bound.
            running = all(t.is_alive() for t in threads)
        finally:
            stop.set()
            for t in threads:
                t.join(300)
        self.assertEqual(chapter[0], 200, chapter[2][:300])
        self.assertIn(b"A Plain Book begins.", chapter[2])
        self.assertTrue(running, "the chapter was answered only after the loops ended")
        statuses = [status for mine in answers for status, _ in mine]
        self.assertEqual(set(statuses), {400}, statuses)
        self.assertTrue(all(refusal in str(body) for mine in answers for _, body in mine))
        self.assertEqual(queued_for_admin(since), [], "a loop read the comic again")

    def upload_cover(self, book):
        boundary = "filework-boundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.png\"\r\n"
                f"Content-Type: image/png\r\n\r\n").encode() + self.cover + f"\r\n--{boundary}--\r\n".encode()
        status, _, raw = self.s.http("POST", f"/api/v1/books/{book}/metadata/cover/upload", body=body, headers={
            "Authorization": "Bearer " + self.admin, "Content-Type": f"multipart/form-data; boundary={boundary}"},
            timeout=600)
        return status, raw

    def test_many_large_uploads_keep_few_pictures_alive(self):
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
        results = parallel([lambda: self.upload_cover(book)[0]] * UPLOADS)
        many = peak_rss(self.pid) - base
        self.assertEqual(results, [200] * UPLOADS)
        # One picture per request would be UPLOADS times one upload; the gate keeps PLACES alive,
        # beside the request bodies and the library's own buffers.
        self.assertLess(many, (PLACES + 4) * one, f"one upload grew {one} bytes, {UPLOADS} grew {many}")

    def test_zz_sigterm_with_reads_running_ends_within_the_documented_time(self):
        since = len(self.ledger())
        socks = self.open_reads(16, [self.admin, self.reader])
        try:
            self.wait_queued(since, 16)
            self.wait_running(since)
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
        # The reads under way stopped in their decoding: the server did not fall back to ending
        # with file work still running.
        self.assertNotIn("Stopping with file work still running", self.s.server_log())
        self.assertIn("stopped", self.outcomes(since))


def main():
    global EXE
    EXE = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
