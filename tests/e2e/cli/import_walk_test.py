"""`folioark import`: what the walk of the directory takes and leaves, and what it says.

Small trees made here with the file system's own objects (a FIFO, symbolic links back up the
tree) around one EPUB written by pandoc (tests/media/fixtures/books/pandoc3.epub).
"""

import os
import shutil

import folioark_cli as fc

HERE = os.path.dirname(os.path.abspath(__file__))
EPUB = os.path.join(HERE, "..", "..", "media", "fixtures", "books", "pandoc3.epub")
# Bounds a run that would hang on the FIFO or walk a link loop for ever.
WALK_TIMEOUT = 120


class ImportWalk(fc.CliTestCase):
    def setUp(self):
        super().setUp()
        self.migrate()
        self.add_library(1, "Main")
        self.books = os.path.join(self.tmp, "books")
        os.makedirs(os.path.join(self.books, "sub"))
        shutil.copy(EPUB, os.path.join(self.books, "sub", "novel.epub"))

    def import_books(self, *extra, env=None):
        return self.run_cli("import", self.books, "--library", "1", *extra, env=env, timeout=WALK_TIMEOUT)

    def test_only_regular_files_and_each_directory_once(self):
        os.mkfifo(os.path.join(self.books, "pipe.epub"))  # a read of it would wait for a writer for ever
        os.symlink(".", os.path.join(self.books, "again"))
        os.symlink("..", os.path.join(self.books, "sub", "up"))
        os.symlink("sub", os.path.join(self.books, "elsewhere"))
        for dry in (True, False):
            with self.subTest(dry_run=dry):
                proc = self.import_books(*(["--dry-run"] if dry else []))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                novel = os.path.join(self.books, "sub", "novel.epub")
                lines = proc.stdout.splitlines()
                self.assertEqual(lines[0], f"Found 1 book files under {self.books}")
                skipped = sorted(l for l in proc.stderr.splitlines() if l.startswith("  WARNING "))
                self.assertEqual(skipped, sorted([
                    f"  WARNING {self.books}/again: directory already walked (a link to it), skipped",
                    f"  WARNING {self.books}/elsewhere: directory already walked (a link to it), skipped",
                    f"  WARNING {self.books}/pipe.epub: not a regular file, skipped",
                    f"  WARNING {self.books}/sub/up: directory already walked (a link to it), skipped",
                ]))
                if dry:
                    self.assertEqual(lines[1:], [f"  would import: {novel}"])
                else:
                    self.assertEqual(lines[-1 if not lines[-1].startswith("WebP") else -2],
                                     "Import complete: 1 imported, 0 restored, 0 skipped, 0 errors, 4 warnings")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book", ()), [(1,)])

    def test_a_book_no_reader_opens_is_a_warning_under_its_own_path(self):
        broken = os.path.join(self.books, "Not An Epub.epub")
        with open(broken, "w") as f:
            f.write("plain text, no zip container\n")
        proc = self.run_cli("import", self.books, "--library", "1", timeout=WALK_TIMEOUT, quiet=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Import complete: 2 imported, 0 restored, 0 skipped, 0 errors, 1 warnings\n", proc.stdout)
        warnings = [l for l in proc.stderr.splitlines() if l.startswith("  WARNING ")]
        self.assertEqual(len(warnings), 1, proc.stderr)
        self.assertTrue(warnings[0].startswith(
            f"  WARNING {broken}: no reader could open it, imported with the title from its file name: "), warnings[0])
        # The spool copy is ours, not the operator's: no message names it.
        self.assertNotIn(".spool.", proc.stderr)
        titles = self.sql("SELECT title FROM book_metadata ORDER BY title", ())
        self.assertIn(("Not An Epub",), titles)

    def test_store_is_built_before_the_walk(self):
        # A dry run that lists files it could never store would promise an import that fails.
        env = self.env(STORAGE_BACKEND="spaces")
        for extra in (["--dry-run"], []):
            with self.subTest(extra=extra):
                proc = self.import_books(*extra, env=env)
                self.assertRun(proc, 1, stdout="", stderr="Storage configuration error: Storage error: STORAGE_BACKEND=spaces "
                               "requires SPACES_ENDPOINT, SPACES_BUCKET, SPACES_KEY, SPACES_SECRET to be set\n")


if __name__ == "__main__":
    fc.main()
