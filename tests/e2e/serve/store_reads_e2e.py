"""`folioark serve` on an S3-compatible store (s3rver) that answers reads wrongly, with the tests'
fault-injecting proxy in between: what the store sends is checked against the catalogue's size,
SHA-256 and entity tag before it is used or passed on.

- a GET answered with another book's bytes, or with a 200 whose body is an XML error document:
  the readers that need a local copy answer 502 and no copy is kept; a metadata edit whose
  write-back fetches the wrong bytes refuses to write, and the book's object stays the book;
- a download cut and continued after the object was replaced by a same-size other file: the
  client never gets a whole body that is not the file, and no spliced copy is cached;
- a download answered with a 200 error document: refused before a byte is sent;
- answers whose body trickles: they end as slow and give their permits back, so that a third
  request for a sound cover still gets one; error answers (503) whose body trickles without end
  give theirs back within the operation's limit, so a download waiting for a permit gets one;
- a HEAD answering the written tag marked weak (W/"...") after a write-back: the write-back
  passes and the stored file is the edited one;
- a row whose size was taken from a listing (the same tag and hash): every download is refused
  until a library refresh reads the object back, corrects the size and its KOReader id;
- KOReader ids filled at the start from ranged reads answered with another book: none is
  recorded; with the store sound, the next start records the book's own;
- a re-upload of a book in the trash whose key holds another file of the same size: the upload is
  stored again and the restored book downloads whole.

Every fault is the proxy's; the test waits for conditions (the proxy's counts, the answers, the
log), never for a guessed time.

Usage: store_reads_e2e.py /path/to/folioark
"""

import hashlib
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

PASSWORD = "store-reads-admin-1"
READER_PASSWORD = "store-reads-reader-1"
# The limits the faults were first seen with; two permits, each waited for up to a minute, so
# that a request can only get one when a trickling answer gives its own back.
LIMITS = {
    "STORAGE_FIRST_BYTE_TIMEOUT_MS": "5000",
    "STORAGE_IDLE_TIMEOUT_MS": "5000",
    "STORAGE_OPERATION_TIMEOUT_MS": "20000",
    "STORAGE_MAX_CONCURRENCY": "2",
    "STORAGE_PERMIT_TIMEOUT_MS": "60000",
    "STORAGE_MIN_BODY_BYTES_PER_SECOND": "1024",
}
TIMED_OUT_TEXT = "Storage backend error: the store did not answer in time; try again later"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def wait_for(done, what, limit=60):
    check(served.eventually(done, limit), f"never came: {what}")


