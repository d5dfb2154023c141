"""Kobo book downloads of a served instance, fetched as a Kobo e-reader fetches them.

The instance runs with KEPUBIFY_PATH pointing at our stub converter (tests/support/kepub_stub.py,
copied beside its stub.json), so no real converter is ever fetched or run. Checked: an EPUB goes
out as a KEPUB made by one converter run with the exact arguments; a later download reuses it; a
restart with another converter version gives another artifact name and a new conversion; a
failed conversion is kept as the plain EPUB and not retried; a converter that hangs holds no sync
and no stop; the device token never reaches the server log; an upload of random bytes under an EPUB name, auto-added to the shelf, is announced
by the sync but refused at download, with or without a converter.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from kobo_device import KoboDevice  # noqa: E402

EXE = None
STUB = os.path.join(HERE, "..", "..", "support", "kepub_stub.py")
TOKEN = "e2e-download-token-5ecret"


def make_epub(path, title="Download Book"):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml",
                   '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf",
                   '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">'
                   '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">urn:x</dc:identifier>'
                   f'<dc:title>{title}</dc:title><dc:language>en</dc:language></metadata>'
                   '<manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest>'
                   '<spine><itemref idref="c"/></spine></package>', compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/c.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head>'
                   '<body><p>First. Second.</p></body></html>', compress_type=zipfile.ZIP_DEFLATED)


class Served(served.Instance):
    def __init__(self):
        super().__init__(EXE, "folioark-kobo-dl-", {
            "SPDLOG_LEVEL": "info,folioark_http::trace=debug,folioark_api::kobo=debug",
            "JWT_SECRET": "kobo-download-e2e-secret-0123456789abcdefghijklmnop"})
        self.stub_dir = os.path.join(self.tmp, "stub")
        self.calls = os.path.join(self.tmp, "calls.jsonl")
        os.makedirs(self.stub_dir)
        shutil.copy(STUB, os.path.join(self.stub_dir, "kepubify"))
        os.chmod(os.path.join(self.stub_dir, "kepubify"), 0o755)
        self.env["KEPUBIFY_PATH"] = os.path.join(self.stub_dir, "kepubify")

    def stub(self, mode, version):
        with open(os.path.join(self.stub_dir, "stub.json"), "w") as f:
            json.dump({"mode": mode, "version": version, "log": self.calls}, f)

    def conversions(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [json.loads(line)["argv"] for line in f if '"-o"' in line]

    def prepare(self):
        books = os.path.join(self.tmp, "books")
        os.makedirs(books)
        make_epub(os.path.join(books, "download.epub"))
        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Mine', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/mine')")
        self.cli("import", books, "--library", "1")
        self.cli("user", "add", "reader", "--password", "reader-pass-1")
        user = self.sql("SELECT id FROM users WHERE username = 'reader'")[0][0]
        self.sql("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id = ?", (user,))
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", (user,))
        self.sql("INSERT INTO kobo_user_settings (user_id, token) VALUES (?, ?)", (user, TOKEN))
        self.book = self.sql("SELECT id FROM book")[0][0]

    def start(self):
        self.serve("/api/v1/health/live")

    def converter(self, present):
        path = os.path.join(self.stub_dir, "kepubify")
        if present:
            shutil.copy(STUB, path)
            os.chmod(path, 0o755)
        elif os.path.exists(path):
            os.remove(path)

    def shelve(self):
        """Puts the book on the reader's Kobo shelf, so that a sync announces it."""
        user = self.sql("SELECT id FROM users WHERE username = 'reader'")[0][0]
        self.sql("INSERT INTO shelf (user_id, name, icon) VALUES (?, 'Kobo', 'pi pi-tablet')", (user,))
        self.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT ?, id FROM shelf WHERE name = 'Kobo'",
                 (self.book,))
        # The sync answers alone: nothing is forwarded to the vendor's store.
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")

    def announced(self):
        pages, _ = KoboDevice(self.port, TOKEN, "KOBO-DL-E2E").full_sync()
        urls = [i["NewEntitlement"]["BookMetadata"]["DownloadUrls"] for items, _ in pages for i in items
                if "NewEntitlement" in i]
        assert len(urls) == 1 and len(urls[0]) == 1, urls
        return urls[0][0]["Format"]

    def download(self):
        status, headers, body = self.http("GET", f"/api/kobo/{TOKEN}/v1/books/{self.book}/download",
                                             headers={"x-kobo-deviceid": "KOBO-DL-E2E", "User-Agent": "Kobo Touch E2E"},
                                             timeout=120)
        return status, headers.get("content-disposition", ""), body


