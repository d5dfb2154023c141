"""The how-to "upgrade and roll back" (docs/how-to/upgrade-and-roll-back.md), rollback and second upgrade included, followed on a running server
with the local store; each command block of the section is run as written in a shell from a
directory laid out like a checkout.

The older build is stood in for by what it wrote: a catalogue of the schema before catalogues
had a name (the rows of the migrations up to 0067 and nothing of 0068 or later) and a store that
holds no claim. It is made by this build and taken back to that schema, and its backup is a
consistent SQLite copy, as the older build's `db backup` writes. Building the older sources would
take too long here.

Then: the first start upgrades it and claims the store; the how-to's rollback puts the backup
back; the second upgrade starts on its own store, serves the book, and scan and gc run. Another
older catalogue put in its place is refused, as is a restore of that catalogue's backup, and the
refusal's remedy (restoring the catalogue's own backup) works as written.

    upgrade_e2e_test.py FOLIOARK_BIN
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)

import served  # noqa: E402
import restore_e2e_test as restore  # noqa: E402

PAGE = "docs/how-to/upgrade-and-roll-back.md"
CLAIM = "folioark-catalogue"


def take_back_to_older_schema(data):
    """What an older build leaves: no catalogue name, no record table, no migration rows after
    0067, and a store without a claim."""
    con = sqlite3.connect(os.path.join(data, "folioark.db"))
    try:
        # Everything the migrations from 0068 on made.
        con.executescript("DROP TABLE catalogue_identity; DROP TABLE stored_object; DROP TABLE retired_object; "
                          "DROP TABLE user_session_end; DROP INDEX idx_kobo_reading_state_entitlement; "
                          "DROP TRIGGER kobo_reading_state_leaves_with_book; "
                          "DROP TRIGGER kobo_snapshot_book_outlives_its_book; DROP TABLE kobo_snapshot_removed_book; "
                          "DROP INDEX IF EXISTS idx_kobo_snapshot_book_book; DROP TABLE payload_write_pending; "
                          "DROP INDEX idx_al_counted_to_created; DROP INDEX idx_al_user_owned_created; "
                          "ALTER TABLE audit_log DROP COLUMN counted_to; DROP TABLE email_send; "
                          "DROP TABLE version_clock; DROP TABLE catalogue_copy; DROP TABLE object_first_seen; "
                          "DROP INDEX idx_kobo_snapshot_user_device; ALTER TABLE kobo_library_snapshot DROP COLUMN device; "
                          "DROP TABLE login_known_network; DROP INDEX idx_bookdrop_waiting_sha256; "
                          "ALTER TABLE bookdrop_file DROP COLUMN missing_since; "
                          "DELETE FROM schema_migrations WHERE version >= 68;")
        con.commit()
    finally:
        con.close()
    for name in ("folioark.db-wal", "folioark.db-shm", CLAIM):
        path = os.path.join(data, name)
        if os.path.exists(path):
            os.remove(path)


def older_backup(data, target):
    """The older build's `db backup`: a consistent copy of the SQLite file."""
    source = sqlite3.connect(os.path.join(data, "folioark.db"))
    copy = sqlite3.connect(target)
    try:
        source.backup(copy)
    finally:
        copy.close()
        source.close()


def catalogue_name(app):
    return app.sql("SELECT catalogue_id FROM catalogue_identity")[0][0]


def claim_of(app):
    with open(os.path.join(app.data, CLAIM)) as f:
        return f.read().strip()


class UpgradeProcedure(unittest.TestCase):
    def setUp(self):
        served.require_tools("curl", "pandoc")

    def older_checkout(self, prefix, title):
        checkout = restore.Checkout(prefix, {})
        self.addCleanup(checkout.close)
        app = checkout.app
        app.cli("user", "add", "admin", "--password", restore.PASSWORD, "--admin")
        app.add_library("Books", "books")
        app.serve()
        path = restore.epub(app.tmp, "book", title)
        book = checkout.upload(path)
        app.stop_server()
        take_back_to_older_schema(app.data)
        with open(path, "rb") as f:
            return checkout, book, f.read()

    def download(self, checkout, book):
        return checkout.app.http("GET", f"/api/v1/books/{book}/download",
                                 headers={"Authorization": f"Bearer {checkout.token()}"})

    def test_upgrade_rollback_and_upgrade_again(self):
        blocks = restore.page_blocks(PAGE)
        self.assertEqual(len(blocks), 1, blocks)
        rollback = blocks[0]
        checkout, book, original = self.older_checkout("folioark-upgrade-", "A Book From Before")
        app = checkout.app

        # 1. The backup, with the older build, and its key.
        older_backup(app.data, os.path.join(app.tmp, "folioark-backup.db"))
        shutil.copy(os.path.join(app.data, "secret.key"), os.path.join(app.tmp, "folioark-backup.key"))

        # 2-3. The new build's first start upgrades the catalogue and claims the store.
        app.serve()
        self.assertIn("Upgrading the catalogue schema", app.server_log())
        name = catalogue_name(app)
        self.assertEqual(claim_of(app), name)
        self.assertEqual(self.download(checkout, book)[::2], (200, original))
        app.stop_server()

        # 4. Back to the older build as the how-to says; the older build runs on the catalogue
        # as it was (it has no name).
        checkout.shell(rollback)
        self.assertEqual(app.sql("SELECT COUNT(*) FROM sqlite_master WHERE name = 'catalogue_identity'"), [(0,)])

        # Upgrading again: the same catalogue, on its own store.
        app.serve()
        self.assertNotIn("Refusing to start", app.server_log())
        self.assertEqual(catalogue_name(app), name)
        self.assertEqual(claim_of(app), name)
        self.assertEqual(self.download(checkout, book)[::2], (200, original))
        app.stop_server()
        app.cli("scan", "--all")
        self.assertRegex(app.cli("gc"), r"Orphan GC: \d+ objects scanned, 0 orphans")

        # Another older catalogue in its place is still refused, and so is its backup.
        other, _, _ = self.older_checkout("folioark-upgrade-other-", "Another Catalogue's Book")
        foreign = os.path.join(app.tmp, "foreign-backup.db")
        older_backup(other.app.data, foreign)
        proc = subprocess.run([app.exe, "--data-dir", app.data, "db", "restore", foreign], cwd=app.tmp, env=app.env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stdout)
        self.assertIn("carries no catalogue name", proc.stderr)
        self.assertIn(f"the store belongs to catalogue {name}", proc.stderr)
        checkout.shell(f"rm -f ./data/folioark.db-wal ./data/folioark.db-shm\ncp {foreign} ./data/folioark.db")
        with self.assertRaises(AssertionError):
            app.serve()
        self.assertEqual(app.server.wait(timeout=30), 1)
        log = app.server_log()
        self.assertIn(f"belongs to catalogue {name}", log)
        self.assertIn("restore it with `folioark db restore`", log)
        app.server = None
        self.assertEqual(claim_of(app), name)

        # The refusal's remedy: the catalogue's own backup restored; then it serves its book.
        app.cli("db", "restore", os.path.join(app.tmp, "folioark-backup.db"))
        app.serve()
        self.assertEqual(catalogue_name(app), name)
        self.assertEqual(self.download(checkout, book)[::2], (200, original))
        app.stop_server()


if __name__ == "__main__":
    restore.EXE = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