class Bench(served.StoreBench):
    """One library on a bucket reached through the fault proxy, an administrator and a reader,
    and two imported books with covers, of different sizes."""

    def __init__(self, exe):
        super().__init__(served.Instance(exe, "folioark-store-reads-", {
            "JWT_SECRET": "store-reads-secret-0123456789abcdefghijklmnopqrstuvwxyz", **LIMITS}))
        self.books = {}

    def start(self):
        served.require_tools("pandoc", "convert")
        inst = self.inst
        self.start_store()
        inst.add_admin_and_library(PASSWORD)
        make = os.path.join(inst.tmp, "make")
        os.makedirs(make)
        for n, (title, colours) in enumerate([("The First Lantern", "navy-gold"),
                                              ("The Second Lantern Of Two", "darkred-khaki")], 1):
            drop = os.path.join(inst.tmp, f"drop{n}")
            os.makedirs(drop)
            served.cover_jpg(f"cover{n}.jpg", colours, cwd=make)
            md = os.path.join(make, f"book{n}.md")
            with open(md, "w") as f:
                f.write(f"---\ntitle: {title}\nauthor: Ann Author\nlang: en\n---\n\n# One\n\n"
                        + f"{title} was lit.\n\n" * 200)
            book = os.path.join(drop, f"book{n}.epub")
            subprocess.run(["pandoc", md, "-o", book, "--epub-cover-image", f"cover{n}.jpg"], cwd=make, check=True,
                           timeout=120, capture_output=True)
            inst.cli("import", drop, "--library", "1")
            with open(book, "rb") as f:
                data = f.read()
            (book_id, file_id, key, size, sha), = inst.sql(
                "SELECT b.id, f.id, f.object_key, f.file_size_bytes, f.current_hash FROM book b "
                "JOIN book_file f ON f.book_id = b.id JOIN book_metadata m ON m.book_id = b.id WHERE m.title = ?",
                (title,))
            check(size == len(data) and sha == hashlib.sha256(data).hexdigest(), f"catalogue of {title}")
            self.books[n] = {"id": book_id, "file": file_id, "key": key, "bytes": data, "title": title}
        check(len(self.books[1]["bytes"]) != len(self.books[2]["bytes"]), "the two books differ in size")
        inst.serve()
        self.admin = inst.login("admin", PASSWORD)
        self.reader = inst.register_reader(self.admin, READER_PASSWORD)

    # The bucket itself, past the proxy (s3rver takes unsigned requests).
    def bucket(self, method, key, body=None):
        endpoint = urllib.parse.urlsplit(self.s3.endpoint)
        conn = http.client.HTTPConnection(endpoint.hostname, endpoint.port, timeout=30)
        try:
            conn.request(method, f"/{self.s3.bucket}/{urllib.parse.quote(key)}", body=body)
            answer = conn.getresponse()
            data = answer.read()
            check(answer.status == 200, f"{method} {key} on the bucket: {answer.status} {data[:200]!r}")
            return data
        finally:
            conn.close()

    def restore(self, n):
        self.bucket("PUT", self.books[n]["key"], self.books[n]["bytes"])

    def cached_copies(self, n):
        """The content cache's copies of book n's file."""
        directory = os.path.join(self.inst.env["CACHE_DIR"], "content")
        prefix = f"{self.books[n]['file']}-"
        return sorted(f for f in os.listdir(directory) if f.startswith(prefix)) if os.path.isdir(directory) else []

    def forget_copies(self, n):
        directory = os.path.join(self.inst.env["CACHE_DIR"], "content")
        for name in self.cached_copies(n):
            os.remove(os.path.join(directory, name))

    def get(self, path, token, headers=None):
        """GET on its own connection: status, headers, the body as far as it came, and whether it
        came whole (a connection cut before its length ends it short)."""
        conn = http.client.HTTPConnection(served.LOOPBACK, self.inst.port, timeout=120)
        try:
            conn.request("GET", path, headers=dict(headers or {}, Authorization="Bearer " + token))
            answer = conn.getresponse()
            try:
                return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read(), True
            except http.client.IncompleteRead as cut:
                return answer.status, {k.lower(): v for k, v in answer.getheaders()}, cut.partial, False
        finally:
            conn.close()


def koreader_id(data):
    """KOReader's sampled MD5: 1,024 bytes at 0 and at 1024 * 4^k up to the end."""
    h = hashlib.md5()
    for offset in [0] + [1024 << (2 * k) for k in range(11)]:
        if offset >= len(data):
            break
        h.update(data[offset:offset + 1024])
    return h.hexdigest()


def epub_title_of(data):
    """The title of EPUB bytes; None for bytes that are no whole EPUB (a read that overlapped a
    rewrite of the object on s3rver)."""
    with tempfile.NamedTemporaryFile(suffix=".epub") as f:
        f.write(data)
        f.flush()
        try:
            return served.epub_title(f.name)
        except (zipfile.BadZipFile, StopIteration, AttributeError, UnicodeDecodeError):
            return None


def forget_artifacts(bench):
    artifacts = os.path.join(bench.inst.env["CACHE_DIR"], "artifacts")
    if os.path.isdir(artifacts):
        for name in os.listdir(artifacts):
            os.remove(os.path.join(artifacts, name))


