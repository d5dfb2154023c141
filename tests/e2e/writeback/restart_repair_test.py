"""`folioark serve` finishing what an earlier process left, on a data directory arranged as a kill
leaves it, and picking up what an import run beside it leaves.

- A write killed mid-way leaves its `.folioark-part-*` file beside the object; a start removes
  it, but never the part file of a write another live process (an import) is still making.
- An edit marks its write-back in its own transaction; a process killed before the write-back
  leaves the mark with the edited catalogue, and the next start writes the stored metadata into
  the file (the sampled MD5 a device knows the old copy by still finds the book).
- An import beside the running server leaves its books' WebP companions to the server, which
  writes them while it runs (before, only at its next start).
- A stop with edits' write-backs still waiting ends within the documented time; each edited book
  is then either written or still marked, and the next start writes every one.
"""

import fcntl
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from koreader_client import partial_md5  # noqa: E402

EXE = None
SHUTDOWN_LIMIT = 10  # seconds: the stop the command-line reference documents for SIGTERM


class RestartRepair(unittest.TestCase):
    def setUp(self):
        served.require_tools("pandoc", "convert")
        self.inst = served.Instance(EXE, "folioark-writeback-", {
            "LOG_LEVEL": "info", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "writeback-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"})
        self.addCleanup(self.inst.close)
        self.inst.cli("db", "migrate")
        self.inst.add_library("Shelf", "/shelf")
        self.inst.cli("user", "add", "admin", "--password", "admin-pass-1", "--admin")
        self.cover = os.path.join(self.inst.tmp, "cover.jpg")
        served.cover_jpg(self.cover)

    def book_dir(self, name, title):
        folder = os.path.join(self.inst.tmp, name)
        os.makedirs(folder)
        md = os.path.join(self.inst.tmp, name + ".md")
        with open(md, "w") as f:
            f.write(f"---\ntitle: {title}\nauthor: Ann Lee\nlang: en\n---\n\n# One\n\n{title} begins.\n")
        subprocess.run(["pandoc", md, "-o", os.path.join(folder, name + ".epub"), "--epub-cover-image", self.cover],
                       check=True, timeout=120)
        return folder

    def object_path(self, book):
        (key,), = self.inst.sql("SELECT object_key FROM book_file WHERE book_id = ?", (book,))
        return os.path.join(self.inst.data, key)

    def test_a_start_removes_abandoned_part_files_and_finishes_a_marked_write_back(self):
        self.inst.cli("import", self.book_dir("big", "Big Original"), "--library", "1")
        (book, old_md5), = self.inst.sql("SELECT book_id, partial_md5 FROM book_file")
        stored = self.object_path(book)
        self.assertEqual(served.epub_title(stored), "Big Original")
        self.assertEqual(partial_md5(stored), old_md5)

        # As a kill leaves it: the edit committed with its mark, the file not yet rewritten, and
        # part files of the interrupted writes beside the object.
        self.inst.sql("UPDATE book_metadata SET title = 'Kill Test 5' WHERE book_id = ?", (book,))
        self.inst.sql("INSERT INTO book_write_back_pending (book_id) VALUES (?)", (book,))
        folder = os.path.dirname(stored)
        abandoned = [os.path.join(folder, f".folioark-part-{n}") for n in ("dead-1", "dead-2")]
        for path in abandoned:
            with open(path, "wb") as f:
                f.write(os.urandom(256 * 1024))
        # A part file another live process holds (the lock it writes under) is not abandoned.
        held = os.path.join(folder, ".folioark-part-live")
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'wb'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                   "print('locked', flush=True); time.sleep(120)", held],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "locked")

        self.inst.serve()
        self.assertTrue(served.eventually(lambda: not any(os.path.exists(p) for p in abandoned)), os.listdir(folder))
        self.assertTrue(served.eventually(
            lambda: self.inst.sql("SELECT COUNT(*) FROM book_write_back_pending")[0][0] == 0), self.inst.server_log())
        # The rewrite is a version of its own beside the file it was made from.
        first, stored = stored, self.object_path(book)
        self.assertNotEqual(stored, first)
        self.assertEqual(os.path.dirname(stored), folder)
        self.assertEqual(served.epub_title(stored), "Kill Test 5")
        self.assertEqual(served.epub_title(first), "Big Original")
        self.assertTrue(os.path.exists(held), "the part file of a live writer stays")
        # Nothing else of the store went: the object and its listing are whole.
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".folioark-part-")], [".folioark-part-live"])

        (new_md5, current), = self.inst.sql("SELECT partial_md5, current_hash FROM book_file WHERE book_id = ?", (book,))
        self.assertEqual(new_md5, partial_md5(stored))
        self.assertNotEqual(new_md5, old_md5)
        with open(stored, "rb") as f:
            self.assertEqual(current, hashlib.sha256(f.read()).hexdigest())
        ids = {r[0] for r in self.inst.sql("SELECT document_id FROM book_file_document_id WHERE kind = 0")}
        self.assertEqual(ids, {old_md5, new_md5}, "the id of the copy devices downloaded before stays known")

    def test_a_comic_kept_as_7z_is_not_written_back_and_not_failed(self):
        # Only ZIP comics are written back: an edit of a CB7 comic leaves its file as it is and
        # marks nothing failed, so no later start warns of it.
        folder = os.path.join(self.inst.tmp, "comics")
        os.makedirs(folder)
        fixture = os.path.join(HERE, "..", "..", "media", "fixtures2", "comics", "book.cb7")
        with open(fixture, "rb") as f, open(os.path.join(folder, "Seven.cb7"), "wb") as out:
            out.write(f.read())
        self.inst.cli("import", folder, "--library", "1")
        (book,), = self.inst.sql("SELECT id FROM book")
        stored = self.object_path(book)
        with open(stored, "rb") as f:
            before = f.read()
        self.inst.serve()
        token = self.inst.login("admin", "admin-pass-1")
        status, body = self.inst.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {"title": "Renamed Seven"}},
                                     token=token)
        self.assertEqual(status, 200, body)
        self.assertTrue(served.eventually(
            lambda: self.inst.sql("SELECT COUNT(*) FROM book_write_back_pending WHERE failed IS NULL")[0][0] == 0),
            self.inst.server_log())
        # A mark that failed for good stays (with its failure) and is what a start warns of.
        self.assertEqual(self.inst.sql("SELECT book_id, failed FROM book_write_back_pending"), [])
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), before, "the 7z comic was rewritten")
        log = self.inst.server_log()
        self.assertNotIn("Failed to write metadata back", log)
        self.assertNotIn("Write-back failed for good", log)

    def test_a_stop_with_write_backs_waiting_ends_in_time_and_the_next_start_writes_them(self):
        folder = os.path.join(self.inst.tmp, "many")
        os.makedirs(folder)
        filler = os.urandom(6 * 1024 * 1024)
        for n in range(16):
            served.make_epub(os.path.join(folder, f"tide-{n}.epub"), f"Tide {n}", filler=filler + bytes([n]))
        self.inst.cli("import", folder, "--library", "1")
        books = [r[0] for r in self.inst.sql("SELECT id FROM book ORDER BY id")]
        self.assertEqual(len(books), 16)
        self.inst.serve()
        token = self.inst.login("admin", "admin-pass-1")
        for book in books:
            status, body = self.inst.api("PUT", f"/api/v1/books/{book}/metadata",
                                         {"metadata": {"title": f"Stopped {book}"}}, token=token)
            self.assertEqual(status, 200, body)
        self.inst.server.terminate()
        try:
            status = self.inst.server.wait(timeout=SHUTDOWN_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("the server did not end within the documented time")
        self.assertEqual(status, 0)
        self.inst.stop_server()
        marked = {r[0] for r in self.inst.sql("SELECT book_id FROM book_write_back_pending WHERE failed IS NULL")}
        self.assertEqual(self.inst.sql("SELECT book_id, failed FROM book_write_back_pending WHERE failed IS NOT NULL"), [])
        for book in books:
            if book not in marked:
                self.assertEqual(served.epub_title(self.object_path(book)), f"Stopped {book}",
                                 f"book {book} is neither written nor marked")
        print(f"{len(marked)} of {len(books)} write-backs waited at the stop", file=sys.stderr)

        self.inst.serve()
        self.assertTrue(served.eventually(
            lambda: self.inst.sql("SELECT COUNT(*) FROM book_write_back_pending")[0][0] == 0), self.inst.server_log())
        for book in books:
            self.assertEqual(served.epub_title(self.object_path(book)), f"Stopped {book}")

    def test_the_server_writes_the_webp_companions_of_an_import_run_beside_it(self):
        self.inst.serve()
        token = self.inst.login("admin", "admin-pass-1")
        out = self.inst.cli("import", self.book_dir("beside", "Imported Beside"), "--library", "1")
        lines = out.strip().splitlines()
        self.assertEqual(lines[-2], "Import complete: 1 imported, 0 restored, 0 skipped, 0 errors, 0 warnings")
        self.assertTrue(lines[-1].startswith("WebP covers follow"), lines[-1])
        (book,), = self.inst.sql("SELECT id FROM book")
        # The WebP form is recorded under its name and written under a version key of its own.
        name = f"covers/{book}.webp"

        def webp_stored():
            rows = self.inst.sql("SELECT coalesce(version_key, object_key) FROM stored_object WHERE object_key = ?", (name,))
            return bool(rows) and os.path.exists(os.path.join(self.inst.data, rows[0][0]))
        self.assertTrue(served.eventually(webp_stored, 90), self.inst.server_log()[-3000:])
        self.assertTrue(served.eventually(
            lambda: self.inst.sql("SELECT COUNT(*) FROM book_artifact_pending")[0][0] == 0, 30))
        status, headers, body = self.inst.http("GET", f"/api/v1/media/book/{book}/cover",
                                               headers={"Authorization": "Bearer " + token, "Accept": "image/webp"})
        self.assertEqual((status, headers.get("content-type")), (200, "image/webp"))
        self.assertEqual(body[:4] + body[8:12], b"RIFFWEBP")


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
