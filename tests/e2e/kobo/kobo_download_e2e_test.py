"""Kobo book downloads of a served instance, fetched as a Kobo e-reader fetches them.

The instance runs with KEPUBIFY_PATH pointing at our stub converter (tests/support/kepub_stub.py,
copied beside its stub.json), so no real converter is ever fetched or run. Checked: an EPUB goes
out as a KEPUB made by one converter run with the exact arguments; a later download reuses it; a
restart with another converter version gives another artifact name and a new conversion; a
failed conversion is kept as the plain EPUB and not retried; the device token never reaches the
server log.
"""

import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

EXE = None
HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "..", "support", "kepub_stub.py")
TOKEN = "e2e-download-token-5ecret"


def make_epub(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml",
                   '<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>', compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf",
                   '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">'
                   '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">urn:x</dc:identifier>'
                   '<dc:title>Download Book</dc:title><dc:language>en</dc:language></metadata>'
                   '<manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest>'
                   '<spine><itemref idref="c"/></spine></package>', compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/c.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>c</title></head>'
                   '<body><p>First. Second.</p></body></html>', compress_type=zipfile.ZIP_DEFLATED)


class Served:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="folioark-kobo-dl-")
        self.data = os.path.join(self.tmp, "data")
        self.stub_dir = os.path.join(self.tmp, "stub")
        self.calls = os.path.join(self.tmp, "calls.jsonl")
        os.makedirs(self.stub_dir)
        shutil.copy(STUB, os.path.join(self.stub_dir, "kepubify"))
        os.chmod(os.path.join(self.stub_dir, "kepubify"), 0o755)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "TMPDIR": self.tmp,
                    "NO_COLOR": "1", "SPDLOG_LEVEL": "info,folioark_http::trace=debug,folioark_api::kobo=debug",
                    "CACHE_DIR": os.path.join(self.tmp, "cache"),
                    "JWT_SECRET": "kobo-download-e2e-secret-0123456789abcdefghijklmnop",
                    "KEPUBIFY_PATH": os.path.join(self.stub_dir, "kepubify")}
        self.server = None
        self.log = None

    def stub(self, mode, version):
        with open(os.path.join(self.stub_dir, "stub.json"), "w") as f:
            json.dump({"mode": mode, "version": version, "log": self.calls}, f)

    def conversions(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [json.loads(line)["argv"] for line in f if '"-o"' in line]

    def cli(self, *args):
        proc = subprocess.run([EXE, *args, "--data-dir", self.data], cwd=self.tmp, env=self.env, capture_output=True,
                              text=True, timeout=600, stdin=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise AssertionError(f"folioark {args}: {proc.returncode} {proc.stdout} {proc.stderr}")

    def sql(self, script, params=()):
        con = sqlite3.connect(os.path.join(self.data, "folioark.db"), timeout=30)
        try:
            rows = con.execute(script, params).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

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
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.log_path = os.path.join(self.tmp, "serve.log")
        self.log = open(self.log_path, "a")
        self.server = subprocess.Popen([EXE, "serve", "--port", str(self.port), "--data-dir", self.data], cwd=self.tmp,
                                       env=dict(self.env, FOLIOARK_LISTEN_ADDRESS="127.0.0.1"), stdout=self.log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                try:
                    conn.request("GET", "/api/v1/health/live")
                    resp = conn.getresponse()
                    resp.read()
                    if resp.status == 200:
                        break
                finally:
                    conn.close()
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("server did not listen")
            time.sleep(0.2)

    def stop_server(self):
        if self.server:
            self.server.terminate()
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None
        if self.log:
            self.log.close()
            self.log = None

    def download(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("GET", f"/api/kobo/{TOKEN}/v1/books/{self.book}/download",
                     headers={"x-kobo-deviceid": "KOBO-DL-E2E", "User-Agent": "Kobo Touch E2E"})
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp.status, resp.getheader("Content-Disposition") or "", body


class KoboDownload(unittest.TestCase):
    def setUp(self):
        self.served = Served()
        self.served.stub("ok", "v1.0.0-stub")
        self.served.prepare()
        with open(os.path.join(self.served.tmp, "books", "download.epub"), "rb") as f:
            self.original = f.read()

    def tearDown(self):
        self.served.stop_server()
        shutil.rmtree(self.served.tmp, ignore_errors=True)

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


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
