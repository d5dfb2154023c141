"""`folioark import` killed with SIGKILL at random points of its progress, then run again to the end.

After every kill the catalogue must be sound (integrity_check, foreign_key_check), every book
must have its file row and every file row its payload with the recorded size; the final run
completes the set, each distinct file catalogued exactly once.
"""

import glob
import os
import random
import signal
import subprocess
import sys
import time

import folioark_cli as fc

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
MAKE_EPUBS = os.path.join(ROOT, "bench", "ingest", "make_epubs.py")
FILES = 80


class ImportCrash(fc.CliTestCase):
    def check_catalogue(self):
        self.assertEqual(self.sql("PRAGMA integrity_check", ()), [("ok",)])
        self.assertEqual(self.sql("PRAGMA foreign_key_check", ()), [])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book b WHERE NOT EXISTS "
                                  "(SELECT 1 FROM book_file f WHERE f.book_id = b.id)", ()), [(0,)])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book b WHERE NOT EXISTS "
                                  "(SELECT 1 FROM book_metadata m WHERE m.book_id = b.id)", ()), [(0,)])
        for key, size in self.sql("SELECT object_key, file_size_bytes FROM book_file", ()):
            path = os.path.join(self.data, key)
            self.assertTrue(os.path.exists(path), key)
            self.assertEqual(os.path.getsize(path), size, key)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM (SELECT initial_hash FROM book_file GROUP BY initial_hash "
                                  "HAVING COUNT(*) > 1)", ()), [(0,)])

    def books(self):
        return self.sql("SELECT COUNT(*) FROM book", ())[0][0]

    def catalogue_and_books(self, count):
        """A migrated catalogue with library 1, and `count` EPUBs with covers; returns their directory."""
        self.migrate()
        self.add_library(1, "Main")
        books = os.path.join(self.tmp, "books")
        cover = os.path.join(self.tmp, "cover.jpg")
        subprocess.run(["convert", "-size", "600x900", "gradient:teal-white", cover], check=True, timeout=120)
        subprocess.run([sys.executable, MAKE_EPUBS, books, str(count), "--cover", cover], check=True, timeout=120)
        return books

    def test_killed_runs_leave_a_sound_catalogue_and_a_rerun_completes_it(self):
        books = self.catalogue_and_books(FILES)
        rng = random.Random(int(os.environ.get("FOLIOARK_CRASH_SEED", "25")))
        env = self.env(ROOT_LOG_LEVEL="error", LOG_LEVEL="error")
        argv = [fc.EXE, "import", books, "--library", "1", "--data-dir", self.data]
        kills = 0
        for attempt in range(6):
            # The kill lands at a random point of the run's progress, counted in books the
            # catalogue holds, not after a guessed time: a fast machine would finish first.
            before = self.books()
            target = before + rng.randint(1, FILES - before - 1) if FILES - before > 1 else FILES
            proc = subprocess.Popen(argv, cwd=self.tmp, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 120
            while proc.poll() is None and self.books() < target and time.monotonic() < deadline:
                time.sleep(0.005)
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                kills += 1
            proc.wait(timeout=120)
            with self.subTest(attempt=attempt):
                self.check_catalogue()
        final = subprocess.run(argv, cwd=self.tmp, env=env, capture_output=True, text=True, timeout=600,
                               stdin=subprocess.DEVNULL)
        self.assertEqual(final.returncode, 0, final.stderr)
        self.assertIn(" 0 errors, 0 warnings\n", final.stdout)
        self.check_catalogue()
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book", ()), [(FILES,)])
        self.assertEqual(self.sql("SELECT COUNT(DISTINCT file_name) FROM book_file", ()), [(FILES,)])
        self.assertGreater(kills, 0)

    @staticmethod
    def webp_forms(jpeg):
        """The WebP forms stored beside a JPEG: each is written under a version of its name
        ("covers/1.v{32 hex}.webp"), as the JPEG is."""
        base = jpeg[:-4]
        if len(base) > 34 and base[-34:-32] == ".v":
            base = base[:-34]
        return glob.glob(base + ".webp") + glob.glob(base + ".v" + "[0-9a-f]" * 32 + ".webp")

    def start_serve_until_webp_complete(self, jpegs, settled):
        """Starts the server and waits until every JPEG has its WebP companion and `settled()` holds."""
        log = open(os.path.join(self.tmp, "serve.log"), "w+")
        self.addCleanup(log.close)
        # The port is the server's to choose: this test speaks no HTTP to it.
        proc = subprocess.Popen([fc.EXE, "serve", "--port", "0", "--data-dir", self.data], cwd=self.tmp,
                                env=self.env(), stdout=subprocess.DEVNULL, stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 120
            missing = jpegs
            while (missing or not settled()) and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.2)
                missing = [j for j in jpegs if not self.webp_forms(j)]
            log.seek(0)
            self.assertEqual(missing, [], log.read())
            self.assertTrue(settled())
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
        # Each companion is a lossless copy of its JPEG's pixels (decoders may round apart by a step).
        for jpeg in jpegs:
            forms = self.webp_forms(jpeg)
            self.assertEqual(len(forms), 1, forms)
            webp = forms[0]
            with open(webp, "rb") as f:
                self.assertTrue(f.read(16).endswith(b"WEBPVP8L"), webp)
            diff = subprocess.run(["compare", "-metric", "AE", "-fuzz", "2%", jpeg, webp, "null:"], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(diff.stderr.split()[0], "0", (webp, diff.stderr))

    def test_the_webp_companions_left_by_an_import_are_completed_by_the_next_start(self):
        # The import writes the JPEGs and leaves each book's pending mark, written with its rows,
        # for the server's start-up pass, which writes the WebP companions from the stored JPEGs.
        books = self.catalogue_and_books(6)
        env = self.env(ROOT_LOG_LEVEL="error", LOG_LEVEL="error")
        done = subprocess.run([fc.EXE, "import", books, "--library", "1", "--data-dir", self.data], cwd=self.tmp,
                              env=env, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        jpegs = sorted(glob.glob(os.path.join(self.data, "covers", "*.jpg")) +
                       glob.glob(os.path.join(self.data, "thumbnails", "*.jpg")))
        self.assertEqual(len(jpegs), 12)
        self.assertEqual(glob.glob(os.path.join(self.data, "*", "*.webp")), [])
        pending = "SELECT COUNT(*) FROM book_artifact_pending"
        self.assertEqual(self.sql(pending, ()), [(6,)])
        self.start_serve_until_webp_complete(jpegs, lambda: self.sql(pending, ()) == [(0,)])

        # A catalogue-wide mark (left by an earlier version's import) is honoured the same way.
        for jpeg in jpegs:
            for webp in self.webp_forms(jpeg):
                os.remove(webp)
        self.sql("INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('covers', 'webp_pending', 'true')", ())
        mark = "SELECT val FROM app_settings WHERE category = 'covers' AND name = 'webp_pending'"
        self.start_serve_until_webp_complete(jpegs, lambda: self.sql(mark, ()) == [("false",)])


if __name__ == "__main__":
    fc.main()
