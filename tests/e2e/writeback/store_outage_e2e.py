"""`folioark serve` on an S3-compatible store (s3rver) that cannot be reached for a while, with the
tests' fault-injecting proxy in between:

- a metadata edit while every store request is reset or left hanging answers 200; its
  write-back fails, keeps the book's mark and is tried again, so that once the store is back
  the stored EPUB carries the new title without another edit;
- the same with the server stopped during the outage: the next start writes the edit back;
- a write-back the store refuses (403) is logged as failed for good and keeps its mark with the
  reason; a start does not try it again but counts it, and the book's next edit writes it;
- a write-back whose PUT the store keeps but answers 500, or whose check is answered 500, ends
  with the rows naming the stored file whole: the download is the recorded file, new title;
- a server killed (SIGKILL) after a write-back's PUT was stored, its answer lost and the HEAD
  checking it held, leaves the store holding bytes the row does not name; started again with an
  emptied cache, the resumed write-back records what it had sent, the download is the recorded
  file and the edit reaches the file;
- a deletion of books while every DELETE is reset answers with `failedFileDeletions` naming
  every book, having sent the removal of one key (with its retries) instead of one per key.

The test waits for conditions (log lines, the stored file, the proxy's counts), bounded, never
for a guessed time, and asserts no elapsed time.

Usage: store_outage_e2e.py /path/to/folioark
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

PASSWORD = "store-outage-admin-1"
# Short limits of the test's own, so that each failed attempt ends soon; the retries of the
# write-back follow the server's own schedule, from a first wait of one second instead of fifteen
# (each later one twice the wait before, as the server's).
LIMITS = {"STORAGE_CONNECT_TIMEOUT_MS": "2000", "STORAGE_FIRST_BYTE_TIMEOUT_MS": "3000",
          "STORAGE_IDLE_TIMEOUT_MS": "3000", "STORAGE_OPERATION_TIMEOUT_MS": "6000",
          "FOLIOARK_TEST_WRITE_BACK_FIRST_RETRY_SECONDS": "1"}
RETRY_LINE = "Write-back failed; it is retried later"
# The attempts of one removal: the first and the client's retries (at most six), each of which the
# HTTP client may send once more on a new connection when the kept-alive one was reset. Two
# books without the bound: 22 keys, each with its attempts.
ATTEMPTS_OF_ONE_KEY = 2 * 7
OUTAGES = [
    ("every connection is reset", [{"action": "reset"}]),
    ("every request hangs", [{"action": "stall"}]),
]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Bench(served.StoreBench):
    def __init__(self, exe):
        super().__init__(served.Instance(exe, "folioark-store-outage-", {
            "LOG_LEVEL": "info", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "store-outage-secret-0123456789abcdefghijklmnopqrstuvwxyz", **LIMITS}))
        self.token = None

    def start(self):
        served.require_tools("aws", "pandoc", "convert")
        inst = self.inst
        self.start_store()
        inst.add_admin_and_library(PASSWORD)
        make = os.path.join(inst.tmp, "make")
        drop = os.path.join(inst.tmp, "drop")
        os.makedirs(make)
        os.makedirs(drop)
        served.cover_jpg("cover.jpg", cwd=make)
        for n in range(1, 5):
            md = os.path.join(make, f"book{n}.md")
            with open(md, "w") as f:
                f.write(f"---\ntitle: Before Outage {n}\nauthor: Ann Author\nlang: en\n---\n\n# One\n\nText {n}.\n")
            subprocess.run(["pandoc", md, "-o", os.path.join(drop, f"book{n}.epub"), "--epub-cover-image", "cover.jpg"],
                           cwd=make, check=True, timeout=120, capture_output=True)
        inst.cli("import", drop, "--library", "1")
        inst.serve()
        self.token = inst.login("admin", PASSWORD)

    def books(self):
        return [row[0] for row in self.inst.sql("SELECT id FROM book ORDER BY id")]

    def stored_title(self, book, key=None):
        """The title of the book's EPUB as the bucket holds it (under the key its row names, or
        `key`), read past the proxy; None while a read overlaps a write of the object (s3rver
        writes it in place, so such a read is cut or mixes two), which a caller takes for "not
        yet"."""
        if key is None:
            (key,), = self.inst.sql("SELECT object_key FROM book_file WHERE book_id = ?", (book,))
        out = os.path.join(self.inst.tmp, f"stored-{book}.epub")
        try:
            self.s3.s3api("get-object", "--bucket", self.s3.bucket, "--key", key, out)
            return served.epub_title(out)
        except (AssertionError, zipfile.BadZipFile, zlib.error, StopIteration, AttributeError, UnicodeDecodeError):
            return None

    def served_file(self, book):
        """The book's download as the server sends it, or None when the server cut it."""
        got = self.inst.http_whole("GET", f"/api/v1/books/{book}/download",
                                   headers={"Authorization": "Bearer " + self.token})
        if got is None or got[0] != 200:
            return None
        return got[2]

    def pending(self, book):
        return self.inst.sql("SELECT failed FROM book_write_back_pending WHERE book_id = ?", (book,))

    def retries_logged(self):
        return self.inst.server_log().count(RETRY_LINE)

    def edit_title(self, book, title):
        status, body = self.inst.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {"title": title}},
                                     token=self.token)
        check(status == 200, f"edit during the outage: {status} {body}")


