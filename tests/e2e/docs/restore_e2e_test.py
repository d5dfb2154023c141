"""The how-to "back up and restore" (docs/how-to/back-up-and-restore.md), followed as written on a
running server, with the local store and with an S3 bucket (s3rver): each command block of the
page is taken from it and run in a shell from a directory laid out like a checkout (build/src/bin/folioark,
./data). Between the blocks the test does what the prose asks of the reader: it stops the server
before the restore and starts it again after.

Around the procedure a Kobo e-reader, played by the client written from the device protocol
(tests/e2e/support/kobo_device.py), syncs and reports, and books are uploaded: back up, add books,
sync, restore, add books, sync, report progress, gc. No id is met twice, nothing of the books
added after the backup is served, and the store is left holding what the catalogue names.

A second test puts two catalogues on one store: the second start is refused and the first one's
books stay whole.

    restore_e2e_test.py FOLIOARK_BIN
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "support"))

import served  # noqa: E402
from kobo_device import KoboDevice, StubStore, book_id_of  # noqa: E402
from tutorial_e2e_test import code_blocks  # noqa: E402

EXE = None
PASSWORD = "a long password"
# PASSWORD hashed by bcrypt at its lowest cost, 4: each call as the administrator logs in anew,
# and these logins are real ones, just quick, where the server's own cost of 12 would spend a
# quarter of a second of CPU on each.
PASSWORD_HASH = "$2b$04$nBHZjvB7SOi4VMhWFIJgDeIYPXP/cHnXcoh4aCZh0DIvwukHb.2Vq"
PAGE = "docs/how-to/back-up-and-restore.md"


def page_blocks(page=PAGE):
    """The command blocks of a documentation page (the backup how-to), in order."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return code_blocks(f.read())


class Checkout:
    """A served instance whose directory is laid out like a checkout."""

    def __init__(self, prefix, env):
        self.store = StubStore()
        self.app = served.Instance(EXE, prefix, {
            "KOBO_STORE_API_URL": self.store.url, "KOBO_READING_SERVICES_URL": self.store.url,
            "KEPUBIFY_PATH": "/nonexistent/kepubify", **env})
        exe_dir = os.path.join(self.app.tmp, "build", "src", "bin")
        os.makedirs(exe_dir)
        os.symlink(os.path.realpath(EXE), os.path.join(exe_dir, "folioark"))

    def close(self):
        self.app.close()
        self.store.stop()

    def shell(self, block):
        proc = subprocess.run(["bash", "-c", "set -euo pipefail\n" + block], cwd=self.app.tmp, env=self.app.env,
                              capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise AssertionError(f"the block failed ({proc.returncode}):\n{block}\n{proc.stdout}\n{proc.stderr}")
        return proc.stdout

    def add_admin(self):
        self.app.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        self.app.sql("UPDATE users SET password_hash = ? WHERE username = 'admin'", (PASSWORD_HASH,))

    def token(self):
        return self.app.login("admin", PASSWORD)

    def upload(self, path):
        """Uploads a file into library 1 as the administrator; the new book's id."""
        out = subprocess.run(
            ["curl", "-sS", "--fail-with-body", "--max-time", "120", "-H", f"Authorization: Bearer {self.token()}",
             "-F", "libraryId=1", "-F", "pathId=1", "-F", f"file=@{path}",
             f"http://127.0.0.1:{self.app.port}/api/v1/files/upload"], capture_output=True, text=True, timeout=180)
        if out.returncode != 0:
            raise AssertionError(f"upload {path}: {out.stdout} {out.stderr}")
        title = served.epub_title(path)
        ids = self.app.sql("SELECT book_id FROM book_metadata WHERE title = ?", (title,))
        assert len(ids) == 1, (title, ids)
        return ids[0][0]


def epub(work, name, title, cover=None):
    md = os.path.join(work, name + ".md")
    with open(md, "w") as f:
        f.write(f"---\ntitle: {title}\nauthor: Ann Author\nlang: en\n---\n\n# One\n\n{title} begins.\n")
    target = os.path.join(work, name + ".epub")
    args = ["pandoc", md, "-o", target]
    if cover:
        args.append(f"--epub-cover-image={cover}")
    subprocess.run(args, check=True, timeout=120)
    return target


def bucket(test, prefix):
    """An s3rver with one bucket, stopped and removed when the test ends."""
    where = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, where, True)
    s3 = served.S3rver(E2E, os.path.join(where, "s3"))
    test.addCleanup(s3.stop)
    return s3


