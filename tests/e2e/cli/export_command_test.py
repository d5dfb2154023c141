"""export as JSON and CSV, to standard output and to a file."""

import csv
import io
import json
import os

import folioark_cli as fc


class ExportCommand(fc.CliTestCase):
    def seed(self):
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Other")
        for book in (1, 2, 3, 4):
            self.add_book(book, 1, deleted=1 if book == 3 else 0)
        self.add_book(5, 2)
        self.sql("""
            INSERT INTO book_metadata (book_id, title, subtitle, publisher, page_count, isbn_13, description)
              VALUES (1, 'Dust, and "Ashes"', 'A tale', 'Pub', 321, '9780000000001', 'line one
line two');
            INSERT INTO book_metadata (book_id, title) VALUES (3, 'Gone');
            INSERT INTO book_metadata (book_id, title) VALUES (4, 'Élan');
            INSERT INTO author (id, name) VALUES (1, 'B'), (2, 'a'), (3, 'Solo');
            INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (1, 1), (1, 2), (4, 3);
        """)

    def test_unknown_library(self):
        out = os.path.join(self.tmp, "out.json")
        self.migrate()
        self.assertRun(self.run_cli("export", "999", "--output", out), 1, stdout="", stderr="Library 999 not found\n")
        self.assertFalse(os.path.exists(out))

    def test_empty_library(self):
        self.migrate()
        self.add_library(1, "Main")
        self.assertRun(self.run_cli("export", "1"), 0, stdout="[]\n", stderr="")
        self.assertRun(self.run_cli("export", "1", "--format", "csv"), 0, stdout="", stderr="")
        out = os.path.join(self.tmp, "out.csv")
        self.assertRun(self.run_cli("export", "1", "--format", "csv", "--output", out), 0, stdout="",
                       stderr="Exported 0 books\n")
        self.assertEqual(os.path.getsize(out), 0)

    def test_json_with_metadata(self):
        self.seed()
        proc = self.run_cli("export", "1", "--include-metadata")
        self.assertRun(proc, 0, stderr="")
        doc = json.loads(proc.stdout)
        self.assertEqual([b["id"] for b in doc], [1, 2, 4])  # live books of library 1, by id
        self.assertEqual(list(doc[0]), ["id", "library_id", "title", "subtitle", "authors", "publisher", "published_date",
                                        "isbn_13", "isbn_10", "page_count", "language", "description", "added_on"])
        self.assertEqual(doc[0]["authors"], ["a", "B"])
        self.assertEqual((doc[0]["title"], doc[0]["page_count"]), ('Dust, and "Ashes"', 321))
        self.assertNotIn("authors", doc[1])  # no authors: no member at all
        self.assertIsNone(doc[1]["title"])  # no metadata row
        self.assertIsNotNone(doc[1]["added_on"])
        self.assertIn('"Élan"', proc.stdout)

    def test_json_without_metadata_flag_has_no_authors(self):
        self.seed()
        doc = json.loads(self.run_cli("export", "1").stdout)
        self.assertTrue(all("authors" not in b for b in doc))

    def test_csv_with_metadata_joins_all_authors_in_one_field(self):
        # Books with two authors, one author and none: every record keeps the header's shape.
        self.seed()
        out = os.path.join(self.tmp, "books.csv")
        proc = self.run_cli("export", "1", "--format", "csv", "--include-metadata", "--output", out)
        self.assertRun(proc, 0, stdout="", stderr="Exported 3 books\n")
        with open(out, newline="") as f:
            text = f.read()
        self.assertNotIn("\r", text.replace("line one\nline two", ""))
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["id", "library_id", "title", "subtitle", "authors", "publisher", "published_date",
                                   "isbn_13", "isbn_10", "page_count", "language", "description", "added_on"])
        self.assertEqual([len(r) for r in rows], [13] * 4)
        self.assertEqual([r[4] for r in rows[1:]], ["a; B", "", "Solo"])
        self.assertEqual(rows[1][2], 'Dust, and "Ashes"')
        self.assertEqual(rows[1][11], "line one\nline two")
        self.assertIn('"Dust, and ""Ashes"""', text)

    def test_csv_without_metadata_flag(self):
        self.seed()
        proc = self.run_cli("export", "1", "--format", "csv")
        self.assertRun(proc, 0, stderr="")
        rows = list(csv.reader(io.StringIO(proc.stdout)))
        self.assertEqual(rows[0][:5], ["id", "library_id", "title", "subtitle", "publisher"])
        self.assertEqual([len(r) for r in rows], [12] * 4)
        self.assertEqual(rows[2][:4], ["2", "1", "", ""])

    def test_output_file_is_replaced_and_missing_directory_fails(self):
        self.seed()
        out = os.path.join(self.tmp, "out.json")
        with open(out, "w") as f:
            f.write("x" * 100000)
        self.assertRun(self.run_cli("export", "2", "--output", out), 0, stdout="", stderr="Exported 1 books\n")
        with open(out) as f:
            self.assertEqual([b["id"] for b in json.load(f)], [5])
        proc = self.run_cli("export", "2", "--output", os.path.join(self.tmp, "nope", "out.json"))
        self.assertRun(proc, 1, stdout="")
        self.assertTrue(proc.stderr.startswith("Failed to create output file: "), proc.stderr)

    def test_library_larger_than_one_statement_keeps_its_metadata(self):
        # More books than SQLite takes bound parameters in one statement (32766).
        self.migrate()
        self.add_library(1, "Main")
        import sqlite3
        con = sqlite3.connect(self.db_path)
        n = 33000
        con.executemany("INSERT INTO book (id, library_id, library_path_id, added_on) VALUES (?, 1, 1, '2024-01-01')",
                        ((i,) for i in range(1, n + 1)))
        con.executemany("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", ((i, f"T{i}") for i in range(1, n + 1)))
        con.commit()
        con.close()
        proc = self.run_cli("export", "1", "--format", "csv", timeout=240)
        self.assertRun(proc, 0, stderr="")
        rows = list(csv.reader(io.StringIO(proc.stdout)))
        self.assertEqual(len(rows), n + 1)
        self.assertEqual([r[2] for r in rows[1:]], [f"T{i}" for i in range(1, n + 1)])


if __name__ == "__main__":
    fc.main()