def local_copies_hold_only_the_catalogued_file(bench):
    inst = bench.inst
    one, two = bench.books[1], bench.books[2]
    readers = [("file metadata", f"/api/v1/books/{one['id']}/file-metadata"),
               ("EPUB reader", f"/api/v1/epub/{one['id']}/info")]
    faults = [("another book's bytes", {"action": "swap_body", "from": two["key"]}),
              ("a 200 with an XML error body", {"action": "error_200"})]
    for fault, rule in faults:
        for road, path in readers:
            what = f"{road}, {fault}"
            bench.forget_copies(1)
            bench.proxy.set_rules([dict(rule, method="GET", key=one["key"])])
            status, _, raw, _ = bench.get(path, bench.reader)
            hits = bench.proxy.state()["rules"][0]["hits"]
            bench.proxy.clear()
            if status != 502 or hits < 1 or two["title"].encode() in raw:
                bench.fail(f"{what}: {status} after {hits} faulty answers: {raw[:300]!r}")
            check(bench.cached_copies(1) == [], f"{what}: a copy was kept: {bench.cached_copies(1)}")
            # With the fault gone the book is itself again.
            status, _, raw, _ = bench.get(f"/api/v1/books/{one['id']}/file-metadata", bench.reader)
            if status != 200 or one["title"].encode() not in raw:
                bench.fail(f"{what}, then a sound store: {status} {raw[:300]!r}")
            print(f"ok: {what}: 502, no copy kept, and the book reads as itself afterwards")

    # The reproduction: a write-back whose fetch gets book 2's bytes must not store them as book 1.
    bench.forget_copies(1)
    bench.proxy.set_rules([{"method": "GET", "key": one["key"], "action": "swap_body", "from": two["key"]}])
    status, body = inst.api("PUT", f"/api/v1/books/{one['id']}/metadata", {"metadata": {"title": "Edited While Wrong"}},
                            token=bench.admin)
    if status != 200:
        bench.fail(f"the edit answered {status} {body}")
    failed = "Failed to write metadata back to payload"
    try:
        wait_for(lambda: inst.server_log().count(failed) >= 1, "the write-back's failure")
    except AssertionError as e:
        bench.fail(str(e))
    bench.proxy.clear()
    held = bench.bucket("GET", one["key"])
    if held != one["bytes"]:
        bench.fail(f"the edit stored {len(held)} bytes over book 1's {len(one['bytes'])}")
    (sha,), = inst.sql("SELECT current_hash FROM book_file WHERE id = ?", (one["file"],))
    check(sha == hashlib.sha256(held).hexdigest(), "book 1's catalogued hash is its object's")
    check(bench.cached_copies(1) == [], f"the write-back's fetch kept a copy: {bench.cached_copies(1)}")
    print("ok: a metadata edit whose write-back fetched another book's bytes failed; book 1's object is unchanged")

    # A copy of the catalogued size but other bytes already in the cache (as an older version
    # could leave one): the write-back reads its source from the store, never from the cache, and
    # writes the edit into the catalogued file.
    wrong = bytearray(one["bytes"])
    for i in range(100, len(wrong), 89):
        wrong[i] ^= 0x33
    directory = os.path.join(inst.env["CACHE_DIR"], "content")
    os.makedirs(directory, exist_ok=True)
    # Named as the cache names a copy of the object its record names: the record's tag (its key,
    # size, SHA-256 and entity tag) after the file's id and hash.
    (key, size, etag), = inst.sql("SELECT object_key, file_size_bytes, object_etag FROM book_file WHERE id = ?",
                                  (one["file"],))
    tag = hashlib.sha256(f"{key}\n{size}\n{sha.lower()}\n{etag or ''}".encode()).hexdigest()[:16]
    planted = os.path.join(directory, f"{one['file']}-{sha[:8]}-{tag}.epub")
    with open(planted, "wb") as f:
        f.write(bytes(wrong))
    title = "Edited Over A Bad Copy"
    status, body = inst.api("PUT", f"/api/v1/books/{one['id']}/metadata", {"metadata": {"title": title}},
                            token=bench.admin)
    if status != 200:
        bench.fail(f"the second edit answered {status} {body}")
    try:
        wait_for(lambda: stored_title(bench, 1) == title, "the write-back of the edit over a bad copy", 120)
    except AssertionError as e:
        bench.fail(str(e))
    (key, sha), = inst.sql("SELECT object_key, current_hash FROM book_file WHERE id = ?", (one["file"],))
    written = bench.bucket("GET", key)
    check(sha == hashlib.sha256(written).hexdigest(), "book 1's row names the written file")
    check(bytes(wrong[:4096]) not in written, "the written file was made from the planted copy in the cache")
    os.remove(planted)
    print("ok: a write-back took its source from the store, not from a wrong copy in the cache; book 1 holds the edit")


