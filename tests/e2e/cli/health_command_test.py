"""health as text and as JSON (checked with jq), with a local and an unreachable store."""

import os
import shutil
import socket
import subprocess

import folioark_cli as fc


def jq(expression, text):
    return subprocess.run(["jq", "-e", expression], input=text, capture_output=True, text=True, timeout=30).returncode == 0


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HealthCommand(fc.CliTestCase):
    def report(self, text):
        """The text report: first the data directory checked, so a run without the server's
        --data-dir shows which catalogue it looked at."""
        return f"Data directory: {self.data}\n" + text

    def unreachable_store_env(self):
        return self.env(STORAGE_BACKEND="spaces", SPACES_ENDPOINT=f"http://127.0.0.1:{closed_port()}",
                        SPACES_BUCKET="b", SPACES_KEY="k", SPACES_SECRET="s")

    def test_a_check_that_cannot_be_made_is_unhealthy(self):
        # Each one a catalogue the command cannot check: the report names why and the status
        # is 1; neither a data directory nor a catalogue is ever made.
        def drop_library_table():
            self.migrate()
            self.sql("PRAGMA foreign_keys = OFF; DROP TABLE library;")

        def empty_data_directory():
            os.makedirs(self.data)

        no_catalogue = f"no catalogue at {self.db_path}"
        cases = [
            ("no data directory", lambda: None, f"no data directory at {self.data}", f"no data directory at {self.data}"),
            ("a data directory without a catalogue", empty_data_directory, no_catalogue, no_catalogue),
            ("the library table dropped", drop_library_table, None, "no such table: library"),
        ]
        for name, prepare, database_failure, libraries_failure in cases:
            with self.subTest(name):
                shutil.rmtree(self.data, ignore_errors=True)
                prepare()
                existed = sorted(os.listdir(self.data)) if os.path.isdir(self.data) else None
                proc = self.run_cli("health")
                self.assertEqual(proc.returncode, 1, proc.stderr)
                # The reason stands beside the verdict, on standard output.
                database = "HEALTHY" if database_failure is None else f"UNHEALTHY ({database_failure})"
                self.assertEqual(proc.stdout.split("\n")[:2], [f"Data directory: {self.data}", f"Database: {database}"])
                self.assertIn(f"Libraries: UNHEALTHY (", proc.stdout)
                self.assertIn(libraries_failure, proc.stdout)
                self.assertTrue(proc.stdout.endswith("\nOverall: UNHEALTHY\n"), proc.stdout)
                self.assertNotIn("Database: UNHEALTHY", proc.stderr, "said once, on standard output")
                json_proc = self.run_cli("health", "--json")
                self.assertEqual(json_proc.returncode, 1, json_proc.stderr)
                self.assertTrue(jq(f'.status == "DOWN" and .database == "{"UP" if database_failure is None else "DOWN"}" '
                                   f'and (.librariesError | contains("{libraries_failure}")) and (has("libraries") | not)',
                                   json_proc.stdout), json_proc.stdout)
                after = sorted(os.listdir(self.data)) if os.path.isdir(self.data) else None
                if existed is None or "folioark.db" not in existed:
                    self.assertEqual(after, existed)
        # The failed library read is logged under its own target, which a log filter can
        # silence; the verdict stays.
        self.assertIn("Failed to fetch libraries for health check", self.run_cli("health", quiet=False).stderr)
        quiet = self.run_cli("health", env=self.env(SPDLOG_LEVEL="error,folioark_api::library_health=off"))
        self.assertRun(quiet, 1, stderr="")
        self.assertIn("Libraries: UNHEALTHY (", quiet.stdout)

    def test_a_damaged_catalogue_is_unhealthy_with_what_the_check_found(self):
        # An index that no longer matches its table: every page reads, so SQLite's quick check
        # says "ok", while the full check finds each row missing from the index.
        self.migrate()
        self.sql("CREATE TABLE damaged (x INTEGER, y INTEGER); CREATE INDEX damaged_x ON damaged (x);")
        self.sql("INSERT INTO damaged VALUES (1, 30), (2, 20), (3, 10)")
        self.sql("PRAGMA writable_schema = ON; "
                 "UPDATE sqlite_schema SET sql = 'CREATE INDEX damaged_x ON damaged (y)' WHERE name = 'damaged_x';")
        self.assertEqual(self.sql("PRAGMA quick_check", ()), [("ok",)])
        found = ("the integrity check found the catalogue damaged: row 1 missing from index damaged_x; row 2 missing "
                 "from index damaged_x; row 3 missing from index damaged_x")
        proc = self.run_cli("health", "--db")
        self.assertRun(proc, 1, stdout=self.report(f"Database: UNHEALTHY ({found})\n\nOverall: UNHEALTHY\n"))
        json_proc = self.run_cli("health", "--db", "--json")
        self.assertEqual(json_proc.returncode, 1, json_proc.stderr)
        self.assertTrue(jq(f'. == {{"status": "DOWN", "database": "DOWN", "databaseError": "{found}"}}', json_proc.stdout),
                        json_proc.stdout)
        # Rebuilt, the index matches again and the check passes.
        self.sql("REINDEX damaged_x")
        self.assertRun(self.run_cli("health", "--db"), 0, stderr="",
                       stdout=self.report("Database: HEALTHY\n\nOverall: HEALTHY\n"))

    def test_migrated_without_libraries(self):
        self.migrate()
        self.assertRun(self.run_cli("health"), 0, stderr="",
                       stdout=self.report("Database: HEALTHY\nCache directory: HEALTHY\nLibraries: none configured\n\nOverall: HEALTHY\n"))

    def test_flag_combinations_text(self):
        self.migrate()
        cases = [
            (["--db"], self.report("Database: HEALTHY\n\nOverall: HEALTHY\n")),
            (["--libs"], self.report("Libraries: none configured\n\nOverall: HEALTHY\n")),
            (["--db", "--libs"], self.report("\nOverall: HEALTHY\n")),
        ]
        for flags, expected in cases:
            with self.subTest(flags=flags):
                self.assertRun(self.run_cli("health", *flags), 0, stdout=expected, stderr="")

    def test_json_forms(self):
        self.migrate()
        self.add_library(3, "Comics")
        self.add_library(5, "Books")
        cases = [
            ([], '.status == "UP" and .database == "UP" and .cache == "UP" and .libraries == {"3": true, "5": true}'),
            (["--db"], '. == {"status": "UP", "database": "UP"}'),
            (["--libs"], '.database == "UP" and (.libraries | keys) == ["3", "5"]'),
            (["--db", "--libs"], '. == {"status": "UP", "database": "UP"} and (keys_unsorted == ["status", "database"])'),
        ]
        for flags, expression in cases:
            with self.subTest(flags=flags):
                proc = self.run_cli("health", "--json", *flags)
                self.assertRun(proc, 0, stderr="")
                self.assertTrue(jq(expression, proc.stdout), proc.stdout)

    def test_libraries_with_a_local_store(self):
        self.migrate()
        self.add_library(1, "Main")
        proc = self.run_cli("health")
        self.assertRun(proc, 0,
                       stdout=self.report("Database: HEALTHY\nCache directory: HEALTHY\nLibraries:\n  Library 1: HEALTHY\n\nOverall: HEALTHY\n"))

    def test_unreachable_store_makes_every_library_unhealthy(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Other")
        proc = self.run_cli("health", env=self.unreachable_store_env(), quiet=False, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout, self.report(
            "Database: HEALTHY\nCache directory: HEALTHY\nLibraries:\n  Library 1: UNHEALTHY (store unreachable)\n"
            "  Library 2: UNHEALTHY (store unreachable)\n\nOverall: UNHEALTHY\n"))
        self.assertEqual(proc.stderr.count("Storage probe failed; reporting libraries unhealthy"), 1)
        json_proc = self.run_cli("health", "--json", env=self.unreachable_store_env(), timeout=120)
        self.assertEqual(json_proc.returncode, 1)
        self.assertTrue(jq('.status == "DOWN" and .database == "UP" and .libraries == {"1": false, "2": false}',
                           json_proc.stdout), json_proc.stdout)

    def test_unreachable_store_without_libraries_is_not_probed(self):
        self.migrate()
        self.assertRun(self.run_cli("health", env=self.unreachable_store_env()), 0,
                       stdout=self.report("Database: HEALTHY\nCache directory: HEALTHY\nLibraries: none configured\n\nOverall: HEALTHY\n"))

    def test_unknown_backend_is_refused_even_with_db_only(self):
        proc = self.run_cli("health", "--db", env=self.env(STORAGE_BACKEND="Tape"))
        self.assertRun(proc, 1, stdout="",
                       stderr="Storage configuration error: Storage error: Unknown STORAGE_BACKEND 'tape' "
                              "(expected 'local' or 'spaces')\n")


if __name__ == "__main__":
    fc.main()
