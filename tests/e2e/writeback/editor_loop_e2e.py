"""One editor's loop on a running `folioark serve`, on the local store and on s3rver: twenty title
edits, each followed by a drawn cover, with a `db backup` taken part way. However many versions
the loop makes, the store keeps of the book's file at most its first bytes, the version the backup
names, the one replaced last and the one served, and of each picture at most the backup's, the one
replaced last and the one served; what the backup names is still there when the loop ends. The
verdicts are the keys the store lists once every write-back has ended, never a time.

Usage: editor_loop_e2e.py /path/to/folioark
"""

import collections
import os
import re
import sqlite3
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

EXE = None
PASSWORD = "editor-loop-admin-1"
LOOPS = 20
VERSION = re.compile(r"\.v[0-9a-f]{32}(?=\.[^./]+$)")


class EditorLoop(unittest.TestCase):
    def start(self, on_s3rver):
        self.bench = served.StoreBench(served.Instance(EXE, "folioark-editor-loop-", {
            "LOG_LEVEL": "info", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "editor-loop-secret-0123456789abcdefghijklmnopqrstuvwxyz"}))
        self.addCleanup(self.bench.close)
        if on_s3rver:
            self.bench.start_store()
        inst = self.bench.inst
        inst.add_admin_and_library(PASSWORD)
        folder = os.path.join(inst.tmp, "drop")
        os.makedirs(folder)
        served.make_epub(os.path.join(folder, "loop.epub"), "Loop Start", filler=os.urandom(512 * 1024))
        inst.cli("import", folder, "--library", "1")
        (self.book,), = inst.sql("SELECT id FROM book")
        inst.serve()
        self.token = inst.login("admin", PASSWORD)

    def keys(self, prefix):
        """Every key the store lists under `prefix`."""
        if self.bench.s3:
            listed = self.bench.s3.s3api("list-objects-v2", "--bucket", self.bench.s3.bucket, "--prefix", prefix)
            return {o["Key"] for o in listed.get("Contents", [])}
        root = self.bench.inst.data
        found = set()
        for folder, _, files in os.walk(os.path.join(root, os.path.dirname(prefix))):
            for name in files:
                key = os.path.relpath(os.path.join(folder, name), root)
                if key.startswith(prefix) and not name.startswith(".folioark-part-"):
                    found.add(key)
        return found

    def loop_with_a_backup(self):
        inst = self.bench.inst
        backup = os.path.join(inst.tmp, "folioark-backup.db")
        for n in range(1, LOOPS + 1):
            status, body = inst.api("PUT", f"/api/v1/books/{self.book}/metadata",
                                    {"metadata": {"title": f"Loop {n}"}}, token=self.token)
            self.assertEqual(status, 200, body)
            # Each edit written before the next, so that the loop makes a version of the file each
            # time (the edits of a book still waiting would be folded into one).
            self.assertTrue(served.eventually(
                lambda: inst.sql("SELECT COUNT(*) FROM book_write_back_pending")[0][0] == 0, 120),
                inst.server_log()[-3000:])
            status, body = inst.api("POST", f"/api/v1/books/{self.book}/generate-custom-cover", token=self.token)
            self.assertEqual(status, 200, body)
            if n == LOOPS // 2:
                inst.cli("db", "backup", backup)
        self.assertEqual(inst.server_log().count("Wrote metadata back to payload object"), LOOPS)
        con = sqlite3.connect(backup)
        try:
            (payload,), = con.execute("SELECT object_key FROM book_file WHERE book_id = ?", (self.book,)).fetchall()
            pictures = dict(con.execute("SELECT object_key, coalesce(version_key, object_key) FROM stored_object "
                                        "WHERE object_key IN (?, ?, ?, ?)",
                                        tuple(f"{d}/{self.book}.{e}" for d in ("covers", "thumbnails")
                                              for e in ("jpg", "webp"))).fetchall())
        finally:
            con.close()
        return payload, pictures

    def check_bounded(self, payload, pictures):
        files = self.keys(f"books/{self.book}/")
        self.assertIn(payload, files, "the backup's book file is kept")
        self.assertLessEqual(len(files), 4, sorted(files))
        per_name = collections.Counter()
        for prefix in ("covers/", "thumbnails/"):
            for key in self.keys(prefix):
                per_name[VERSION.sub("", key)] += 1
        self.assertEqual(len(pictures), 4, pictures)
        for name, key in pictures.items():
            self.assertIn(key, self.keys(os.path.dirname(name) + "/"), f"the backup's {name} is kept")
            self.assertLessEqual(per_name[name], 3, f"{name}: {per_name}")
        # The file as the last edit left it.
        (served_key,), = self.bench.inst.sql("SELECT object_key FROM book_file WHERE book_id = ?", (self.book,))
        self.assertTrue(VERSION.search(served_key), served_key)

    def test_the_local_store(self):
        self.start(on_s3rver=False)
        self.check_bounded(*self.loop_with_a_backup())

    def test_s3rver(self):
        served.require_tools("aws")
        self.start(on_s3rver=True)
        self.check_bounded(*self.loop_with_a_backup())


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