def an_edit_during_an_outage_reaches_the_file_once_the_store_is_back(bench, book, name, rules):
    title = f"Edited While {name}"
    logged = bench.retries_logged()
    bench.proxy.set_rules(rules)
    bench.edit_title(book, title)
    check(served.eventually(lambda: bench.retries_logged() > logged, 120),
          f"{name}: no retry was scheduled: {bench.inst.server_log()[-3000:]}")
    check(bench.pending(book) == [(None,)], f"{name}: the mark is kept for the retry: {bench.pending(book)}")
    bench.proxy.clear()
    check(served.eventually(lambda: bench.stored_title(book) == title and not bench.pending(book), 180),
          f"{name}: the stored title is {bench.stored_title(book)!r}, pending {bench.pending(book)}: "
          f"{bench.inst.server_log()[-3000:]}")


# A write-back the store takes but whose answer, or the check after it, is lost.
LOST_ANSWERS = [
    ("its PUT is stored and answered 500", [{"method": "PUT", "action": "status", "status": 500, "after_forward": True}]),
    ("the HEAD checking it answers 500 seven times", [{"method": "HEAD", "action": "status", "status": 500, "times": 7}]),
]


def a_write_back_whose_answer_is_lost_leaves_the_book_readable(bench, book):
    for n, (name, rules) in enumerate(LOST_ANSWERS):
        title = f"Answer Lost {n}"
        bench.proxy.set_rules(rules)
        bench.edit_title(book, title)
        # The rows name the stored file whole (its size, tag and hash together) or the old one:
        # the write-back ends, and the download is the recorded file.
        done = served.eventually(lambda: not bench.pending(book) and bench.stored_title(book) == title, 120)
        hits = bench.proxy.state()["rules"][0]["hits"]
        bench.proxy.clear()
        check(hits >= 1, f"{name}: the fault was never met")
        check(done, f"{name}: stored title {bench.stored_title(book)!r}, pending {bench.pending(book)}: "
                    f"{bench.inst.server_log()[-3000:]}")
        (recorded,), = bench.inst.sql("SELECT current_hash FROM book_file WHERE book_id = ?", (book,))
        served_file = bench.served_file(book)
        check(served_file is not None, f"{name}: the download is cut: {bench.inst.server_log()[-3000:]}")
        check(served_file is not None and hashlib.sha256(served_file).hexdigest() == recorded,
              f"{name}: the download is not the recorded file")
        with tempfile.NamedTemporaryFile(suffix=".epub", dir=bench.inst.tmp, delete=False) as f:
            f.write(served_file)
        check(served.epub_title(f.name) == title, f"{name}: the downloaded file's title")


