"""scan: library selection and the dry run over the local store."""

import os

import folioark_cli as fc


class ScanCommand(fc.CliTestCase):
    def miss_earlier(self, file_id):
        """What a scan an hour ago noted: the file's payload was missing then too."""
        self.sql("INSERT INTO book_file_missing (book_file_id, first_missed_at) VALUES (%d, datetime('now', '-1 hour'));"
                 % file_id)

    def test_arguments_are_refused_before_anything_is_opened(self):
        both = "Give a library ID or --all, not both: `scan 1` scans library 1, `scan --all` every library\n"
        for args, err in ((["scan"], "Specify a library ID or use --all to scan all libraries\n"),
                          (["scan", "1", "--all"], both), (["scan", "--all", "1", "--dry-run"], both)):
            with self.subTest(args=args):
                # Even a storage configuration that cannot work is not reached.
                self.assertRun(self.run_cli(*args, env=self.env(STORAGE_BACKEND="tape")), 1, stdout="", stderr=err)
                self.assertFalse(os.path.exists(self.data), "a refused scan made the data directory")

    def test_selection_failures(self):
        self.migrate()
        cases = [
            (["scan"], 1, "", "Specify a library ID or use --all to scan all libraries\n"),
            (["scan", "7", "--all"], 1, "", "Give a library ID or --all, not both: `scan 7` scans library 7, "
                                            "`scan --all` every library\n"),
            (["scan", "--all"], 0, "No libraries found.\n", ""),
            (["scan", "--all", "--dry-run"], 0, "No libraries found.\n", ""),
            (["scan", "42", "--dry-run"], 1, "", "Library 42 not found\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_cli(*args), status, stdout=out, stderr=err)

    def test_storage_error_comes_first(self):
        proc = self.run_cli("scan", "--all", env=self.env(STORAGE_BACKEND="tape"))
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith("Storage configuration error: "), proc.stderr)

    def test_dry_run_counts_payloads_and_foreign_keys(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Zed")
        self.put_object("books/1/1.epub")
        self.put_object("books/1/2.pdf")
        self.put_object("books/2/3")
        self.put_object("books/legacy/old.epub")
        self.put_object("covers/1.jpg")
        # A link back up the tree: the walk must end all the same.
        os.symlink("..", os.path.join(self.data, "books", "1", "loop"))
        proc = self.run_cli("scan", "--all", "--dry-run")
        self.assertRun(proc, 0, stderr="", stdout=(
            "Dry run - would reconcile the following libraries against the object store:\n"
            "  Library 1 (Main)\n  Library 2 (Zed)\n"
            "Object store: 3 payload objects under books/ (1 non-canonical keys)\n"))
        proc = self.run_cli("scan", "2", "--dry-run")
        self.assertRun(proc, 0, stdout=(
            "Dry run - would reconcile the following libraries against the object store:\n"
            "  Library 2 (Zed)\n"
            "Object store: 3 payload objects under books/ (1 non-canonical keys)\n"))

    def test_real_run_reconciles_each_library(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Zed")
        self.add_book(1, 1)
        self.add_book_file(1, 1, "kept.epub")
        self.add_book(2, 1)
        self.add_book_file(2, 2, "gone.epub")  # its payload object does not exist
        self.miss_earlier(2)
        self.add_book(3, 2)
        self.add_book_file(3, 3, "other.epub")
        self.put_object("books/1/1.epub")
        self.put_object("books/3/3.epub")
        self.put_object("books/legacy/old.epub")
        proc = self.run_cli("scan", "--all")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "Warning: 1 non-canonical keys under books/ (left for orphan GC)\n")
        self.assertEqual(proc.stdout, (
            "Reconciling library 1 (Main)...\n"
            "  Books added:    0\n  Books deleted:  1\n  Books restored: 0\n  Errors:         0\n"
            "Reconciling library 2 (Zed)...\n"
            "  Books added:    0\n  Books deleted:  0\n  Books restored: 0\n  Errors:         0\n"))
        self.assertEqual(self.sql("SELECT id, deleted FROM book ORDER BY id", ()), [(1, 0), (2, 1), (3, 0)])
        # The trashed book keeps its row, which names its key for the orphan collection.
        self.assertEqual(self.sql("SELECT id FROM book_file ORDER BY id", ()), [(1,), (2,), (3,)])
        self.assertTrue(os.path.exists(os.path.join(self.data, "books/legacy/old.epub")))

    def test_a_row_added_before_the_listing_is_judged_however_young(self):
        # An upload or import stores the payload before its row: a row there before the scan's
        # listing began without its payload is missing, a minute old or a year.
        self.migrate()
        self.add_library(1, "Main")
        self.add_book(1, 1)
        self.add_book_file(1, 1, "young.epub")
        self.sql("UPDATE book_file SET added_on = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-60 seconds');")
        self.add_book(2, 1)
        self.add_book_file(2, 2, "gone.epub")  # no payload and long past the window
        self.sql("UPDATE book_file SET added_on = '2024-01-01T10:00:00Z' WHERE id = 2;")
        self.miss_earlier(2)
        self.add_book(3, 1)
        self.add_book_file(3, 3, "here.epub")
        self.put_object("books/3/3.epub")  # a listing that is not empty, so it is believed
        proc = self.run_cli("scan", "1")
        self.assertRun(proc, 0, stderr="", stdout=(
            "Reconciling library 1 (Main)...\n"
            "  Books added:    0\n  Books deleted:  1\n  Books restored: 0\n  Errors:         0\n"
            "  Files missing:  1 (not in the store; kept until a scan at least 15 minutes after the first miss "
            "finds them missing again, which removes them from their books: a book left with no file goes to "
            "the trash)\n    book 1: books/1/1.epub\n"))
        self.assertEqual(self.sql("SELECT id, deleted FROM book ORDER BY id", ()), [(1, 0), (2, 1), (3, 0)])

    def test_a_first_miss_lists_the_file_and_a_later_scan_confirms_it(self):
        self.migrate()
        self.add_library(1, "Main")
        for book in (1, 2, 3):
            self.add_book(book, 1)
            self.add_book_file(book, book, "b.epub")
        self.put_object("books/3/3.epub")
        self.miss_earlier(2)
        self.sql("UPDATE book_file_missing SET first_missed_at = datetime('now', '-10 minutes');")
        listed = ("  Files missing:  2 (not in the store; kept until a scan at least 15 minutes after the first miss "
                  "finds them missing again, which removes them from their books: a book left with no file goes to "
                  "the trash)\n    book 1: books/1/1.epub\n    book 2: books/2/2.epub\n")
        # Book 1 is missed for the first time, book 2 again but 10 minutes after its first miss.
        proc = self.run_cli("scan", "1")
        self.assertRun(proc, 0, stdout=(
            "Reconciling library 1 (Main)...\n"
            "  Books added:    0\n  Books deleted:  0\n  Books restored: 0\n  Errors:         0\n" + listed))
        self.assertRun(self.run_cli("scan", "1"), 0, stdout=proc.stdout)
        self.sql("UPDATE book_file_missing SET first_missed_at = datetime(first_missed_at, '-6 minutes');")
        proc = self.run_cli("scan", "1")
        self.assertRun(proc, 0, stdout=(
            "Reconciling library 1 (Main)...\n"
            "  Books added:    0\n  Books deleted:  1\n  Books restored: 0\n  Errors:         0\n"
            "  Files missing:  1 (not in the store; kept until a scan at least 15 minutes after the first miss "
            "finds them missing again, which removes them from their books: a book left with no file goes to "
            "the trash)\n    book 1: books/1/1.epub\n"))
        self.assertEqual(self.sql("SELECT id, deleted FROM book ORDER BY id", ()), [(1, 0), (2, 1), (3, 0)])

    def test_failed_reconciliation_goes_on_with_the_next_library(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Zed")
        self.put_object("books/1/1.epub")
        self.sql("DROP TABLE book_file;")  # the rows of every library can no longer be read
        proc = self.run_cli("scan", "--all")
        self.assertRun(proc, 0, stdout="Reconciling library 1 (Main)...\nReconciling library 2 (Zed)...\n")
        failures = proc.stderr.splitlines()
        self.assertEqual(len(failures), 2, proc.stderr)
        self.assertTrue(all(l.startswith("  Reconcile failed: Database error: ") for l in failures), proc.stderr)

    def test_real_run_of_one_missing_library(self):
        self.migrate()
        self.assertRun(self.run_cli("scan", "7"), 1, stdout="", stderr="Library 7 not found\n")


if __name__ == "__main__":
    fc.main()
