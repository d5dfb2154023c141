"""What one request may start, against `folioark serve`, measured on the running process:

- KOReader progress uploads with a Hardcover push towards a loopback endpoint that accepts
  connections and never answers: 300 uploads of one book hold one connection; one user's
  uploads of more books than the user's share of the push bound hold at most that share, and
  other users' pushes still go until together they hold the bound in all, past which a push
  is dropped; the server's threads and open files stay
  near where they were, and another user is answered meanwhile; uploads that arrive while a
  push runs leave one more push, with the latest progress;
- the anonymous listing of every icon's content, eight at once over 100 icons of about 1 MB:
  the server's peak memory (VmHWM, reset through /proc/PID/clear_refs) grows by less than
  one such listing would hold in memory;
- 60 custom-font uploads at once against the quota of 50: exactly 50 are stored;
- an author auto-match naming one author 500 times looks the author up once, and 501 names
  are refused with 400 before anything is looked up.

Usage: request_bounds_e2e.py /path/to/folioark
"""

import http.client
import json
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from koreader_client import KOReaderClient  # noqa: E402

EXE = None
PASSWORD = "bounded-admin-pass-1"
READER_PASSWORD = "bounded-reader-pass-1"
KO_USER = "bounded-ereader"
KO_PASSWORD = "bounded-ko-pass"
# The server's bound on Hardcover pushes outstanding at once, one user's share of it, and the
# bound on the fonts kept.
MAX_PUSHES = 32
USER_PUSHES = 8
# The other readers: with the first, enough to fill the bound in all, and one more.
OTHER_READERS = MAX_PUSHES // USER_PUSHES
MAX_FONTS = 50
BOOKS = MAX_PUSHES + 8
ICONS = 100
ICON_BYTES = 1_000_000
MIB = 1024 * 1024


class HardcoverEndpoint:
    """A loopback stand-in for Hardcover's GraphQL API, spoken over plain sockets so that it sees
    each connection: requests for the silent book (SILENT_ID) are read and never answered, and
    the connections holding one are counted, now and at most; requests for the answered book
    (ANSWERED_ID) get a book of 1000 pages without a library entry, and the page counts of the
    reads they record are kept in order. While `gate` is clear, the first lookup of the answered
    book waits for it."""

    SILENT_ID = 4242
    ANSWERED_ID = 777

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.silent_open = 0
        self.silent_peak = 0
        self.answered_lookups = 0
        self.read_pages = []
        self.gate = threading.Event()
        self.held = []
        self.lock = threading.Lock()
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/v1/graphql"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _requests(self, conn):
        """Each request's JSON body, until the peer closes."""
        data = b""
        while True:
            end = data.find(b"\r\n\r\n")
            if end >= 0:
                head = data[:end].decode("latin-1").lower()
                length = 0
                for line in head.split("\r\n"):
                    if line.startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                if len(data) >= end + 4 + length:
                    body, data = data[end + 4:end + 4 + length], data[end + 4 + length:]
                    yield json.loads(body or b"{}")
                    continue
            piece = conn.recv(65536)
            if not piece:
                return
            data += piece

    def _answer(self, body):
        query, variables = body.get("query", ""), body.get("variables", {})
        if "GetBookWithEditions" in query:
            with self.lock:
                self.answered_lookups += 1
                first = self.answered_lookups == 1
            if first:
                self.gate.wait(120)
            return {"data": {"books": [{"id": self.ANSWERED_ID, "pages": 1000, "editions": [{"id": 5, "pages": 1000}]}]}}
        if "GetUserBookAndReads" in query:
            return {"data": {"me": [{"user_books": []}]}}
        if "InsertUserBook(" in query:
            return {"data": {"insert_user_book": {"user_book": {"id": 9, "status_id": 2, "edition_id": 5,
                                                                 "user_book_reads": []}, "error": None}}}
        if "InsertUserBookRead" in query:
            with self.lock:
                self.read_pages.append(variables["userBookReadObject"]["progress_pages"])
            return {"data": {"insert_user_book_read": {"user_book_read": {"id": 1}, "error": None}}}
        return {"data": {}}

    def _serve(self, conn):
        silent = False
        try:
            for body in self._requests(conn):
                if body.get("variables", {}).get("bookId") == self.SILENT_ID:
                    silent = True
                    with self.lock:
                        self.silent_open += 1
                        self.silent_peak = max(self.silent_peak, self.silent_open)
                    while conn.recv(65536):
                        pass
                    return
                answer = json.dumps(self._answer(body)).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             str(len(answer)).encode() + b"\r\n\r\n" + answer)
        except OSError:
            pass
        finally:
            if silent:
                with self.lock:
                    self.silent_open -= 1

    def silent_at_most(self):
        with self.lock:
            return self.silent_peak

    def stop(self):
        self.gate.set()
        self.sock.close()
        with self.lock:
            for conn in self.held:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()