class KoboDownload(unittest.TestCase):
    def setUp(self):
        self.served = Served()
        self.served.stub("ok", "v1.0.0-stub")
        self.served.prepare()
        with open(os.path.join(self.served.tmp, "books", "download.epub"), "rb") as f:
            self.original = f.read()

    def tearDown(self):
        self.served.close()

    def chapter_of(self, body):
        path = os.path.join(self.served.tmp, "got.kepub.epub")
        with open(path, "wb") as f:
            f.write(body)
        with zipfile.ZipFile(path) as z:
            return z.read("OEBPS/c.xhtml").decode()

    def artifact_name(self, disposition):
        m = re.search(r'filename="(\d+-[0-9a-f]{64}\.kepub\.epub)"', disposition)
        self.assertIsNotNone(m, disposition)
        return m.group(1)

    def test_kepub_once_per_converter_version(self):
        s = self.served
        s.start()
        status, disposition, body = s.download()
        self.assertEqual(status, 200, body[:200])
        first_name = self.artifact_name(disposition)
        self.assertIn('<span class="koboSpan" id="kobo.1.1">First.</span>', self.chapter_of(body))
        runs = s.conversions()
        self.assertEqual(len(runs), 1)
        argv = runs[0]
        self.assertEqual(len(argv), 3, argv)
        self.assertTrue(argv[0].startswith("/") and argv[0].endswith(".epub"), argv)
        self.assertEqual(argv[1], "-o")
        self.assertTrue(re.fullmatch(r"/.+/conversions/artifacts/\.tmp[A-Za-z0-9]{6}/kepub_out", argv[2]), argv)
        # Cached: no second run.
        self.assertEqual(s.download()[2], body)
        self.assertEqual(len(s.conversions()), 1)

        # Another converter version after a restart: another artifact, converted again.
        s.stop_server()
        s.stub("ok", "v2.0.0-stub")
        s.start()
        status, disposition, _ = s.download()
        self.assertEqual(status, 200)
        self.assertNotEqual(self.artifact_name(disposition), first_name)
        self.assertEqual(len(s.conversions()), 2)

        s.stop_server()
        with open(s.log_path) as f:
            log = f.read()
        self.assertIn("/books/", log)
        self.assertNotIn(TOKEN, log)

    def test_failed_conversion_is_frozen(self):
        s = self.served
        s.stub("fail", "v1.0.0-stub")
        s.start()
        status, _, body = s.download()
        self.assertEqual(status, 200)
        self.assertEqual(body, self.original)
        s.stub("ok", "v1.0.0-stub")
        self.assertEqual(s.download()[2], self.original)
        self.assertEqual(len(s.conversions()), 1)

    def test_without_a_converter_the_device_is_told_epub_and_gets_it(self):
        s = self.served
        s.converter(False)
        s.shelve()
        s.start()
        self.assertEqual(s.announced(), "EPUB3")
        status, disposition, body = s.download()
        self.assertEqual(status, 200)
        self.assertEqual(body, self.original)
        self.assertIn('filename="download.epub"', disposition, "the plain EPUB under its own name")
        # A converter installed while the server runs is taken up by the next sync and download.
        s.converter(True)
        self.assertEqual(s.announced(), "KEPUB")
        status, disposition, body = s.download()
        self.assertEqual(status, 200)
        self.artifact_name(disposition)
        self.assertIn('<span class="koboSpan" id="kobo.1.1">First.</span>', self.chapter_of(body))
        self.assertEqual(len(s.conversions()), 1)

    def test_a_hung_converter_holds_neither_a_sync_nor_a_stop(self):
        """A converter that hangs (ignoring SIGINT and SIGTERM, with a child of its own): syncs
        leave the book for later instead of waiting on it, and a stop kills both processes at
        once, keeping the data directory's lock until the process is gone."""
        s = self.served
        pids = os.path.join(s.tmp, "pids")
        with open(os.path.join(s.stub_dir, "stub.json"), "w") as f:
            json.dump({"mode": "hung", "seconds": 600, "pids": pids, "log": s.calls}, f)
        s.shelve()
        s.start()
        # Its version probe hangs as well: the first sync waits for the probe's short limit only,
        # and then for no build (600 s here, the converter's own limit 300 s): each round of the
        # sync answers well within the device's 30 s, leaving the book for a later one.
        device = KoboDevice(s.port, TOKEN, "KOBO-DL-HUNG")
        token = None
        for _ in range(3):
            items, headers = device.sync_page(token)
            token = headers["x-kobo-synctoken"]
            self.assertEqual([i for i in items if "NewEntitlement" in i], [], "the book being converted is left out")
            self.assertEqual(headers.get("x-kobo-sync"), "continue", "the device is asked to come back for it")
        running = []

        def converting():
            if os.path.exists(pids):
                with open(pids) as f:
                    running[:] = [int(p) for p in f.read().split()]
            return len(s.conversions()) == 1 and len(running) >= 4
        self.assertTrue(served.eventually(converting, 60), f"no conversion under way: {s.conversions()} {running}")

        server = s.server
        server.send_signal(signal.SIGINT)
        # Another server on the same data directory is refused for as long as this one lives:
        # either it is refused, or it listens only once this one has ended.
        second_log = os.path.join(s.tmp, "second.log")
        with open(second_log, "w") as out:
            second = served.start_serve([s.exe], s.data, cwd=s.tmp, env=s.env, stdout=out, stderr=subprocess.STDOUT)
        try:
            def said():
                with open(second_log) as f:
                    return f.read()
            self.assertTrue(served.eventually(lambda: second.poll() is not None or "Listening" in said(), 60),
                            f"the second server neither ended nor listened: {said()[-2000:]}")
            if second.poll() is None:
                # The lock is the kernel's, let go only as the first process's files close.
                self.assertIsNotNone(server.poll(), f"a second server started beside the first: {said()[-2000:]}")
            else:
                self.assertIn("another folioark server already uses the data directory", said())
        finally:
            served.end_process(second)
        # Far sooner than the converter would end (the stop promises 10 s).
        self.assertEqual(server.wait(timeout=30), 0)
        s.server = None
        def gone():
            for pid in running:
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if " Z " not in f.read():
                            return False
                except FileNotFoundError:
                    pass
            return True
        self.assertTrue(served.eventually(gone, 30), f"converter processes outlived the server: {running}")
        with open(s.log_path) as f:
            log = f.read()
        self.assertNotIn("freezing the EPUB", log, "a stop is no failed conversion")

    def test_a_stop_answers_the_downloads_waiting_for_a_conversion(self):
        """Two downloads of a book whose conversion hangs: one converting, one waiting for it.
        A clean stop answers both 503 "The server is stopping" before the process ends."""
        s = self.served
        pids = os.path.join(s.tmp, "pids")
        with open(os.path.join(s.stub_dir, "stub.json"), "w") as f:
            json.dump({"mode": "hung", "seconds": 600, "pids": pids, "log": s.calls}, f)
        s.start()
        answers = {}

        def download(name, marker):
            try:
                answers[name] = s.http("GET", f"/api/kobo/{TOKEN}/v1/books/{s.book}/download?{marker}",
                                       headers={"x-kobo-deviceid": f"KOBO-DL-{name}", "User-Agent": "Kobo Touch E2E"},
                                       timeout=120)
            except Exception as e:  # noqa: BLE001 - the connection cut short is the fault shown
                answers[name] = e
        first = threading.Thread(target=download, args=("first", "converting"))
        first.start()
        self.assertTrue(served.eventually(lambda: len(s.conversions()) == 1, 60), "no conversion under way")
        second = threading.Thread(target=download, args=("second", "waiting"))
        second.start()
        # Both downloads have taken their owed answers once each queues for the build's turn.
        self.assertTrue(served.eventually(lambda: s.server_log().count("Taking the turn of the artifact's build") == 2, 60),
                        "the second download never queued behind the conversion")
        s.server.send_signal(signal.SIGTERM)
        for thread in (first, second):
            thread.join(timeout=60)
            self.assertFalse(thread.is_alive(), "a download got no answer")
        self.assertEqual(s.server.wait(timeout=30), 0)
        s.server = None
        for name in ("first", "second"):
            answer = answers[name]
            self.assertIsInstance(answer, tuple, f"{name}: {answer!r}\n{s.server_log()[-3000:]}")
            status, _, body = answer
            self.assertEqual((status, body), (503, b"The server is stopping"), name)

    def test_random_bytes_uploaded_as_an_epub_never_reach_the_device(self):
        s = self.served
        s.converter(False)
        s.cli("user", "add", "owner", "--password", "owner-pass-12", "--admin")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")
        s.start()
        token = s.login("owner", "owner-pass-12")
        # As the how-to turns sync on: the shelf is made, and new uploads go onto it by default.
        status, body = s.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=token)
        self.assertEqual(status, 200, body)
        self.assertTrue(body["autoAddToShelf"], body)
        device_token = body["token"]

        books = os.path.join(s.tmp, "uploads")
        os.makedirs(books)
        # Its own title: the same bytes as the book the fixture stored would be a duplicate.
        make_epub(os.path.join(books, "good.epub"), "Good Book")
        with open(os.path.join(books, "random.epub"), "wb") as f:
            f.write(random.Random(93).randbytes(200_000))
        ids = {}
        for name in ("good.epub", "random.epub"):
            up = subprocess.run(
                ["curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "-H", f"Authorization: Bearer {token}",
                 "-F", f"file=@{os.path.join(books, name)}", "-F", "libraryId=1", "-F", "pathId=1",
                 f"http://{served.LOOPBACK}:{s.port}/api/v1/files/upload"],
                capture_output=True, text=True, timeout=90)
            self.assertEqual(up.returncode, 0, up.stderr)
            answer, _, code = up.stdout.rpartition("\n")
            self.assertEqual(code, "204", answer)
            ids[name] = s.sql("SELECT book_id FROM book_file WHERE file_name = ?", (name,))[0][0]

        device = KoboDevice(s.port, device_token, "KOBO-DL-RANDOM")
        pages, _ = device.full_sync()
        announced = {int(i["NewEntitlement"]["BookEntitlement"]["Id"]) for items, _ in pages for i in items
                     if "NewEntitlement" in i}
        self.assertEqual(announced, set(ids.values()))

        with open(os.path.join(books, "random.epub"), "rb") as f:
            random_bytes = f.read()
        for converter in (False, True):
            with self.subTest(converter=converter):
                s.converter(converter)
                status, _, body = device.call("GET", f"/books/{ids['random.epub']}/download", timeout=120)
                self.assertEqual(status, 400, body[:200])
                self.assertIn(b"Could not read random.epub: ", body)
                self.assertNotIn(random_bytes[:64], body)
                status, _, body = device.call("GET", f"/books/{ids['good.epub']}/download", timeout=120)
                self.assertEqual(status, 200, body[:200])
                self.assertTrue(body.startswith(b"PK"), body[:20])
        # The good book alone was converted, and the refused one is still in the library.
        self.assertEqual(len(s.conversions()), 1, s.conversions())
        self.assertEqual(s.api("GET", f"/api/v1/books/{ids['random.epub']}", token=token)[0], 200)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