class RestoreProcedure(unittest.TestCase):
    def setUp(self):
        served.require_tools("curl", "pandoc", "convert")

    def start(self, prefix, env):
        checkout = Checkout(prefix, env)
        self.addCleanup(checkout.close)
        return checkout

    def store_keys(self, checkout, s3):
        """Every object key of the book kinds the store holds."""
        if s3:
            listed = s3.s3api("list-objects-v2", "--bucket", s3.bucket)
            return sorted(o["Key"] for o in listed.get("Contents", [])
                          if o["Key"].split("/")[0] in ("books", "covers", "thumbnails", "sidecars"))
        keys = []
        for top in ("books", "covers", "thumbnails", "sidecars"):
            base = os.path.join(checkout.app.data, top)
            for dirpath, _, files in os.walk(base):
                keys += [os.path.relpath(os.path.join(dirpath, f), checkout.app.data) for f in files]
        return sorted(keys)

    def named_keys(self, checkout):
        """The payload keys and the covers the catalogue's rows name."""
        app = checkout.app
        named = {k for (k,) in app.sql("SELECT object_key FROM book_file WHERE object_key IS NOT NULL")}
        covered = [b for (b,) in app.sql("SELECT id FROM book WHERE book_cover_hash IS NOT NULL")]
        files = {(b, f) for (b, f) in app.sql("SELECT book_id, id FROM book_file")}
        return named, set(covered), files

    def assert_store_holds_what_the_catalogue_names(self, checkout, s3):
        named, covered, files = self.named_keys(checkout)
        # What the restore retired (the later book's objects) stays for the retention window.
        retired = {k for (k,) in checkout.app.sql("SELECT object_key FROM retired_object")}
        for key in self.store_keys(checkout, s3):
            if key in retired:
                continue
            top, rest = key.split("/", 1)
            if top == "books":
                self.assertIn(key, named, "a payload no book names")
            elif top == "sidecars":
                book, file = rest.split("/")[0], rest.split("/")[1].split(".")[0]
                self.assertIn((int(book), int(file)), files, key)
            else:
                book = int(re.match(r"(?:audiobook_)?(\d+)", rest).group(1))
                self.assertIn(book, covered, key)
        live = {k for (k,) in checkout.app.sql(
            "SELECT f.object_key FROM book_file f JOIN book b ON b.id = f.book_id WHERE COALESCE(b.deleted, 0) = 0")}
        held = self.store_keys(checkout, s3)
        for key in live:
            self.assertIn(key, held, "a book in the library whose payload is gone")

    def procedure(self, s3=None):
        backup_block, restore_block, scan_block = page_blocks()
        self.assertIn("db backup", backup_block)
        self.assertIn("db restore", restore_block)
        self.assertIn("scan --all", scan_block)
        checkout = self.start("folioark-restore-", s3.env() if s3 else {})
        app = checkout.app
        checkout.add_admin()
        app.add_library("Books", "books")
        app.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', "
                "'false')")
        app.serve()
        status, settings = app.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True, "twoWayProgressSync": True},
                                   token=checkout.token())
        self.assertEqual(status, 200, settings)
        device = KoboDevice(app.port, settings["token"])
        work = app.tmp

        # Before the backup: two books, synced.
        kept = checkout.upload(epub(work, "kept", "Kept Book"))
        gone = checkout.upload(epub(work, "gone", "Deleted After The Backup"))
        pages, sync_token = device.full_sync()
        self.assertEqual(sorted(book_id_of(i) for items, _ in pages for i in items if "NewEntitlement" in i),
                         sorted([kept, gone]))

        checkout.shell(backup_block)
        backup_file = os.path.join(work, "folioark-backup.db")
        with open(backup_file, "rb") as f:
            backup_digest = hashlib.sha256(f.read()).hexdigest()

        # After the backup: a book with a cover and its sidecar, synced; one of the earlier ones
        # deleted for good (its file leaves the store).
        served.cover_jpg(os.path.join(work, "cover.jpg"))
        later = checkout.upload(epub(work, "later", "Bravo Secret Title", cover=os.path.join(work, "cover.jpg")))
        self.assertTrue(served.eventually(lambda: app.sql("SELECT book_cover_hash FROM book WHERE id = ?",
                                                          (later,))[0][0] is not None))
        pages, sync_token = device.full_sync(sync_token)
        self.assertIn(later, [book_id_of(i) for items, _ in pages for i in items if "NewEntitlement" in i])
        status, body = app.api("DELETE", f"/api/v1/books?ids={gone}", token=checkout.token())
        self.assertIn(status, (200, 204), body)
        gone_key, = [k for k in self.store_keys(checkout, s3) if k.startswith(f"books/{gone}/")] or [None]
        self.assertIsNone(gone_key, "the deleted book's file left the store")

        # A restore beside the running server is refused and changes nothing.
        proc = subprocess.run(["bash", "-c", "set -euo pipefail\n" + restore_block], cwd=work, env=app.env,
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Refusing to restore: a folioark server or command uses the data directory", proc.stderr)
        self.assertEqual(app.sql("SELECT COUNT(*) FROM book WHERE id = ?", (later,))[0][0], 1)

        # The same backup block again, as the how-to warns, is refused and leaves the older backup
        # as it was.
        proc = subprocess.run(["bash", "-c", backup_block.splitlines()[0]], cwd=work, env=app.env,
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("Output file already exists: ./folioark-backup.db", proc.stderr)
        with open(backup_file, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), backup_digest)

        # The restore, with the server stopped, as the how-to says.
        app.stop_server()
        later_keys = [k for k in self.store_keys(checkout, s3)
                      if re.match(rf"(books|sidecars)/{later}/|(covers|thumbnails)/{later}\.", k)]
        self.assertTrue(any(k.startswith("covers/") for k in later_keys), later_keys)
        out = checkout.shell(restore_block)
        self.assertIn("Catalogue restored from ./folioark-backup.db", out)
        self.assertRegex(out, r"Ids continue above those given out after the backup: .*book \d+")
        # The objects of the book added after the backup are retired, not deleted: the catalogue
        # the restore replaced, kept beside it, still names them.
        self.assertRegex(out, rf"Orphan GC: \d+ objects scanned, {len(later_keys)} orphans, 0 deleted \(0 bytes\); "
                              rf"{len(later_keys)} objects the catalogue does not name retired, kept 30 days")
        self.assertRegex(out, r"The catalogue it replaced is kept as \S+/folioark\.db\.replaced-\d{8}T\d{6}Z \(restore "
                              r"it to undo this one; no restore removes it")
        held = self.store_keys(checkout, s3)
        for key in later_keys:
            self.assertIn(key, held, "an object of the book added after the backup")

        # The deleted book was added minutes ago here, within the window in which a scan leaves a
        # fresh upload alone; a real one is older.
        app.sql("UPDATE book_file SET added_on = datetime('now', '-1 day') WHERE book_id = ?", (gone,))
        app.serve()
        device.port = app.port  # the device's store address names the server, on its new port here
        out = checkout.shell(scan_block)
        self.assertIn("Files missing:  1", out)
        self.assertRegex(out, rf"    book {gone}: books/{gone}/\d+\.epub")
        self.assertIn("Books deleted:  0", out)
        # A scan 15 minutes after the first miss that misses it again puts the book in the trash.
        app.sql("UPDATE book_file_missing SET first_missed_at = datetime('now', '-16 minutes')")
        out = checkout.shell(scan_block)
        self.assertIn("Books deleted:  1", out)

        # After the restore: a new book takes an id never given before.
        fresh = checkout.upload(epub(work, "fresh", "Brand New Book"))
        self.assertGreater(fresh, later, "an id given after the backup was given again")
        pages, sync_token = device.full_sync(sync_token)
        offered = [i for items, _ in pages for i in items if "NewEntitlement" in i]
        self.assertIn(fresh, [book_id_of(i) for i in offered])
        self.assertNotIn(later, [book_id_of(i) for i in offered])
        # What the device holds that the restored catalogue lacks leaves it: the book it synced
        # after the backup, and the one deleted before the restore that it was never told of.
        removed = [book_id_of(i) for items, _ in pages for i in items
                   if "ChangedEntitlement" in i and i["ChangedEntitlement"]["BookEntitlement"]["IsRemoved"]]
        self.assertEqual(sorted(removed), sorted([later, gone]))
        # The device reports the book it got before the restore as finished: it lands on no book.
        status, _ = device.put_state(later, [{
            "EntitlementId": str(later), "LastModified": "2026-12-29T10:00:00Z",
            "StatusInfo": {"LastModified": "2026-12-29T10:00:00Z", "Status": "Finished", "TimesStartedReading": 1},
            "CurrentBookmark": {"LastModified": "2026-12-29T10:00:00Z", "ProgressPercent": 100}}])
        self.assertNotIn(status, (500,))
        self.assertEqual(app.sql("SELECT COUNT(*) FROM user_book_progress WHERE book_id <> ?", (kept,))[0][0], 0,
                         "the report of a book no longer in the catalogue reached another book")
        self.assertEqual(app.sql("SELECT COUNT(*) FROM kobo_reading_state WHERE entitlement_id = ?", (str(fresh),))[0][0], 0)

        # Nothing of the later book is served under any id.
        token = checkout.token()
        for book in (later, fresh):
            status, _, raw = app.http("GET", f"/api/v1/media/book/{book}/cover",
                                      headers={"Authorization": f"Bearer {token}", "Accept": "image/webp"})
            self.assertEqual(status, 404, f"a cover for book {book}")
            status, _, raw = app.http("GET", f"/api/v1/books/{book}/sidecar",
                                      headers={"Authorization": f"Bearer {token}"})
            self.assertNotIn(b"Bravo Secret Title", raw)

        out = app.cli("gc")
        self.assertRegex(out, r"Orphan GC: \d+ objects scanned, 0 orphans")
        self.assert_store_holds_what_the_catalogue_names(checkout, s3)
        app.stop_server()

    def test_local_store(self):
        self.procedure()

    def test_s3_store(self):
        s3 = bucket(self, "folioark-restore-s3-")
        self.procedure(s3)


class RestoreOntoAMissingCatalogue(unittest.TestCase):
    """The catalogue lost whole (the file deleted) after two Kobos of one user synced a book added
    after the backup: the how-to's restore onto the missing catalogue, and each device's next
    sync, from the token it holds, tells it that book is removed; a sync after that tells it
    nothing more."""

    def setUp(self):
        served.require_tools("curl", "pandoc")

    def restore_onto_missing(self, s3=None):
        backup_block, restore_block, _ = page_blocks()
        checkout = Checkout("folioark-restore-missing-", s3.env() if s3 else {})
        self.addCleanup(checkout.close)
        app = checkout.app
        checkout.add_admin()
        app.add_library("Books", "books")
        app.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', "
                "'false')")
        app.serve()
        status, settings = app.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=checkout.token())
        self.assertEqual(status, 200, settings)
        devices = [KoboDevice(app.port, settings["token"]), KoboDevice(app.port, settings["token"], "second-kobo")]
        work = app.tmp
        kept = checkout.upload(epub(work, "kept", "Kept Book"))
        tokens = [device.full_sync()[1] for device in devices]
        checkout.shell(backup_block)
        later = checkout.upload(epub(work, "later", "Added After The Backup"))
        for n, device in enumerate(devices):
            pages, tokens[n] = device.full_sync(tokens[n])
            self.assertIn(later, [book_id_of(i) for items, _ in pages for i in items if "NewEntitlement" in i])
        app.stop_server()
        # The catalogue is lost: its file, and its journal with it.
        for name in os.listdir(app.data):
            if name.startswith("folioark.db"):
                os.remove(os.path.join(app.data, name))
        out = checkout.shell(restore_block)
        self.assertIn("Catalogue restored from ./folioark-backup.db", out)
        app.serve()
        for n, device in enumerate(devices):
            device.port = app.port
            pages, tokens[n] = device.full_sync(tokens[n])
            items = [i for page, _ in pages for i in page]
            removed = [book_id_of(i) for i in items
                       if "ChangedEntitlement" in i and i["ChangedEntitlement"]["BookEntitlement"]["IsRemoved"]]
            self.assertEqual(removed, [later], f"device {n}: {items}")
            self.assertIn(kept, [book_id_of(i) for i in items if "NewEntitlement" in i], f"device {n}")
        for n, device in enumerate(devices):
            pages, tokens[n] = device.full_sync(tokens[n])
            self.assertEqual([i for page, _ in pages for i in page if "ChangedEntitlement" in i], [], f"device {n}")
        app.stop_server()

    def test_local_store(self):
        self.restore_onto_missing()

    def test_s3_store(self):
        self.restore_onto_missing(bucket(self, "folioark-restore-missing-s3-"))