class Served(served.Instance):
    def __init__(self):
        self.hardcover = HardcoverEndpoint()
        # The author catalogue knows no author.
        self.authors = served.JsonStub(lambda request: [])
        super().__init__(EXE, "folioark-bounded-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "bounded-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz",
            "FOLIOARK__METADATA__ENDPOINTS__HARDCOVER": self.hardcover.url,
            "FOLIOARK__METADATA__ENDPOINTS__AUDNEXUS": self.authors.base})

    def start(self):
        books = os.path.join(self.tmp, "books")
        os.makedirs(books)
        for n in range(BOOKS):
            served.make_epub(os.path.join(books, f"book-{n:02}.epub"), f"Bounded Book {n:02}", "Ann Author")
        served.make_epub(os.path.join(books, "answered.epub"), "Answered Book", "Ann Author")
        self.cli("db", "migrate")
        self.add_admin_and_library(PASSWORD, path="/books")
        self.cli("import", books, "--library", "1")
        self.cli("user", "add", "reader", "--password", READER_PASSWORD)
        for n in range(OTHER_READERS):
            self.cli("user", "add", f"reader{n}", "--password", READER_PASSWORD)
        self.sql("UPDATE user_permissions SET permission_sync_koreader = 1")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 1 FROM users WHERE username LIKE 'reader%'")
        # Every book is known to Hardcover, so that every push calls out.
        self.sql("UPDATE book_metadata SET hardcover_book_id = ? WHERE title LIKE 'Bounded Book %'",
                 (str(HardcoverEndpoint.SILENT_ID),))
        self.sql("UPDATE book_metadata SET hardcover_book_id = ? WHERE title = 'Answered Book'",
                 (str(HardcoverEndpoint.ANSWERED_ID),))
        document_of = "SELECT bf.current_hash FROM book_file bf JOIN book_metadata bm ON bm.book_id = bf.book_id "
        self.documents = [row[0] for row in self.sql(document_of + "WHERE bm.title LIKE 'Bounded Book %' ORDER BY bm.title")]
        assert len(self.documents) == BOOKS, self.documents
        (self.answered_document,), = self.sql(document_of + "WHERE bm.title = 'Answered Book'")
        self.serve()
        self.admin = self.login("admin", PASSWORD)
        self.reader = self.login("reader", READER_PASSWORD)
        self.ko_users = [KO_USER] + [f"{KO_USER}-{n}" for n in range(OTHER_READERS)]
        for name, ko_user in zip(["reader"] + [f"reader{n}" for n in range(OTHER_READERS)], self.ko_users):
            token = self.reader if name == "reader" else self.login(name, READER_PASSWORD)
            for method, path, body in (("PUT", "/api/v1/koreader-users/me", {"username": ko_user, "password": KO_PASSWORD}),
                                       ("PATCH", "/api/v1/koreader-users/me/sync", {"enabled": True}),
                                       ("PUT", "/api/v1/hardcover-sync-settings",
                                        {"hardcoverSyncEnabled": True, "hardcoverApiKey": "hc-token"})):
                status, answer = self.api(method, path, body, token)
                assert status in (200, 204), (name, path, status, answer)

    def status_value(self, key):
        with open(f"/proc/{self.server.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {key} in the server's status")

    def open_files(self):
        return len(os.listdir(f"/proc/{self.server.pid}/fd"))

    def stop(self):
        self.close()
        self.hardcover.stop()
        self.authors.stop()


SERVED = None


def setUpModule():
    global SERVED
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


def in_parallel(count, call):
    results = [None] * count

    def run(i):
        try:
            results[i] = call(i)
        except Exception as e:  # noqa: BLE001 - reported as the result
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return results


