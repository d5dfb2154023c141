"""The work one request starts is bounded, on a served instance, with hostile comics made here.

- A Kobo download of a comic converted to EPUB holds one page at a time: the peak resident set
  of the server grows by far less than the pages' inflated size, and a comic that inflates past
  its archive's budget is sent unconverted.
- Cover regenerations share one small pool of child processes: twenty at once (of twenty books)
  never run more children than the pool has places, and regenerations sent on one HTTP/2 connection and reset
  at once start no child beyond those places.
- A page of a solid CB7 is read by inflating the archive only up to that page, counted against
  the archive's budget: the first page of a comic whose later pages inflate past the budget is
  answered, a page beyond the budget is refused, and another reader's request is answered while
  many such reads are in flight.

- A hostile corpus (hostile_corpus.py: many titles, tags and ids; one name repeated 200,000
  times and distinct names past a list's bound in EPUB, FB2 and ComicInfo lists; an MP3 tag frame of
  300,000 values; wide and deep XML; an
  archive entry past its cap; PDF Metadata streams whose filter chains inflate to 1 GiB of zeros
  and 8 GiB of blanks; a gzip FB2 bomb; a ComicInfo of millions of elements) driven as one table
  through every road that reads a file: import, upload, bookdrop, file-metadata, the readers,
  cover regeneration, the Kobo download, write-back and the metadata refresh from the files.
  Each road answers every file with a clear status (never a server fault or no answer), the
  peak resident set grows by less than a stated bound, and another user logs in and reads a
  page of books meanwhile.

Verdicts are counts and bytes: children seen, bytes of peak resident set, statuses.
"""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
import hostile_corpus  # noqa: E402

EXE = None
MiB = 1024 * 1024
PAGE = 50 * MiB            # the largest comic page the server reads
CHILD_PLACES = 2           # the server's pool of child processes
TOKEN = "e2e-bounds-kobo-token-5ecret"
ADMIN_PASSWORD = "admin-pass-bounds-1"
READER_PASSWORD = "reader-pass-bounds-1"
# READER_PASSWORD hashed by bcrypt at its lowest cost, 4: the reader's logins beside every road
# (more than a hundred) are real logins, just quick ones, where the server's own cost of 12
# would spend a quarter of a second of CPU on each.
READER_HASH = "$2b$04$NQ8DwQApSFfT0UktwmR6I.dHSs.YJky7crz3M.k5LRs6ydEHueuz2"