class RestoreOfAnOlderBackup(unittest.TestCase):
    """A backup older than the versions its catalogue records: a cover changed and the book's
    metadata written back into its file after it, the store aged (file times and retirement
    times moved back past any window), the daily collection run, then the how-to's restore and
    scan. The book is served a cover and a thumbnail, whole, the newest stored, never none; and
    its download is the written-back file, whole, under the hash its row records."""

    def setUp(self):
        served.require_tools("curl", "pandoc", "convert")

    def upload_cover(self, checkout, book, path):
        with open(path, "rb") as f:
            picture = f.read()
        boundary = "restore-boundary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cover.jpg\"\r\n"
                f"Content-Type: image/jpeg\r\n\r\n").encode() + picture + f"\r\n--{boundary}--\r\n".encode()
        status, _, raw = checkout.app.http("POST", f"/api/v1/books/{book}/metadata/cover/upload", body=body, headers={
            "Authorization": "Bearer " + checkout.token(), "Content-Type": f"multipart/form-data; boundary={boundary}"},
            timeout=120)
        self.assertEqual(status, 200, raw[:300])

    def picture(self, checkout, book, which):
        status, _, raw = checkout.app.http("GET", f"/api/v1/media/book/{book}/{which}",
                                           headers={"Authorization": f"Bearer {checkout.token()}"})
        self.assertEqual(status, 200, f"{which}: {raw[:200]}")
        self.assertTrue(raw.startswith(b"\xff\xd8\xff"), f"{which} is no JPEG")
        return raw

    def older_backup(self, s3=None):
        backup_block, restore_block, scan_block = page_blocks()
        checkout = Checkout("folioark-older-backup-", s3.env() if s3 else {})
        self.addCleanup(checkout.close)
        app = checkout.app
        checkout.add_admin()
        app.add_library("Books", "books")
        app.serve()
        work = app.tmp
        served.cover_jpg(os.path.join(work, "first.jpg"), "navy-gold")
        book = checkout.upload(epub(work, "pictured", "Pictured Book", cover=os.path.join(work, "first.jpg")))
        self.assertTrue(served.eventually(lambda: app.sql("SELECT book_cover_hash FROM book WHERE id = ?",
                                                          (book,))[0][0] is not None))
        backed_up = app.sql("SELECT book_cover_hash FROM book WHERE id = ?", (book,))[0][0]
        checkout.shell(backup_block)

        served.cover_jpg(os.path.join(work, "second.jpg"), "darkred-white")
        self.upload_cover(checkout, book, os.path.join(work, "second.jpg"))
        newest = app.sql("SELECT book_cover_hash FROM book WHERE id = ?", (book,))[0][0]
        self.assertNotEqual(newest, backed_up)
        self.picture(checkout, book, "thumbnail")
        # An edit written back into the file: its rewrite is stored as a version of its own.
        (first_key, first_hash), = app.sql("SELECT object_key, current_hash FROM book_file WHERE book_id = ?", (book,))
        status, body = app.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {"title": "Written Back"}},
                               token=checkout.token())
        self.assertEqual(status, 200, body)
        self.assertTrue(served.eventually(lambda: app.sql(
            "SELECT b.current_hash != ? AND NOT EXISTS (SELECT 1 FROM book_write_back_pending p WHERE p.book_id = ?) "
            "FROM book_file b WHERE b.book_id = ?", (first_hash, book, book))[0][0], 120), app.server_log()[-3000:])
        (written_key, written_hash), = app.sql("SELECT object_key, current_hash FROM book_file WHERE book_id = ?", (book,))
        self.assertNotEqual(written_key, first_key)
        app.stop_server()

        # Far more than a day later, as the store and the catalogue see it.
        aged = 400 * 86400
        for root in ([s3.directory] if s3 else [os.path.join(app.data, top) for top in ("covers", "thumbnails", "books")]):
            for dirpath, _, files in os.walk(root):
                for name in files:
                    path = os.path.join(dirpath, name)
                    then = os.stat(path).st_mtime - aged
                    os.utime(path, (then, then))
        app.sql("UPDATE retired_object SET retired_at = retired_at - ?", (aged,))
        out = app.cli("gc")
        self.assertRegex(out, r"Orphan GC: \d+ objects scanned, [1-9]\d* orphans, [1-9]\d* deleted")

        out = checkout.shell(restore_block)
        self.assertRegex(out, r"now served in their newest stored version: [1-9]")
        app.serve()
        checkout.shell(scan_block)
        self.assertEqual(app.sql("SELECT book_cover_hash FROM book WHERE id = ?", (book,))[0][0], newest)
        cover = self.picture(checkout, book, "cover")
        self.assertEqual(hashlib.sha256(cover).hexdigest(), newest)
        self.picture(checkout, book, "thumbnail")
        self.assertEqual(app.sql("SELECT object_key, current_hash FROM book_file WHERE book_id = ?", (book,)),
                         [(written_key, written_hash)])
        download = self.download(checkout, book)
        self.assertEqual(hashlib.sha256(download).hexdigest(), written_hash)
        # What the restore kept and does not serve waits out its window: nothing served goes.
        self.assertRegex(app.cli("gc"), r"Orphan GC: \d+ objects scanned, 0 orphans")
        self.assertEqual(self.picture(checkout, book, "cover"), cover)
        self.assertEqual(self.download(checkout, book), download)
        app.stop_server()

    def download(self, checkout, book):
        status, _, raw = checkout.app.http("GET", f"/api/v1/books/{book}/download",
                                           headers={"Authorization": f"Bearer {checkout.token()}"})
        self.assertEqual(status, 200, raw[:200])
        return raw

    def test_local_store(self):
        self.older_backup()

    def test_s3_store(self):
        self.older_backup(bucket(self, "folioark-older-backup-s3-"))