class HardcoverPushes(unittest.TestCase):
    def test_uploads_hold_one_call_per_book_and_at_most_the_bound_in_all(self):
        client = KOReaderClient(SERVED.port, KO_USER, KO_PASSWORD)
        threads_before = SERVED.status_value("Threads")
        files_before = SERVED.open_files()

        # 300 uploads of one book: the first push waits on the endpoint, the others join it.
        # Twenty devices at a time, fifteen uploads each.
        statuses = in_parallel(20, lambda d: [client.push(SERVED.documents[0], f"/body/p[{d}]", (d * 15 + u + 1) / 1000)[0]
                                              for u in range(15)])
        self.assertEqual(statuses, [[200] * 15] * 20)
        self.assertTrue(served.eventually(lambda: SERVED.hardcover.silent_at_most() >= 1),
                        "the first push to reach the endpoint")
        self.assertEqual(SERVED.hardcover.silent_at_most(), 1, "one book's pushes take turns on one call")

        # One upload for each of the other books: at most the user's share of the bound are
        # outstanding at once, the rest dropped and logged.
        for document in SERVED.documents[1:]:
            self.assertEqual(client.push(document, "/body/p[1]", 0.25)[0], 200)
        self.assertTrue(served.eventually(lambda: SERVED.hardcover.silent_at_most() >= USER_PUSHES),
                        "the user's share of pushes to reach the endpoint")
        self.assertTrue(served.eventually(lambda: "too many of the user's pushes outstanding" in SERVED.server_log()),
                        "the dropped pushes to be logged")
        self.assertEqual(SERVED.hardcover.silent_at_most(), USER_PUSHES)

        # Meanwhile another user is answered, and the process holds what it held.
        status, libraries = SERVED.api("GET", "/api/v1/libraries", token=SERVED.admin)
        self.assertEqual(status, 200, libraries)
        self.assertLessEqual(SERVED.status_value("Threads"), threads_before + 4)
        self.assertLessEqual(SERVED.open_files(), files_before + USER_PUSHES + 16)

        # The other readers' pushes still go, each reader's within its share, until together
        # they hold the bound in all; then a reader holding none has its push dropped too.
        others = [KOReaderClient(SERVED.port, name, KO_PASSWORD) for name in SERVED.ko_users[1:]]
        for n, other in enumerate(others[:-1]):
            for document in SERVED.documents[n * USER_PUSHES:(n + 1) * USER_PUSHES]:
                self.assertEqual(other.push(document, "/body/p[1]", 0.5)[0], 200)
        self.assertTrue(served.eventually(lambda: SERVED.hardcover.silent_at_most() >= MAX_PUSHES),
                        "the bound in all of pushes to reach the endpoint")
        self.assertEqual(others[-1].push(SERVED.documents[0], "/body/p[1]", 0.5)[0], 200)
        self.assertTrue(served.eventually(lambda: "too many pushes outstanding" in SERVED.server_log()),
                        "the push past the bound in all to be logged")
        self.assertEqual(SERVED.hardcover.silent_at_most(), MAX_PUSHES)
        self.assertLessEqual(SERVED.open_files(), files_before + MAX_PUSHES + 16)


    def test_coalesced_uploads_push_the_latest_progress_once_the_running_push_ends(self):
        client = KOReaderClient(SERVED.port, KO_USER, KO_PASSWORD)
        # Before the silent books fill the bound: the tests run in name order, this one first.
        self.assertEqual(client.push(SERVED.answered_document, "/body/p[1]", 0.1)[0], 200)
        self.assertTrue(served.eventually(lambda: SERVED.hardcover.answered_lookups >= 1),
                        "the first push to look the book up")
        for fraction in (0.2, 0.3, 0.4):
            self.assertEqual(client.push(SERVED.answered_document, "/body/p[2]", fraction)[0], 200)
        SERVED.hardcover.gate.set()
        self.assertTrue(served.eventually(lambda: len(SERVED.hardcover.read_pages) >= 2),
                        "both pushes to record their read")
        self.assertEqual(SERVED.hardcover.read_pages, [100, 400])
        self.assertEqual(SERVED.hardcover.answered_lookups, 2)