def continued_reads_never_splice(bench):
    one = bench.books[1]
    changed = bytearray(one["bytes"])
    for i in range(1500, len(changed), 97):
        changed[i] ^= 0x5A
    bench.bucket("PUT", "other/same-size.epub", bytes(changed))
    cases = [("whole download", f"/api/v1/books/{one['id']}/download", {}),
             ("ranged read", f"/api/v1/books/{one['id']}/content", {"Range": "bytes=0-"}),
             ("EPUB reader", f"/api/v1/epub/{one['id']}/info", {})]
    for name, path, headers in cases:
        bench.restore(1)
        bench.forget_copies(1)
        bench.proxy.set_rules([{"method": "GET", "key": one["key"], "action": "replace_after_cut", "bytes": 1000,
                                "from": "other/same-size.epub", "times": 1}])
        status, _, raw, whole = bench.get(path, bench.reader, headers)
        hits = bench.proxy.state()["rules"][0]["hits"]
        bench.proxy.clear()
        check(hits == 1, f"{name}: the cut was not made ({hits})")
        check(bench.bucket("GET", one["key"]) == bytes(changed), f"{name}: the object was not replaced")
        if not path.endswith("/info"):
            if status in (200, 206) and whole:
                bench.fail(f"{name}: a whole {status} of {len(raw)} bytes, the file being {len(one['bytes'])}")
            check(status == 502 or not whole, f"{name}: {status}, whole={whole}")
        else:
            check(status == 502, f"{name}: {status} {raw[:200]!r}")
        check(bench.cached_copies(1) == [], f"{name}: a spliced copy was kept: {bench.cached_copies(1)}")
        print(f"ok: {name} continued on a replaced object: {status}, {len(raw)} bytes, "
              f"{'whole' if whole else 'cut'}; nothing spliced is kept")
    bench.restore(1)


def error_documents_are_never_the_file(bench):
    one = bench.books[1]
    cases = [("whole download", "download", {}), ("ranged read", "content", {"Range": "bytes=100-199"})]
    for name, route, headers in cases:
        bench.proxy.set_rules([{"method": "GET", "key": one["key"], "action": "error_200"}])
        status, _, raw, _ = bench.get(f"/api/v1/books/{one['id']}/{route}", bench.reader, headers)
        bench.proxy.clear()
        if status != 502 or b"<Error>" in raw:
            bench.fail(f"{name} answered with an error document: {status} {raw[:300]!r}")
        print(f"ok: {name} answered by a 200 error document: 502, and none of it sent")


def trickling_answers_end_as_slow(bench):
    inst = bench.inst
    one, two = bench.books[1], bench.books[2]
    forget_artifacts(bench)
    # A cover is read whole, a download streamed; both permits are taken by trickling answers.
    slow = [("cover", f"/api/v1/media/book/{one['id']}/cover", "covers/"),
            ("download", f"/api/v1/books/{two['id']}/download", "books/")]
    bench.proxy.set_rules([{"method": "GET", "key": prefix, "action": "trickle", "bytes": 1, "interval_ms": 500,
                            "times": 1} for _, _, prefix in slow])
    answers = {}

    def fetch(name, path):
        answers[name] = bench.get(path, bench.admin, {"Accept": "image/jpeg"})

    threads = [threading.Thread(target=fetch, args=(name, path), daemon=True) for name, path, _ in slow]
    for t in threads:
        t.start()
    for rule in range(len(slow)):
        bench.proxy.wait_hits(rule, 1)
    # A third request, for a sound cover, waits for a permit that only a slow answer's end frees.
    status, headers, raw, whole = bench.get(f"/api/v1/media/book/{two['id']}/cover", bench.reader,
                                            {"Accept": "image/jpeg"})
    if status != 200 or not headers.get("content-type", "").startswith("image/") or not whole:
        bench.fail(f"a sound cover while two answers trickle: {status} {headers} {raw[:200]!r}")
    for t in threads:
        t.join(timeout=120)
    check(not any(t.is_alive() for t in threads), "a trickling answer never ended")
    bench.proxy.clear()
    status, _, raw, _ = answers["cover"]
    if status != 502 or served.message_of(raw) != TIMED_OUT_TEXT:
        bench.fail(f"the trickling cover answered {status} {raw[:300]!r}")
    status, _, raw, whole = answers["download"]
    if not (status == 502 or (status == 200 and not whole)):
        bench.fail(f"the trickling download answered {status}, whole={whole}, {len(raw)} bytes")
    check("The store's answer came too slowly; it was ended" in inst.server_log(), "the slow answers are logged")
    print(f"ok: a trickling cover (502 slow) and download ({status}, cut) gave their permits back; "
          "a third request's sound cover came")