def an_edit_left_by_a_server_stopped_during_the_outage_is_written_at_the_next_start(bench, book):
    title = "Edited Before The Restart"
    logged = bench.retries_logged()
    bench.proxy.set_rules([{"action": "reset"}])
    bench.edit_title(book, title)
    check(served.eventually(lambda: bench.retries_logged() > logged, 120), bench.inst.server_log()[-3000:])
    bench.inst.stop_server()
    check(bench.pending(book) == [(None,)], f"the mark outlives the server: {bench.pending(book)}")
    check(bench.stored_title(book) != title, "written while the store was unreachable")
    bench.proxy.clear()
    bench.inst.serve()
    bench.token = bench.inst.login("admin", PASSWORD)
    check(served.eventually(lambda: bench.stored_title(book) == title and not bench.pending(book), 120),
          f"after the restart the stored title is {bench.stored_title(book)!r}: {bench.inst.server_log()[-3000:]}")


def a_refused_write_back_is_kept_as_failed_until_the_next_edit(bench, book):
    before = bench.stored_title(book)
    bench.proxy.set_rules([{"method": "PUT", "action": "status", "status": 403}])
    bench.edit_title(book, "Refused By The Store")
    check(served.eventually(lambda: "Write-back failed for good" in bench.inst.server_log(), 120),
          bench.inst.server_log()[-3000:])
    bench.proxy.clear()
    (failed,), = bench.pending(book)
    check(failed, f"the mark keeps the reason: {bench.pending(book)}")
    check(bench.stored_title(book) == before, "a refused write changed the stored file")


def a_start_counts_the_failed_write_back_and_the_next_edit_writes_it(bench, book):
    # The start looks at the marks beside serving, so the line may come after the first answers.
    check(served.eventually(
        lambda: "Write-backs that failed for good wait for their book's next edit" in bench.inst.server_log(), 120),
        bench.inst.server_log()[-3000:])
    (failed,), = bench.pending(book)
    check(failed, "the start left the failed mark as it was")
    bench.edit_title(book, "Edited Once More")
    check(served.eventually(lambda: bench.stored_title(book) == "Edited Once More" and not bench.pending(book), 120),
          f"the next edit: {bench.stored_title(book)!r} {bench.pending(book)}")


