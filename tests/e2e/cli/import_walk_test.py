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

    def import_books(self, *extra, env=None, under=()):
        return self.run_cli("import", self.books, "--library", "1", *extra, env=env, timeout=WALK_TIMEOUT, under=under)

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
                    self.assertEqual(lines[1:], [f"  would import: {novel}", "",
                                                 "Dry run: 1 would be imported, 0 restored, 0 skipped, 0 errors"])
                else:
                    self.assertEqual(lines[-1 if not lines[-1].startswith("WebP") else -2],
                                     "Import complete: 1 imported, 0 restored, 0 skipped, 0 errors, 4 warnings")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book", ()), [(1,)])

    def test_links_that_lead_nowhere_are_named(self):
        # A link back to a root that is no longer there ("../books" from books/sub names
        # books/books), and two links to each other: none is followed, each is named.
        os.symlink("../books", os.path.join(self.books, "sub", "loop2"))
        os.symlink("ping", os.path.join(self.books, "pong"))
        os.symlink("pong", os.path.join(self.books, "ping"))
        os.symlink("..", os.path.join(self.books, "sub", "up"))
        for dry in (True, False):
            with self.subTest(dry_run=dry):
                proc = self.import_books(*(["--dry-run"] if dry else []))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                skipped = sorted(l for l in proc.stderr.splitlines() if l.startswith("  WARNING "))
                self.assertEqual(skipped, sorted([
                    f"  WARNING {self.books}/ping: link leads nowhere: Too many levels of symbolic links, skipped",
                    f"  WARNING {self.books}/pong: link leads nowhere: Too many levels of symbolic links, skipped",
                    f"  WARNING {self.books}/sub/loop2: link leads nowhere: No such file or directory, skipped",
                    f"  WARNING {self.books}/sub/up: directory already walked (a link to it), skipped",
                ]))
                if not dry:
                    self.assertIn("Import complete: 1 imported, 0 restored, 0 skipped, 0 errors, 4 warnings",
                                  proc.stdout.splitlines())

    def test_a_listing_that_fails_part_way_is_a_warning_and_skips_the_directory(self):
        # The kernel's answer to one directory's listing is made to fail for real, with EIO,
        # by strace's fault injection on exactly the calls that read that directory.
        strace = shutil.which("strace")
        if not strace:
            if os.environ.get("FOLIOARK_REQUIRE_PEERS") == "1":
                self.fail("strace is not installed (scripts/setup)")
            self.skipTest("strace is not installed (scripts/setup)")
        shelf = os.path.join(self.books, "shelf")
        os.makedirs(os.path.join(shelf, "inner"))
        shutil.copy(EPUB, os.path.join(shelf, "listed.epub"))
        shutil.copy(EPUB, os.path.join(shelf, "inner", "deeper.epub"))
        under = [strace, "-f", "-qq", "-o", "/dev/null", "-P", shelf, "-e", "trace=getdents64",
                 "-e", "inject=getdents64:error=EIO"]
        novel = os.path.join(self.books, "sub", "novel.epub")
        warning = f"  WARNING {shelf}: directory listing failed: Input/output error, skipped"
        for dry in (True, False):
            with self.subTest(dry_run=dry):
                proc = self.import_books(*(["--dry-run"] if dry else []), under=under)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual([l for l in proc.stderr.splitlines() if l.startswith("  WARNING ")], [warning])
                lines = proc.stdout.splitlines()
                self.assertEqual(lines[0], f"Found 1 book files under {self.books}")
                if dry:
                    self.assertEqual(lines[1:], [f"  would import: {novel}", "",
                                                 "Dry run: 1 would be imported, 0 restored, 0 skipped, 0 errors"])
                else:
                    self.assertIn("Import complete: 1 imported, 0 restored, 0 skipped, 0 errors, 1 warnings", lines)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book", ()), [(1,)])

    def test_the_dry_run_says_what_the_real_run_does(self):
        shutil.copy(EPUB, os.path.join(self.books, "copy of novel.epub"))
        open(os.path.join(self.books, "empty.epub"), "w").close()
        novel = os.path.join(self.books, "sub", "novel.epub")
        copy = os.path.join(self.books, "copy of novel.epub")
        empty = os.path.join(self.books, "empty.epub")
        # Before any import: the same content twice is one book and one duplicate; an empty
        # file fails.
        dry = self.import_books("--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(dry.stdout.splitlines()[1:], [
            f"  would import: {copy}",
            f"  would skip duplicate: {novel} (same content as {copy})",
            "",
            "Dry run: 1 would be imported, 0 restored, 1 skipped, 1 errors"])
        self.assertIn(f"  would fail: {empty}: Empty file: empty.epub has no content", dry.stderr)
        real = self.import_books()
        self.assertIn("Import complete: 1 imported, 0 restored, 1 skipped, 1 errors, 0 warnings", real.stdout)
        self.assertIn(f"  skipped duplicate: novel.epub", real.stdout)
        (file_id, book_id), = self.sql("SELECT id, book_id FROM book_file", ())

        # After it: every file is a duplicate of the imported book, as the next real run finds.
        os.remove(empty)
        dry = self.import_books("--dry-run")
        self.assertEqual(dry.stdout.splitlines()[1:], [
            f"  would skip duplicate: {copy} (matches file ID {file_id})",
            f"  would skip duplicate: {novel} (same content as {copy})",
            "",
            "Dry run: 0 would be imported, 0 restored, 2 skipped, 0 errors"])
        self.assertIn("Import complete: 0 imported, 0 restored, 2 skipped, 0 errors, 0 warnings",
                      self.import_books().stdout)

        # A book in the trash is restored by its content.
        self.sql("UPDATE book SET deleted = 1", ())
        dry = self.import_books("--dry-run")
        self.assertEqual(dry.stdout.splitlines()[1:3], [
            f"  would restore: {copy} (book {book_id})",
            f"  would skip duplicate: {novel} (same content as {copy})"])
        self.assertIn("Import complete: 0 imported, 1 restored, 1 skipped, 0 errors, 0 warnings",
                      self.import_books().stdout)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book WHERE deleted = 0", ()), [(1,)])

    def test_a_book_no_reader_opens_is_a_warning_under_its_own_path(self):
        # One file of every kind the import reads, none of them what its name says: each reader's
        # complaint is about the operator's file, never the spool copy it read under the cache.
        names = ["Not An Epub.epub", "Not A Comic.cbz", "Not A Comic.cb7", "Not A Comic.cbr", "Not A Pdf.pdf",
                 "Not A Story.fb2", "Not An Audiobook.m4b", "Not An Audiobook.mp3"]
        for n, name in enumerate(names):
            with open(os.path.join(self.books, name), "w") as f:
                f.write(f"plain text {n}, no container of any kind\n")
        cache = os.path.join(self.tmp, "cache of the import")
        proc = self.run_cli("import", self.books, "--library", "1", env=self.env(CACHE_DIR=cache),
                            timeout=WALK_TIMEOUT, quiet=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(f"Import complete: {len(names) + 1} imported, 0 restored, 0 skipped, 0 errors, "
                      f"{len(names)} warnings\n", proc.stdout)
        warnings = sorted(l for l in proc.stderr.splitlines() if l.startswith("  WARNING "))
        self.assertEqual(len(warnings), len(names), proc.stderr)
        for warning, name in zip(warnings, sorted(names)):
            with self.subTest(name=name):
                self.assertTrue(warning.startswith(
                    f"  WARNING {os.path.join(self.books, name)}: no reader could open it, imported with the title "
                    "from its file name: "), warning)
        # The spool copies are ours, not the operator's: no message names them or their directory.
        self.assertNotIn(".spool", proc.stderr)
        self.assertNotIn(cache, proc.stderr)
        self.assertNotIn(cache, proc.stdout)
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