def png(width, height, rgb):
    """A plain RGB PNG, written here without any tool."""
    row = b"\x00" + bytes(rgb) * width
    raw = zlib.compress(row * height, 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def zeros_cbz(path, real_page, zero_pages):
    """A CBZ of one real page and `zero_pages` pages of PAGE zero bytes each, deflated."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("a.png", real_page)
        piece = bytes(MiB)
        for i in range(zero_pages):
            with z.open(f"p{i + 1:03}.jpg", "w") as entry:
                for _ in range(PAGE // MiB):
                    entry.write(piece)


def zeros_cb7(path, work, real_page, zero_pages):
    """A solid CB7: the real page first, then `zero_pages` pages of PAGE zero bytes (sparse files
    as 7z's input, so nothing large is written here)."""
    src = os.path.join(work, os.path.basename(path) + ".src")
    os.makedirs(src)
    with open(os.path.join(src, "a.png"), "wb") as f:
        f.write(real_page)
    names = ["a.png"]
    for i in range(zero_pages):
        name = f"p{i + 1:03}.jpg"
        with open(os.path.join(src, name), "wb") as f:
            f.truncate(PAGE)
        names.append(name)
    list_file = os.path.join(work, os.path.basename(path) + ".list")
    with open(list_file, "w") as f:
        f.write("\n".join(names) + "\n")
    subprocess.run(["7z", "a", "-t7z", "-ms=on", "-mx=1", "-bd", path, "@" + list_file], cwd=src, check=True,
                   capture_output=True, timeout=600)


def status_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return {line.split(":")[0]: line.split(":", 1)[1].strip() for line in f}


def peak_rss(pid):
    return int(status_of(pid)["VmHWM"].split()[0]) * 1024


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def children(pid):
    """The server's children alive at one moment. Each thread's list is read at its own time, so
    a child reaped meanwhile may still be listed: only those that are still the server's
    children after the whole scan count (all of them were alive when the scan ended)."""
    listed = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                listed.update(f.read().split())
        except OSError:
            pass
    return {child for child in listed if parent_of(child) == pid}


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "(gone)"


class Watch:
    """Samples the server's children while a load runs: the most at once and every one seen."""

    def __init__(self, pid):
        self.pid = pid
        self.most = 0
        self.at_most = {}
        self.seen = set()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            now = children(self.pid)
            if len(now) > self.most:
                self.most = len(now)
                self.at_most = {pid: command_of(pid) for pid in now}
            self.seen |= now
            self.stop.wait(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)


def parallel(calls):
    """Runs each call on its own thread; their results in order."""
    results = [None] * len(calls)

    def one(i, call):
        try:
            results[i] = call()
        except Exception as e:  # noqa: BLE001 - reported as the result
            results[i] = e

    threads = [threading.Thread(target=one, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    return results


def h2_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(n, prefix_bits, first=0):
    """An HPACK integer with an N-bit prefix (RFC 7541 5.1)."""
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out = [first | limit]
    n -= limit
    while n >= 128:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def hpack_field(name, value):
    """A literal field without indexing: the name by its static table index, or as a literal."""
    v = value.encode()
    if isinstance(name, int):
        head = hpack_integer(name, 4)
    else:
        n = name.encode()
        head = b"\x00" + hpack_integer(len(n), 7) + n
    return head + hpack_integer(len(v), 7) + v


# What file-metadata answers for each hostile file: the status and a text the answer must hold.
# Files the readers can hold are read in full (linear in their items); the others are refused
# by the budget of their read, naming what went past it.
HOSTILE_READS = {
    "titles.epub": (200, b"Title 199999"),
    # Lists stop at their bound: HOSTILE_LISTS says what each keeps.
    "tags.epub": (200, b'"tag 99"'),
    "ids.epub": (200, b'"Author 99"'),
    "repeated.epub": (200, b"Repeated"),
    "names.epub": (200, b'"Writer 99"'),
    "genres.fb2.gz": (200, b"Genres import"),
    "writers.cbz": (200, b"Writers import"),
    # Counted before the tag library splits the frame into a string per value.
    "values.mp3": (400, b"an ID3v2 text frame holds more than 100 values"),
    "ape-values.mp3": (400, b"an APE tag item holds more than 100 values"),
    "values.m4b": (400, b"an MP4 tag item holds more than 100 values"),
    "wide.epub": (400, b"EPUB holds more than 4000000 items"),
    "deep.epub": (400, b"elements nest more than 256 levels deep"),
    "bomb.epub": (400, b"Entry larger than 52428800 bytes"),
    "zeros.pdf": (400, b"PDF stream decodes past 16777216 bytes"),
    "blanks.pdf": (400, b"PDF inflates past 536870912 bytes"),
    "objstm.pdf": (400, b"PDF stream decodes past 16777216 bytes"),
    "xrefstm.pdf": (400, b"PDF stream decodes past 16777216 bytes"),
    "deep-pages.pdf": (200, b"Hostile import"),
    "bomb.fb2": (400, b"decompressed data larger than 52428800 bytes"),
    "wide-info.cbz": (400, b"Archive holds more than 4000000 items"),
    # The EXTH walk stops at its cap of 500 records, within the budget.
    "exth.mobi": (200, b"Author 99"),
    # Refused before the tag library parses them (it would recurse once per level, or inflate
    # the whole frame).
    "deep.mp3": (400, b"ID3v2 chapter frames nested more than 4 deep"),
    "late.mp3": (400, b"ID3v2 chapter frames nested more than 4 deep"),
    "deep.m4b": (400, b"boxes nested more than 32 deep"),
    "bomb.mp3": (400, b"Audio file inflates past 536870912 bytes"),
    "frames.mp3": (200, b"Frames import"),
    # A million chapter samples declared: past the chapter cap, so the book has none.
    "chapters.m4a": (200, b'"codec":"Mp4"'),
}

def numbered(prefix, count, start=0, step=1):
    return [f"{prefix}{i}" for i in range(start, start + count * step, step)]


# The lists a hostile file yields, read and kept: a name repeated 200,000 times is one name and
# the names read after the bound's hundred are not read; distinct names past the bound keep the
# first hundred.
HOSTILE_LISTS = {
    "repeated.epub": {"authors": ["A B"]},
    "names.epub": {"authors": numbered("Writer ", 100), "categories": numbered("Subject ", 100),
                   "tags": numbered("label ", 100)},
    "genres.fb2.gz": {"authors": ["A B"], "categories": ["sf"]},
    "writers.cbz": {"authors": ["A B"], "tags": numbered("t", 100)},
    "tags.epub": {"tags": numbered("tag ", 100)},
    # Creators whose roles come from refinements: the first hundred with ids are weighed.
    "ids.epub": {"authors": numbered("Author ", 50, 1, 2), "categories": numbered("Subject ", 100)},
}
CATALOGUE_LISTS = {"authors": ("book_metadata_author_mapping", "author", "author_id"),
                   "categories": ("book_metadata_category_mapping", "category", "category_id"),
                   "tags": ("book_metadata_tag_mapping", "tag", "tag_id")}


# The most the peak resident set may grow while one road reads the whole corpus, once per file
# and one file at a time: an unbounded read of one of these files takes gigabytes.
ROAD_GROWTH = 320 * MiB


class HostileRoads:
    """The hostile corpus through every road; mixed into Bounds, so that one server serves the
    whole file (its set-up imports the corpus, which is the import road)."""

    def meanwhile(self):
        """Another user's login and page of books."""
        token = self.s.login("reader", READER_PASSWORD)
        status, _ = self.s.api("GET", "/api/v1/books", token=token)
        return ("meanwhile", status)

    def through(self, road, calls):
        """Runs a road's calls one file at a time beside another user's login and page; the peak
        resident set's growth and every answer."""
        reset_peak_rss(self.pid)
        before = peak_rss(self.pid)
        answers = {}
        progress = threading.Event()

        def run_road():
            try:
                for name, call in calls:
                    answers[name] = call()
                    progress.set()
            finally:
                progress.set()
            return "done"

        def keep_asking():
            # Once before the first answer and once after each: while the road still reads.
            seen = []
            while len(answers) < len(calls):
                seen.append(self.meanwhile())
                progress.wait(600)
                progress.clear()
            seen.append(self.meanwhile())
            return seen

        road_result, asked = parallel([run_road, keep_asking])
        grown = peak_rss(self.pid) - before
        self.assertEqual(road_result, "done", f"{road}: {road_result}")
        self.assertNotIsInstance(asked, Exception, f"{road}: {asked}")
        self.assertTrue(asked and all(status == 200 for _, status in asked), f"{road}: meanwhile {asked}")
        self.assertLess(grown, ROAD_GROWTH, f"{road}: peak resident set grew by {grown} bytes")
        for name, answer in answers.items():
            status = answer[0]
            self.assertTrue(200 <= status < 500, f"{road}, {name}: {answer}\n{self.failures_logged()}")
        return answers

    def hostile_books(self):
        return [(name, self.books[name]) for name in self.corpus]

    def test_import_kept_every_hostile_file_as_a_book(self):
        self.assertEqual(sorted(n for n in self.corpus if n in self.books), sorted(self.corpus))

    def test_file_metadata_answers_each_file_clearly(self):
        def read(book):
            return lambda: self.s.http("GET", f"/api/v1/books/{book}/file-metadata",
                                       headers={"Authorization": "Bearer " + self.reader}, timeout=300)

        answers = self.through("file-metadata", [(name, read(book)) for name, book in self.hostile_books()])
        for name, (status, text) in HOSTILE_READS.items():
            got_status, _, body = answers[name]
            self.assertEqual(got_status, status, f"{name}: {body[:300]}")
            self.assertIn(text, body, name)

    def test_lists_a_file_yields_stop_at_their_bound_in_the_answer_and_the_catalogue(self):
        for name, lists in HOSTILE_LISTS.items():
            book = self.book(name)
            status, _, body = self.s.http("GET", f"/api/v1/books/{book}/file-metadata",
                                          headers={"Authorization": "Bearer " + self.reader}, timeout=300)
            self.assertEqual(status, 200, f"{name}: {body[:300]}")
            read = json.loads(body)
            for key, expected in lists.items():
                self.assertEqual(read.get(key), expected, f"{name}, {key} read")
                mapping, table, column = CATALOGUE_LISTS[key]
                kept = [row[0] for row in self.s.sql(
                    f"SELECT t.name FROM {mapping} m JOIN {table} t ON t.id = m.{column} WHERE m.book_id = ?", (book,))]
                self.assertEqual(sorted(kept), sorted(expected), f"{name}, {key} in the catalogue")

    def test_twenty_reads_of_a_pdf_bomb_cost_little_more_than_one(self):
        book = self.books["zeros.pdf"]

        def read():
            return self.s.http("GET", f"/api/v1/books/{book}/file-metadata",
                               headers={"Authorization": "Bearer " + self.reader}, timeout=300)[0]

        reset_peak_rss(self.pid)
        before = peak_rss(self.pid)
        self.assertEqual(read(), 400)
        one = peak_rss(self.pid) - before
        reset_peak_rss(self.pid)
        before = peak_rss(self.pid)
        results = parallel([read] * 20 + [self.meanwhile])
        twenty = peak_rss(self.pid) - before
        # One user holds a share of the file-work pool (src/platform/runtime/file_work.cpp): at
        # least one job running and kFileWorkUserQueueLimit (16) waiting; on a machine of few
        # cores the rest of the twenty are refused with the pool's 503 instead of waiting.
        self.assertEqual(results[-1], ("meanwhile", 200))
        self.assertTrue(all(r in (400, 503) for r in results[:20]), results)
        self.assertGreaterEqual(results[:20].count(400), 17, results)
        # One read holds at most the packet's cap and its buffers (an unbounded one held over
        # 3 GB), and twenty at once at most twenty such reads beside it.
        self.assertLess(one, 64 * MiB, f"one read grew the peak resident set by {one} bytes")
        self.assertLess(twenty, 2 * one + 20 * 24 * MiB, f"one: {one}, twenty: {twenty}")

    def test_uploads_and_bookdrop_answer_each_file_and_keep_it(self):
        def upload(path, variant):
            fields = {"libraryId": "1", "pathId": "1"} if variant == "upload" else {}
            target = "/api/v1/files/upload" if variant == "upload" else "/api/v1/files/upload/bookdrop"

            def call():
                with open(path, "rb") as f:
                    body, content_type = served.multipart(fields, os.path.basename(path), f.read(),
                                                           "application/octet-stream")
                return self.s.http("POST", target, body, {"Content-Type": content_type,
                                                          "Authorization": "Bearer " + self.admin}, timeout=300)
            return call

        for variant in ("upload", "bookdrop"):
            folder = os.path.join(self.s.tmp, variant)
            answers = self.through(variant, [(name, upload(os.path.join(folder, name), variant))
                                             for name in self.corpus])
            for name, (status, _, body) in answers.items():
                self.assertIn(status, (200, 201, 204), f"{variant}, {name}: {body[:300]}")
        # The bookdrop keeps the authors the files' readers kept (a file of 900,000 authors once
        # made its listing 5.4 MB).
        status, listing = self.s.api("GET", "/api/v1/bookdrop/files?size=100", token=self.admin)
        self.assertEqual(status, 200, listing)
        kept = {os.path.basename(f["filePath"]): f.get("originalMetadata") or {} for f in listing["content"]}
        for name, lists in HOSTILE_LISTS.items():
            self.assertIn(name, kept, sorted(kept))
            # The bookdrop reads a file by its last extension, and has no reader for "gz".
            if "authors" in lists and not name.endswith(".gz"):
                self.assertEqual(kept[name].get("authors"), lists["authors"], f"bookdrop, {name}")

    def test_readers_covers_and_kobo_answer_each_file(self):
        def get(path, headers=None, token=None):
            def call():
                h = dict(headers or {})
                if token:
                    h["Authorization"] = "Bearer " + token
                return self.s.http("GET", path, headers=h, timeout=300)
            return call

        def reader_path(name, book):
            if name.endswith(".epub"):
                return f"/api/v1/epub/{book}/info"
            if name.endswith(".pdf"):
                return f"/api/v1/pdf/{book}/info"
            if name.endswith(".cbz"):
                return f"/api/v1/media/book/{book}/cbx/pages/1"
            return f"/api/v1/books/{book}/download"

        books = self.hostile_books()
        self.through("readers", [(name, get(reader_path(name, book), token=self.reader)) for name, book in books])

        def regenerate(book):
            return lambda: self.s.http("POST", f"/api/v1/books/{book}/regenerate-cover",
                                       headers={"Authorization": "Bearer " + self.admin}, timeout=300)

        self.through("cover regeneration", [(name, regenerate(book)) for name, book in books])
        kobo = {"x-kobo-deviceid": "KOBO-BOUNDS", "User-Agent": "Kobo Touch E2E"}
        self.through("kobo download", [(name, get(f"/api/kobo/{TOKEN}/v1/books/{book}/download", headers=kobo))
                                       for name, book in books])

    def test_write_back_and_refresh_end_for_each_file(self):
        status, body = self.s.api("PUT", "/api/v1/settings", [{"name": "METADATA_PERSISTENCE_SETTINGS", "value": {
            "saveToOriginalFile": {"epub": {"enabled": True, "maxFileSizeInMb": 100},
                                   "pdf": {"enabled": True, "maxFileSizeInMb": 100}}}}], token=self.admin)
        self.assertEqual(status, 200, body)

        def edit(name, book):
            return lambda: self.s.http("PUT", f"/api/v1/books/{book}/metadata",
                                       json.dumps({"metadata": {"title": f"Edited {name}"}}),
                                       {"Content-Type": "application/json", "Authorization": "Bearer " + self.admin},
                                       timeout=300)

        books = self.hostile_books()
        answers = self.through("write-back", [(name, edit(name, book)) for name, book in books])
        for name, (status, _, body) in answers.items():
            self.assertEqual(status, 200, f"write-back, {name}: {body[:300]}")

        # Every write-back ends: rewritten, or failed for good with the book left marked.
        def failed_for_good():
            return {int(n) for n in re.findall(r"Write-back failed for good;[^\n]* book_id=(\d+)", self.s.server_log())}

        def pending():
            return {row[0] for row in self.s.sql("SELECT book_id FROM book_write_back_pending")}

        self.assertTrue(served.eventually(lambda: pending() <= failed_for_good(), 300),
                        f"pending {pending()}, failed {failed_for_good()}\n{self.s.server_log()[-3000:]}")
        by_id = {book: name for name, book in books}
        # Files whose writer refuses to read them stay marked: a PDF whose objects or
        # cross-reference data are a bomb cannot be rewritten (its objects are read to be copied);
        # one whose Metadata stream is a bomb is copied as stored.
        self.assertLessEqual({by_id.get(book, book) for book in pending()},
                             {"bomb.epub", "deep.epub", "wide.epub", "objstm.pdf", "xrefstm.pdf",
                              "bomb.mp3", "deep.m4b", "deep.mp3", "late.mp3", "values.mp3",
                              "ape-values.mp3", "values.m4b"})

        def refresh():
            status, body = self.s.api("POST", "/api/v1/tasks/start", {
                "taskType": "REFRESH_LIBRARY_METADATA", "triggeredByCron": False, "options": {}}, token=self.admin)
            if status not in (200, 202):
                return status, {}, str(body).encode()
            task = body.get("taskId")

            def ended():
                # A finished task moves from the live table into the history.
                return self.s.sql("SELECT status, message FROM task_history WHERE id = ?", (task,))

            done = served.eventually(lambda: ended() and ended()[0][0] in ("COMPLETED", "FAILED"), 600)
            return (200 if done else 599), {}, str(ended()).encode()

        answers = self.through("refresh", [("the library", refresh)])
        self.assertEqual(answers["the library"][0], 200, answers)
        self.assertIn(b"COMPLETED", answers["the library"][2])


class Bounds(HostileRoads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        served.require_tools("7z", "convert")
        s = cls.s = served.Instance(EXE, "folioark-bounds-", {
            "JWT_SECRET": "bounds-e2e-secret-0123456789abcdefghijklmnopqrstu"})
        books = os.path.join(s.tmp, "books")
        os.makedirs(books)
        page = png(64, 96, (200, 40, 40))
        # Under the archive's budget of 512 MiB: 9 pages of zeros.
        zeros_cbz(os.path.join(books, "zeros.cbz"), page, 9)
        # Past it: 12 pages of zeros after the one small page (the import reads what it can).
        zeros_cb7(os.path.join(books, "solid.cb7"), s.tmp, page, 12)
        # A cover of 3000x3000 pixels: each extraction decodes about 26 MiB and resamples it, long
        # enough that twenty regenerations sent at once queue for the pool's places.
        big = os.path.join(s.tmp, "big.jpg")
        subprocess.run(["convert", "-size", "3000x3000", "gradient:navy-gold", big], check=True, capture_output=True,
                       timeout=300)
        # Twenty comics with that cover (each its own file), so that twenty regenerations at
        # once write twenty books' covers.
        for i in range(20):
            with zipfile.ZipFile(os.path.join(books, f"large-cover-{i:02}.cbz"), "w") as z:
                z.write(big, "001.jpg")
                z.writestr("notes.txt", f"copy {i}")
        cls.corpus = hostile_corpus.write_corpus(os.path.join(books, "hostile"), page, "import")
        for variant in ("upload", "bookdrop"):
            hostile_corpus.write_corpus(os.path.join(s.tmp, variant), page, variant)
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        s.cli("import", books, "--library", "1")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_cbx_to_epub', 'true')")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_to_kepub', 'false')")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")
        s.serve("/api/v1/health/live")
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.reader = s.register_reader(cls.admin, READER_PASSWORD)
        reader_id = s.sql("SELECT id FROM users WHERE username = 'reader'")[0][0]
        s.sql("UPDATE users SET password_hash = ? WHERE id = ?", (READER_HASH, reader_id))
        s.sql("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id = ?", (reader_id,))
        s.sql("INSERT INTO kobo_user_settings (user_id, token) VALUES (?, ?)", (reader_id, TOKEN))
        cls.books = {row[1]: row[0] for row in s.sql(
            "SELECT b.id, f.file_name FROM book b JOIN book_file f ON f.book_id = b.id")}
        cls.pid = s.server.pid

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def failures_logged(self):
        return "\n".join(line for line in self.s.server_log().splitlines()
                         if any(word in line.lower() for word in ("warn", "error", "fail")))[-4000:]

    def book(self, name):
        self.assertIn(name, self.books, f"imported: {self.books}")
        return self.books[name]

    def catalogue_answers(self):
        status, body = self.s.api("GET", "/api/v1/books", token=self.reader)
        return status

    def kobo_download(self, book):
        return self.s.http("GET", f"/api/kobo/{TOKEN}/v1/books/{book}/download",
                           headers={"x-kobo-deviceid": "KOBO-BOUNDS", "User-Agent": "Kobo Touch E2E"}, timeout=600)

    def test_comic_conversion_holds_one_page_at_a_time(self):
        book = self.book("zeros.cbz")
        reset_peak_rss(self.pid)
        before = peak_rss(self.pid)
        status, headers, body = self.kobo_download(book)
        grown = peak_rss(self.pid) - before
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers.get("content-type"), "application/epub+zip")
        # Nine pages of 50 MiB were inflated; one of them at a time, with its decoding.
        self.assertLess(grown, 3 * PAGE, f"peak resident set grew by {grown} bytes")
        path = os.path.join(self.s.tmp, "converted.epub")
        with open(path, "wb") as f:
            f.write(body)
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
        self.assertIn("OEBPS/images/page_0001.jpg", names)
        self.assertEqual(len([n for n in names if n.startswith("OEBPS/page_")]), 10)
        self.assertEqual(self.catalogue_answers(), 200)

    def test_cover_regenerations_share_a_small_pool_of_children(self):
        def regenerate(book):
            return lambda: self.s.api("POST", f"/api/v1/books/{book}/regenerate-cover", token=self.admin)[0]

        books = [self.book(f"large-cover-{i:02}.cbz") for i in range(20)]
        with Watch(self.pid) as watch:
            results = parallel([regenerate(book) for book in books] + [self.catalogue_answers])
        self.assertEqual(results, [200] * 21, self.failures_logged())
        self.assertGreaterEqual(watch.most, 1)
        self.assertLessEqual(watch.most, CHILD_PLACES, watch.at_most)
        self.assertEqual(children(self.pid), set())

    def test_regenerations_reset_on_http2_start_no_children_beyond_the_pool(self):
        book = self.book("large-cover-00.cbz")
        path = f"/api/v1/books/{book}/regenerate-cover"
        count = 150
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
        for i in range(count):
            stream = 1 + 2 * i
            # :method POST and :scheme http indexed, then :path, :authority and the credentials.
            block = (b"\x83\x86" + hpack_field(4, path) + hpack_field(1, "127.0.0.1") +
                     hpack_field("authorization", "Bearer " + self.admin))
            out += h2_frame(1, 0x5, stream, block)  # HEADERS with END_STREAM and END_HEADERS
            out += h2_frame(3, 0, stream, struct.pack(">I", 8))  # RST_STREAM CANCEL
        with Watch(self.pid) as watch:
            sock = socket.create_connection((served.LOOPBACK, self.s.port), timeout=60)
            sock.sendall(out)
            # The connection stays open until the server has taken every frame: it answers a PING.
            sock.sendall(h2_frame(6, 0, 0, b"bounds!!"))
            got = b""
            while b"bounds!!" not in got:
                piece = sock.recv(65536)
                if not piece:
                    break
                got += piece
            sock.close()
            served.eventually(lambda: not children(self.pid), 300)
        self.assertLessEqual(len(watch.seen), CHILD_PLACES, f"children started: {len(watch.seen)}")
        self.assertEqual(self.catalogue_answers(), 200)

    def page(self, book, number):
        return self.s.http("GET", f"/api/v1/media/book/{book}/cbx/pages/{number}",
                           headers={"Authorization": "Bearer " + self.reader}, timeout=600)

    def test_solid_cb7_page_reads_stop_at_the_page(self):
        book = self.book("solid.cb7")
        status, _, body = self.page(book, 1)
        self.assertEqual(status, 200)
        self.assertEqual(body, png(64, 96, (200, 40, 40)))
        # Page 11 passes 450 MiB and reads 50; page 12 would pass 500 MiB and read 50 more.
        self.assertEqual(self.page(book, 11)[0], 200)
        status, _, body = self.page(book, 12)
        self.assertEqual(status, 400, body)
        self.assertIn(b"Archive inflates past 536870912 bytes", body)
        # Many readers of it at once, and another reader of the catalogue meanwhile.
        results = parallel([lambda: self.page(book, 1)[0]] * 16 + [lambda: self.page(book, 13)[0]] * 4 +
                           [self.catalogue_answers])
        self.assertEqual(results, [200] * 16 + [400] * 4 + [200], self.failures_logged())


def main():
    global EXE
    EXE = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