def a_write_back_killed_between_its_put_and_its_record_is_recorded_at_the_next_start(bench, book):
    title = "Killed Before Its Record"
    (key,), = bench.inst.sql("SELECT object_key FROM book_file WHERE book_id = ?", (book,))
    # The rewrite goes under a version key of the file's payload: "books/B/F.v{32 hex}.epub".
    versions = re.sub(r"\.v[0-9a-f]{32}(?=\.[^./]*$)", "", key).rsplit(".", 1)[0] + ".v"
    # The PUT reaches the bucket and its answer is lost; the HEAD that would tell is held.
    bench.proxy.set_rules([{"method": "PUT", "key": versions, "action": "reset", "after_forward": True},
                           {"method": "HEAD", "key": versions, "action": "stall"}])
    bench.edit_title(book, title)
    bench.proxy.wait_stalled(1, limit=120)
    put_hits = bench.proxy.state()["rules"][0]["hits"]
    bench.inst.kill_server()
    bench.proxy.clear()
    check(put_hits >= 1, "the held HEAD came before the PUT")
    (sent,), = bench.inst.sql("SELECT object_key FROM payload_write_pending")
    check(sent.startswith(versions), f"the rewrite was sent under {sent}")
    check(bench.stored_title(book, sent) == title, "the killed write-back's PUT did not reach the bucket")
    check(bench.stored_title(book) != title, "the row's own key was written over")
    check(bench.pending(book) == [(None,)], f"the mark outlives the kill: {bench.pending(book)}")
    (recorded,), = bench.inst.sql("SELECT current_hash FROM book_file WHERE book_id = ?", (book,))
    shutil.rmtree(bench.inst.env["CACHE_DIR"], ignore_errors=True)
    bench.inst.serve()
    bench.token = bench.inst.login("admin", PASSWORD)
    check(served.eventually(lambda: not bench.pending(book), 120),
          f"the resumed write-back did not end: {bench.pending(book)}: {bench.inst.server_log()[-3000:]}")
    check("Recorded the payload an interrupted write-back left in the store" in bench.inst.server_log(),
          bench.inst.server_log()[-3000:])
    (now, named), = bench.inst.sql("SELECT current_hash, object_key FROM book_file WHERE book_id = ?", (book,))
    check(now != recorded, "the row still names the file from before the edit")
    # The version sent was recorded; the resumed write-back of the edit may have stored another
    # after it, which then retired the one sent.
    retired = bench.inst.sql("SELECT object_key FROM retired_object WHERE object_key = ?", (sent,))
    check(named == sent or (named.startswith(versions) and retired == [(sent,)]),
          f"the row names {named}; the version the killed write-back sent ({sent}) retired: {retired}")
    check(bench.inst.sql("SELECT book_file_id FROM payload_write_pending") == [], "the note of the sent payload stays")
    served_file = bench.served_file(book)
    check(served_file is not None and hashlib.sha256(served_file).hexdigest() == now,
          f"the download is not the recorded file: {bench.inst.server_log()[-3000:]}")
    with tempfile.NamedTemporaryFile(suffix=".epub", dir=bench.inst.tmp, delete=False) as f:
        f.write(served_file)
    check(served.epub_title(f.name) == title, "the downloaded file's title")


def a_delete_with_the_store_unreachable_asks_it_once(bench, books):
    def keys():
        listed = bench.s3.s3api("list-objects-v2", "--bucket", bench.s3.bucket)
        return {item["Key"] for item in listed.get("Contents", [])}

    before = keys()
    bench.proxy.set_rules([{"method": "DELETE", "action": "reset"}])
    ids = ",".join(str(b) for b in books)
    status, body = bench.inst.api("DELETE", f"/api/v1/books?ids={ids}", token=bench.token)
    sent = bench.proxy.state()["rules"][0]["hits"]
    bench.proxy.clear()
    check(status == 200, f"delete: {status} {body}")
    check(body == {"deleted": books, "failedFileDeletions": books}, f"delete answered {body}")
    check(1 <= sent <= ATTEMPTS_OF_ONE_KEY, f"{sent} DELETE requests for {len(books)} books (one key's attempts at most)")
    check(keys() == before, "the objects stay for the orphan collection")
    check(not bench.inst.sql("SELECT id FROM book WHERE id IN (%s)" % ids), "the rows are gone")


def main(exe):
    bench = Bench(exe)
    try:
        bench.start()
        books = bench.books()
        check(len(books) == 4, f"imported {books}")
        for (name, rules), book in zip(OUTAGES, books):
            an_edit_during_an_outage_reaches_the_file_once_the_store_is_back(bench, book, name, rules)
        a_write_back_whose_answer_is_lost_leaves_the_book_readable(bench, books[0])
        a_refused_write_back_is_kept_as_failed_until_the_next_edit(bench, books[3])
        an_edit_left_by_a_server_stopped_during_the_outage_is_written_at_the_next_start(bench, books[2])
        a_start_counts_the_failed_write_back_and_the_next_edit_writes_it(bench, books[3])
        a_write_back_killed_between_its_put_and_its_record_is_recorded_at_the_next_start(bench, books[1])
        a_delete_with_the_store_unreachable_asks_it_once(bench, books[:2])
    finally:
        bench.close()
    print("store outage: ok")


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