def settle_write_backs(bench):
    """Waits (bounded) for the retries of the write-backs the cases above made fail, which pass once
    the store is sound and rewrite the book, and takes each book's bytes as the bucket now holds
    them, checked against the row."""
    inst = bench.inst
    wait_for(lambda: inst.sql("SELECT COUNT(*) FROM book_write_back_pending WHERE failed IS NULL") == [(0,)],
             "the retried write-backs", 240)
    for book in bench.books.values():
        # A write-back stores the rewritten file under a version key of its own and moves the
        # row to it.
        (book["key"], sha), = inst.sql("SELECT object_key, current_hash FROM book_file WHERE id = ?", (book["file"],))
        book["bytes"] = bench.bucket("GET", book["key"])
        check(sha == hashlib.sha256(book["bytes"]).hexdigest(), f"book {book['id']}'s row names its object")


def trickling_error_answers_give_their_permits_back(bench):
    one, two = bench.books[1], bench.books[2]
    forget_artifacts(bench)
    # Both permits are taken by cover reads answered 503 with a body that trickles without end.
    bench.proxy.set_rules([{"method": "GET", "key": "covers/", "action": "status", "status": 503, "trickle_ms": 500,
                            "endless": True}])
    answers = {}

    def fetch(n):
        answers[n] = bench.get(f"/api/v1/media/book/{bench.books[n]['id']}/cover", bench.admin, {"Accept": "image/jpeg"})

    threads = [threading.Thread(target=fetch, args=(n,), daemon=True) for n in (1, 2)]
    for t in threads:
        t.start()
    bench.proxy.wait_hits(0, 2)
    # A download waits for a permit that only the end of an error answer frees.
    status, _, raw, whole = bench.get(f"/api/v1/books/{one['id']}/download", bench.reader)
    for t in threads:
        t.join(timeout=120)
    alive = any(t.is_alive() for t in threads)
    bench.proxy.clear()
    check(not alive, "a cover whose error answer trickles never ended")
    if status != 200 or not whole or raw != one["bytes"]:
        bench.fail(f"a download while two error answers trickle: {status}, whole={whole}, {raw[:200]!r}")
    for n in (1, 2):
        check(answers[n][0] != 200, f"cover {n} answered {answers[n][0]} from a 503")
    print(f"ok: covers answered 503 with endless bodies ended ({answers[1][0]}, {answers[2][0]}) and gave their "
          f"permits back; a waiting download came whole")


def stored_title(bench, n):
    (key,), = bench.inst.sql("SELECT object_key FROM book_file WHERE id = ?", (bench.books[n]["file"],))
    try:
        return epub_title_of(bench.bucket("GET", key))
    except AssertionError:
        return None


def a_weak_tag_after_a_write_back_is_the_written_one(bench):
    inst = bench.inst
    one = bench.books[1]
    title = "Checked Under A Weak Tag"
    # Every key of the file's name: the check HEAD asks for the version the write-back makes.
    name_head = one["key"].split(".v")[0].rsplit(".", 1)[0] + "."
    bench.proxy.set_rules([{"method": "HEAD", "key": name_head, "action": "weak_etag"}])
    status, body = inst.api("PUT", f"/api/v1/books/{one['id']}/metadata", {"metadata": {"title": title}},
                            token=bench.admin)
    check(status == 200, f"the edit answered {status} {body}")
    wait_for(lambda: not inst.sql("SELECT 1 FROM book_write_back_pending WHERE book_id = ?", (one["id"],))
             and stored_title(bench, 1) == title, "the write-back checked under a weak tag", 120)
    hits = bench.proxy.state()["rules"][0]["hits"]
    bench.proxy.clear()
    check(hits >= 1, "no HEAD answered a weak tag")
    (one["key"], sha), = inst.sql("SELECT object_key, current_hash FROM book_file WHERE id = ?", (one["file"],))
    one["bytes"] = bench.bucket("GET", one["key"])
    check(sha == hashlib.sha256(one["bytes"]).hexdigest(), "the row records the stored file")
    status, _, raw, whole = bench.get(f"/api/v1/books/{one['id']}/download", bench.reader)
    check(status == 200 and whole and raw == one["bytes"], f"the download after the write-back: {status}")
    print("ok: a write-back whose check HEAD answered W/\"<tag>\" passed; the download is the edited file")