class IconListing(unittest.TestCase):
    def test_eight_listings_of_every_icon_hold_less_than_one_listing_in_memory(self):
        filler = "a" * (ICON_BYTES - len("<svg></svg>"))
        for n in range(ICONS):
            status, body = SERVED.api("POST", "/api/v1/icons", {"svgName": f"icon-{n:03}", "svgData": f"<svg>{filler}</svg>"},
                                      SERVED.admin)
            self.assertEqual(status, 200, body)
        baseline = SERVED.status_value("VmRSS")
        with open(f"/proc/{SERVED.server.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now

        def listing(i):
            conn = http.client.HTTPConnection(served.LOOPBACK, SERVED.port, timeout=120)
            try:
                conn.request("GET", "/api/v1/icons/all/content")
                resp = conn.getresponse()
                if i == 0:
                    return resp.status, json.loads(resp.read())
                size = 0
                while True:
                    piece = resp.read(256 * 1024)
                    if not piece:
                        return resp.status, size
                    size += len(piece)
            finally:
                conn.close()

        results = in_parallel(8, listing)
        status, first = results[0]
        self.assertEqual(status, 200)
        self.assertEqual(sorted(first), [f"icon-{n:03}" for n in range(ICONS)])
        self.assertEqual(first["icon-007"], f"<svg>{filler}</svg>")
        length = len(json.dumps(first, separators=(",", ":")).encode())
        for status, size in results[1:]:
            self.assertEqual((status, size), (200, length))
        grown_kib = SERVED.status_value("VmHWM") - baseline
        print(f"peak memory grew by {grown_kib} KiB during eight listings", file=sys.stderr)
        # One listing kept whole would hold every icon (100 MB) at least once; eight together,
        # each holding one icon at a time, stay below that.
        self.assertLess(grown_kib * 1024, ICONS * ICON_BYTES,
                        f"peak memory grew by {grown_kib} KiB during the listings")
        status, _ = SERVED.api("GET", "/api/v1/libraries", token=SERVED.admin)
        self.assertEqual(status, 200)


class FontQuota(unittest.TestCase):
    def test_sixty_uploads_at_once_store_exactly_the_quota(self):
        def upload(i):
            boundary = f"font-boundary-{i}"
            font = b"\x00\x01\x00\x00" + os.urandom(64)
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f{i}.ttf\"\r\n"
                    f"Content-Type: font/ttf\r\n\r\n").encode() + font + f"\r\n--{boundary}--\r\n".encode()
            status, _, raw = SERVED.http("POST", "/api/v1/custom-fonts/upload", body, {
                "Authorization": "Bearer " + SERVED.admin, "Content-Type": f"multipart/form-data; boundary={boundary}"})
            return status, raw

        results = in_parallel(60, upload)
        stored = [r for r in results if r[0] == 200]
        refused = [r for r in results if r[0] == 400]
        self.assertEqual((len(stored), len(refused)), (MAX_FONTS, 60 - MAX_FONTS), results)
        for _, raw in refused:
            self.assertIn(b"Font quota exceeded (max 50)", raw)
        status, fonts = SERVED.api("GET", "/api/v1/custom-fonts", token=SERVED.admin)
        self.assertEqual((status, len(fonts)), (200, MAX_FONTS))


def author_searches():
    return sum(1 for r in SERVED.authors.requests if r["path"].startswith("/authors?"))


class AuthorAutoMatch(unittest.TestCase):
    def test_a_repeated_author_is_looked_up_once_and_a_longer_list_is_refused(self):
        (author_id,), = SERVED.sql("SELECT id FROM author WHERE name = 'Ann Author'")
        status, body = SERVED.api("POST", "/api/v1/authors/auto-match", [author_id] * 501, SERVED.admin)
        self.assertEqual(status, 400, body)
        self.assertIn("Too long a list", body)
        self.assertEqual(author_searches(), 0)

        status, _, events = SERVED.http("POST", "/api/v1/authors/auto-match", json.dumps([author_id] * 500), {
            "Authorization": "Bearer " + SERVED.admin, "Content-Type": "application/json"}, timeout=120)
        self.assertEqual(status, 200)
        self.assertEqual(events.strip(), b"", "the catalogue knows no author: nothing is matched")
        self.assertEqual(author_searches(), 1)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
