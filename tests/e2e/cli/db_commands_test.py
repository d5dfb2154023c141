"""db migrate, db info and db backup against a real catalogue file."""

import json
import os
import resource
import signal
import subprocess

import folioark_cli as fc

TABLES = ["users", "library", "book", "book_file", "book_metadata", "shelf", "author", "category", "tag"]


class DbCommands(fc.CliTestCase):
    def test_migrate_is_repeatable(self):
        for _ in range(2):
            self.assertRun(self.run_cli("db", "migrate"), 0, stdout="Migrations completed successfully.\n", stderr="")

    def test_migrate_failure(self):
        self.migrate()
        self.sql("UPDATE schema_migrations SET checksum = x'00' WHERE version = 2;")
        proc = self.run_cli("db", "migrate")
        self.assertRun(proc, 1, stdout="")
        self.assertRegex(proc.stderr, r"^Migration failed: .*migration 2 was previously applied but has been modified\n$")

    def test_info_text_on_a_database_without_tables(self):
        proc = self.run_cli("db", "info")
        self.assertRun(proc, 0, stderr="")
        lines = proc.stdout.split("\n")
        self.assertEqual(lines[0], f"Database: {self.db_path}")
        self.assertRegex(lines[1], r"^  Size:       \d+ bytes$")
        self.assertRegex(lines[2], r"^  Pages:      \d+ \(page_size=\d+\)$")
        self.assertRegex(lines[3], r"^  WAL size:   \d+ bytes$")
        self.assertEqual(lines[4:6], ["", "Table row counts:"])
        self.assertEqual(lines[6:15], [f"  {t:<20} 0" for t in TABLES])
        self.assertEqual(lines[15:], [""])

    def test_info_json_counts_rows(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_book(1, 1)
        self.add_book(2, 1)
        proc = self.run_cli("db", "info", "--json")
        self.assertRun(proc, 0, stderr="")
        doc = json.loads(proc.stdout)
        self.assertEqual(list(doc), ["db_size_bytes", "page_count", "page_size", "wal_size_bytes", "table_counts"])
        self.assertEqual([e["table"] for e in doc["table_counts"]], TABLES)
        counts = {e["table"]: e["rows"] for e in doc["table_counts"]}
        self.assertEqual((counts["library"], counts["book"], counts["users"]), (1, 2, 0))
        self.assertEqual(doc["db_size_bytes"], os.path.getsize(self.db_path))
        self.assertGreater(doc["page_count"] * doc["page_size"], 0)
        self.assertTrue(proc.stdout.startswith('{\n  "db_size_bytes": '), proc.stdout)

    def integrity(self, path):
        out = subprocess.run(["sqlite3", path, "PRAGMA integrity_check;", "SELECT COUNT(*) FROM library;"],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.split()

    def test_backup_to_a_bare_name_in_the_working_directory(self):
        self.migrate()
        self.add_library(1, "Main")
        proc = self.run_cli("db", "backup", "copy.db")
        self.assertRun(proc, 0, stdout="Backup written to: copy.db\n", stderr="")
        self.assertEqual(self.integrity(os.path.join(self.tmp, "copy.db")), ["ok", "1"])

    def test_backup_path_with_quotes_is_one_file_name(self):
        self.migrate()
        target = os.path.join(self.tmp, "it's a'); DROP TABLE library; --.db")
        proc = self.run_cli("db", "backup", target)
        self.assertRun(proc, 0, stdout=f"Backup written to: {target}\n")
        self.assertEqual(self.integrity(target), ["ok", "0"])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM library", ()), [(0,)])

    def test_backup_refusals_leave_nothing_behind(self):
        self.migrate()
        existing = os.path.join(self.tmp, "existing.db")
        with open(existing, "w") as f:
            f.write("keep me")
        missing_dir = os.path.join(self.tmp, "nope")
        before = sorted(os.listdir(self.tmp))
        # An empty name would make SQLite write a temporary database that vanishes at once.
        empty = "Backup path is empty: name the file to write, e.g. folioark db backup ./folioark-backup.db\n"
        for target, message in ((existing, f"Output file already exists: {existing}\n"),
                                (os.path.join(missing_dir, "x.db"), f"Output directory does not exist: {missing_dir}\n"),
                                ("", empty)):
            with self.subTest(target=target):
                self.assertRun(self.run_cli("db", "backup", target), 1, stdout="", stderr=message)
        with open(existing) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertFalse(os.path.exists(missing_dir))
        self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_backup_failure_of_the_statement(self):
        self.migrate()
        ro = os.path.join(self.tmp, "ro")
        os.makedirs(ro)
        os.chmod(ro, 0o555)
        self.addCleanup(os.chmod, ro, 0o755)
        if os.access(ro, os.W_OK):
            self.skipTest("running with rights that ignore directory permissions")
        proc = self.run_cli("db", "backup", os.path.join(ro, "x.db"))
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith("Backup failed: "), proc.stderr)

    def test_a_backup_cut_short_leaves_nothing_at_its_path(self):
        """A backup whose writes the system stops partway, killing it (the file size limit's
        signal) or failing its write, leaves no file at the path that could pass for a backup."""
        self.migrate()
        self.add_library(1, "Main")
        limit = 64 * 1024
        self.assertGreater(os.path.getsize(self.db_path), 2 * limit, "a catalogue too small to cut its copy short")

        def limited(ignore_signal):
            def apply():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                if ignore_signal:
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            return apply

        for killed in (True, False):
            with self.subTest(killed=killed):
                target = os.path.join(self.tmp, f"cut-{killed}.db")
                proc = self.run_cli("db", "backup", target, preexec_fn=limited(not killed))
                if killed:
                    self.assertEqual(proc.returncode, -signal.SIGXFSZ, proc.stderr)
                else:
                    self.assertRun(proc, 1, stdout="")
                    self.assertTrue(proc.stderr.startswith("Backup failed: "), proc.stderr)
                    partial = [n for n in os.listdir(self.tmp) if n.startswith(f"cut-{killed}.db.partial-")]
                    self.assertEqual(partial, [], "a failed backup removes its unfinished copy")
                self.assertFalse(os.path.exists(target))
        # The catalogue is whole and backs up as before.
        proc = self.run_cli("db", "backup", "whole.db")
        self.assertRun(proc, 0, stdout="Backup written to: whole.db\n", stderr="")
        self.assertEqual(self.integrity(os.path.join(self.tmp, "whole.db")), ["ok", "1"])
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("whole.db.")], [])


if __name__ == "__main__":
    fc.main()