def a_refresh_heals_a_size_taken_from_a_listing(bench):
    inst = bench.inst
    two = bench.books[2]
    inst.sql("UPDATE book_file SET file_size_bytes = ?, partial_md5 = NULL WHERE id = ?", (1000, two["file"]))
    status, _, raw, whole = bench.get(f"/api/v1/books/{two['id']}/download", bench.reader)
    check(not (status == 200 and whole and raw == two["bytes"]), "a download measured by a wrong size came whole")
    status, body = inst.api("PUT", "/api/v1/libraries/1/refresh", None, token=bench.admin)
    check(status in (200, 202, 204), f"the refresh answered {status} {body}")
    wait_for(lambda: inst.sql("SELECT file_size_bytes, partial_md5 FROM book_file WHERE id = ?", (two["file"],))
             == [(len(two["bytes"]), koreader_id(two["bytes"]))], "the refresh's correction of the size", 120)
    status, _, raw, whole = bench.get(f"/api/v1/books/{two['id']}/download", bench.reader)
    check(status == 200 and whole and raw == two["bytes"], f"the download after the refresh: {status}, whole={whole}")
    print("ok: a size taken from a listing refused every download; a refresh corrected it and the KOReader id")


def document_ids_come_only_from_the_recorded_file(bench):
    inst = bench.inst
    one, two = bench.books[1], bench.books[2]

    def ids():
        return dict(inst.sql("SELECT id, partial_md5 FROM book_file WHERE id IN (?, ?)", (one["file"], two["file"])))

    inst.stop_server()
    inst.sql("UPDATE book_file SET partial_md5 = NULL")
    bench.proxy.set_rules([{"method": "GET", "key": one["key"], "action": "swap_body", "from": two["key"]}])
    inst.serve()
    wait_for(lambda: ids()[two["file"]] is not None, "the start's fill of the KOReader ids")
    hits = bench.proxy.state()["rules"][0]["hits"]
    inst.stop_server()
    bench.proxy.clear()
    check(hits >= 1, "no ranged read of book 1 was answered with book 2")
    check(ids() == {one["file"]: None, two["file"]: koreader_id(two["bytes"])}, f"ids after a mixed-up store: {ids()}")
    inst.serve()
    wait_for(lambda: ids()[one["file"]] is not None, "the next start's fill")
    check(ids() == {one["file"]: koreader_id(one["bytes"]), two["file"]: koreader_id(two["bytes"])}, f"ids: {ids()}")
    print("ok: KOReader ids read from another book's bytes were not recorded; the next start recorded each book's own")


def a_reupload_of_a_trashed_book_stores_what_its_key_lacks(bench):
    inst = bench.inst
    two = bench.books[2]
    inst.sql("UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = ?", (two["id"],))
    other = bytearray(two["bytes"])
    for i in range(200, len(other), 101):
        other[i] ^= 0x2C
    bench.bucket("PUT", two["key"], bytes(other))
    body, content_type = served.multipart({"libraryId": "1", "pathId": "1"}, "again.epub", two["bytes"])
    status, _, raw = inst.http("POST", "/api/v1/files/upload", body,
                               {"Content-Type": content_type, "Authorization": "Bearer " + bench.admin}, timeout=120)
    check(status in (200, 201, 204), f"the re-upload answered {status} {raw[:300]!r}")
    check(inst.sql("SELECT deleted FROM book WHERE id = ?", (two["id"],)) in ([(0,)], [(None,)]), "the book is back")
    check(bench.bucket("GET", two["key"]) == two["bytes"], "the key holds the upload again")
    status, _, raw, whole = bench.get(f"/api/v1/books/{two['id']}/download", bench.reader)
    check(status == 200 and whole and raw == two["bytes"], f"the restored book's download: {status}, whole={whole}")
    print("ok: a re-upload of a trashed book whose key held another file stored the upload; the download is whole")


def main():
    bench = served.started(Bench(os.path.abspath(sys.argv[1])))
    try:
        local_copies_hold_only_the_catalogued_file(bench)
        # The write-backs that case made fail are retried and rewrite book 1 on s3rver, under a
        # new version key: the cases after it read that object, so they wait for the retries first.
        settle_write_backs(bench)
        continued_reads_never_splice(bench)
        error_documents_are_never_the_file(bench)
        trickling_answers_end_as_slow(bench)
        trickling_error_answers_give_their_permits_back(bench)
        a_refresh_heals_a_size_taken_from_a_listing(bench)
        document_ids_come_only_from_the_recorded_file(bench)
        a_reupload_of_a_trashed_book_stores_what_its_key_lacks(bench)
        a_weak_tag_after_a_write_back_is_the_written_one(bench)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