class TwoCataloguesOnOneStore(unittest.TestCase):
    def setUp(self):
        served.require_tools("curl", "pandoc")

    def test_the_second_start_is_refused_and_the_first_ones_books_stay_whole(self):
        s3 = bucket(self, "folioark-two-s3-")
        first = Checkout("folioark-first-", s3.env())
        self.addCleanup(first.close)
        second = Checkout("folioark-second-", s3.env())
        self.addCleanup(second.close)
        for checkout in (first, second):
            checkout.add_admin()
            checkout.app.add_library("Books", "books")
        first.app.serve()
        book = first.upload(epub(first.app.tmp, "mine", "The First Catalogue's Book"))
        with open(os.path.join(first.app.tmp, "mine.epub"), "rb") as f:
            original = f.read()

        ours = first.app.sql("SELECT catalogue_id FROM catalogue_identity")[0][0]
        theirs = second.app.sql("SELECT catalogue_id FROM catalogue_identity")[0][0]
        self.assertNotEqual(ours, theirs)
        with self.assertRaises(AssertionError):
            second.app.serve()
        self.assertEqual(second.app.server.wait(timeout=30), 1)
        log = second.app.server_log()
        self.assertIn("Refusing to start: the bucket books at", log)
        self.assertIn(f"belongs to catalogue {ours}", log)
        self.assertIn(f"is {theirs}", log)
        self.assertIn("Give this catalogue a store of its own", log)
        second.app.server = None
        # The commands that write to the store are refused as well.
        for args in (("gc",), ("scan", "--all")):
            proc = subprocess.run([EXE, *args, "--data-dir", second.app.data], cwd=second.app.tmp, env=second.app.env,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(proc.returncode, 1, args)
            self.assertIn(f"belongs to catalogue {ours}", proc.stderr)

        status, _, raw = first.app.http("GET", f"/api/v1/books/{book}/download",
                                        headers={"Authorization": f"Bearer {first.token()}"})
        self.assertEqual((status, raw), (200, original))
        first.app.stop_server()


if __name__ == "__main__":
    EXE = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
