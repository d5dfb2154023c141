"""gc against the local store in the data directory: what is referenced, what is old enough."""

import os
import re

import folioark_cli as fc

DAY = 86400
OLD = 2 * DAY
# What the summary adds for one unreferenced object inside the grace window.
KEPT_ONE = "; 1 unreferenced objects kept, younger than 24 hours (an upload or import may still be writing their rows)"


class GcCommand(fc.CliTestCase):
    def seed(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_book(12, 1)
        self.add_book_file(34, 12)
        self.add_book(7, 1)
        self.add_book(8, 1, deleted=1)
        self.add_book_file(80, 8)
        # Book 7 records both covers, book 8 its book cover; book 12 none.
        self.sql("UPDATE book SET book_cover_hash = 'c7', audiobook_cover_hash = 'a7' WHERE id = 7;"
                 "UPDATE book SET book_cover_hash = 'c8' WHERE id = 8;")
        self.add_book(13, 1)
        self.add_book_file(36, 13)
        self.sql("UPDATE book_file SET object_key = 'books/13/36.epub' WHERE id = 36;")
        keep = {
            # A row without a recorded key names its payload by its ids alone.
            "books/12/34.epub": OLD, "books/12/34.pdf": OLD, "books/12/34": OLD,
            "books/13/36.epub": OLD,  # the key the row recorded
            "books/8/80.epub": OLD,  # soft-deleted book keeps its rows
            "sidecars/12/34.metadata.json": OLD, "sidecars/12/34.cover.jpg": OLD,
            "covers/audiobook_7.webp": OLD, "thumbnails/7.jpg": OLD, "thumbnails/audiobook_7.jpg": OLD,
            "covers/8.jpg": OLD,
            "books/legacy/recent.epub": 3600,  # orphan, but within the grace window
        }
        orphans = {
            "books/legacy/old.epub": b"12345",
            "books/12/35.epub": b"1",  # file row gone
            "sidecars/12/99.metadata.json": b"22",  # its file row is gone though the book remains
            "sidecars/7.json": b"3",  # no slash after the id
            "sidecars/+/a": b"4",
            "covers/abc.jpg": b"55",
            "thumbnails/999.jpg": b"6",
            "books/13/36.pdf": b"7",  # the ids of a row that recorded another key
            "covers/12.jpg": b"8",  # book 12 records no cover
            "thumbnails/audiobook_8.webp": b"9",  # book 8 records no audiobook cover
        }
        for key, age in keep.items():
            self.put_object(key, age_seconds=age)
        for key, data in orphans.items():
            self.put_object(key, data, age_seconds=OLD)
        return keep, orphans

    def test_empty_store(self):
        self.assertRun(self.run_cli("gc"), 0, stdout="Orphan GC: 0 objects scanned, 0 orphans, 0 deleted (0 bytes)\n")
        self.assertRun(self.run_cli("gc", "--dry-run"), 0, stdout="Orphan GC (dry run): 0 objects scanned, 0 orphans found\n")

    def test_dry_run_deletes_nothing(self):
        keep, orphans = self.seed()
        proc = self.run_cli("gc", "--dry-run", quiet=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        total = len(keep) + len(orphans)
        self.assertEqual(proc.stdout, f"Orphan GC (dry run): {total} objects scanned, {len(orphans)} orphans found{KEPT_ONE}\n")
        logged = set(re.findall(r"Orphan object \(dry run\).*key=(\S+)", proc.stderr))
        self.assertEqual(logged, set(orphans))
        for key in list(keep) + list(orphans):
            self.assertTrue(os.path.exists(os.path.join(self.data, key)), key)

    def test_real_run_deletes_only_old_orphans(self):
        keep, orphans = self.seed()
        proc = self.run_cli("gc", quiet=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        size = sum(len(v) for v in orphans.values())
        total = len(keep) + len(orphans)
        self.assertEqual(proc.stdout,
                         f"Orphan GC: {total} objects scanned, {len(orphans)} orphans, {len(orphans)} deleted ({size} bytes)"
                         f"{KEPT_ONE}\n")
        for key in keep:
            self.assertTrue(os.path.exists(os.path.join(self.data, key)), key)
        for key in orphans:
            self.assertFalse(os.path.exists(os.path.join(self.data, key)), key)
        self.assertTrue(os.path.exists(self.db_path))

    def test_grace_window_edge_and_debug_event(self):
        self.migrate()
        self.put_object("covers/abc.jpg", age_seconds=DAY - 120)
        proc = self.run_cli("gc", "-v", quiet=False)
        self.assertIn("Orphan within grace window; skipping", proc.stderr)
        # "0 orphans" alone would read as "nothing unreferenced is stored".
        self.assertEqual(proc.stdout, f"Orphan GC: 1 objects scanned, 0 orphans, 0 deleted (0 bytes){KEPT_ONE}\n")

    def test_symlink_cycle_in_the_store_ends(self):
        self.migrate()
        self.put_object("books/legacy/old.epub", age_seconds=OLD)
        os.symlink("..", os.path.join(self.data, "books", "legacy", "loop"))
        proc = self.run_cli("gc", "--dry-run", timeout=60)
        self.assertRun(proc, 0)
        self.assertRegex(proc.stdout, r"Orphan GC \(dry run\): \d+ objects scanned, 1 orphans found\n$")

    def test_database_that_cannot_be_read(self):
        self.migrate()
        self.sql("DROP TABLE book_file;")
        proc = self.run_cli("gc")
        # The migrations are recorded as applied, so the missing table shows in the pass itself.
        self.assertRun(proc, 1, stdout="")
        self.assertRegex(proc.stderr, r"^GC failed: Database error: .*book_file")


if __name__ == "__main__":
    fc.main()
