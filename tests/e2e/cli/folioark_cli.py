"""Runs the built folioark executable as a process against a fresh data directory.

Every test gets its own temporary directory, used as the working directory (so no stray
"config" file is picked up), the data directory and TMPDIR. The environment is reduced to
what the process needs, so the developer's FOLIOARK__* or LOG_LEVEL settings never leak in.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

EXE = None  # set by main()
TIMEOUT = 60


def base_env(**extra):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "NO_COLOR": "1",
        "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1",
    }
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


class CliTestCase(unittest.TestCase):
    """A fresh data directory per test and helpers to run the executable in it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="folioark-cli-")
        self.data = os.path.join(self.tmp, "data")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def env(self, **extra):
        return base_env(TMPDIR=self.tmp, **extra)

    def run_cli(self, *args, env=None, data_dir=True, quiet=True, timeout=TIMEOUT, under=(), **kwargs):
        """Runs folioark; `quiet` keeps the logger to errors so stdout holds only results;
        `under` is a command that runs it (its words before the executable's path)."""
        argv = list(under) + [EXE] + list(args)
        if data_dir:
            argv += ["--data-dir", self.data]
        e = env if env is not None else self.env()
        if quiet:
            e = dict(e)
            e.setdefault("ROOT_LOG_LEVEL", "error")
            e.setdefault("LOG_LEVEL", "error")
        return subprocess.run(argv, cwd=self.tmp, env=e, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)

    def assertRun(self, proc, status, stdout=None, stderr=None):
        self.assertEqual(proc.returncode, status, f"stdout={proc.stdout!r} stderr={proc.stderr!r}")
        if stdout is not None:
            self.assertEqual(proc.stdout, stdout)
        if stderr is not None:
            self.assertEqual(proc.stderr, stderr)

    @property
    def db_path(self):
        return os.path.join(self.data, "folioark.db")

    def migrate(self):
        self.assertRun(self.run_cli("db", "migrate"), 0)

    def sql(self, script, params=None):
        """Runs statements on the catalogue with Python's own SQLite; returns the rows."""
        con = sqlite3.connect(self.db_path)
        try:
            if params is not None:
                rows = con.execute(script, params).fetchall()
            else:
                con.executescript(script)
                rows = []
            con.commit()
            return rows
        finally:
            con.close()

    def served(self, name):
        """The file of the local store that holds the object named `name`: the version its record
        serves (pictures, sidecars, fonts and icons are written under versions of their names),
        else the name itself."""
        rows = self.sql("SELECT coalesce(version_key, object_key) FROM stored_object WHERE object_key = ?", (name,))
        return os.path.join(self.data, rows[0][0] if rows else name)

    def add_library(self, library_id, name):
        self.sql(f"INSERT INTO library (id, name, icon) VALUES ({library_id}, '{name}', 'book');"
                 f"INSERT INTO library_path (id, library_id, path) VALUES ({library_id}, {library_id}, '/lib{library_id}');")

    def add_book(self, book_id, library_id, deleted=0):
        self.sql(f"INSERT INTO book (id, library_id, library_path_id, deleted, added_on) "
                 f"VALUES ({book_id}, {library_id}, {library_id}, {deleted}, '2024-01-0{book_id % 9 + 1} 10:00:00');")

    def add_book_file(self, file_id, book_id, name="book.epub"):
        self.sql(f"INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type) "
                 f"VALUES ({file_id}, {book_id}, '{name}', '', 'EPUB');")

    def put_object(self, key, data=b"x", age_seconds=0):
        """An object of the local store (rooted at the data directory), aged by its mtime."""
        path = os.path.join(self.data, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if age_seconds:
            t = time.time() - age_seconds
            os.utime(path, (t, t))
        return path


def main():
    global EXE
    if len(sys.argv) < 2:
        sys.exit("usage: <test>.py /path/to/folioark [unittest args]")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
