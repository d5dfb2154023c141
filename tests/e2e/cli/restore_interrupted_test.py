"""`folioark db restore` stopped at each of its steps, by SIGINT, SIGTERM and SIGKILL, then what an
operator does next: `gc`, the advice the commands print (run as printed), and the undo the
restore's message gives; after it every book is downloaded from a running server and compared
byte for byte with the file imported.

Four books, a backup after the first two, every stored object aged past the grace window (the
local store's files by their times, the bucket's by its listings). The restore is held at a named
step by its test hook (FOLIOARK_TEST_RESTORE_HOLD: it makes "{file}.held" and waits for the file)
on the local store, and by the store itself on an s3rver bucket behind the fault proxy: a listing
stalled, a listing trickling, a listing refused with 503 SlowDown.

    restore_interrupted_test.py FOLIOARK_BIN
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "support"))

import served  # noqa: E402

EXE = None
PASSWORD = "a long password"
# PASSWORD hashed by bcrypt at its lowest cost, so that each login is quick.
PASSWORD_HASH = "$2b$04$nBHZjvB7SOi4VMhWFIJgDeIYPXP/cHnXcoh4aCZh0DIvwukHb.2Vq"
TITLES = ["First Book", "Second Book", "Third Book", "Fourth Book"]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]
# The steps of the restore a stop can meet, in order (catalogue_restore.hpp).
STEPS = ["store", "keeping", "marked", "replaced"]
AGED = {"method": "GET", "query": "list-type=2", "action": "age_listing"}
DROP_LISTING = {"method": "GET", "query": "prefix=bookdrop"}
MARK = "restore-unfinished"


class Bench:
    """A data directory of four books (a backup after two), copied afresh for each case."""

    def __init__(self, s3):
        env = {"STORAGE_OPERATION_TIMEOUT_MS": "20000"}
        self.inst = served.Instance(EXE, "folioark-restore-stop-", env)
        self.s3 = self.proxy = None
        if s3:
            self.s3 = served.S3rver(E2E, os.path.join(self.inst.tmp, "s3"))
            self.proxy = served.FaultProxy(self.s3, os.path.join(self.inst.tmp, "proxy"))
            self.inst.env.update(self.proxy.env())
            self.proxy.set_rules([AGED])
        inst = self.inst
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        inst.sql("UPDATE users SET password_hash = ? WHERE username = 'admin'", (PASSWORD_HASH,))
        inst.add_library("Books", "books")
        self.books = {}
        for n, title in enumerate(TITLES):
            where = os.path.join(inst.tmp, f"in{n // 2}")
            os.makedirs(where, exist_ok=True)
            served.make_epub(os.path.join(where, f"{n}.epub"), title)
        inst.cli("import", os.path.join(inst.tmp, "in0"), "--library", "1")
        self.backup = os.path.join(inst.tmp, "folioark-backup.db")
        inst.cli("db", "backup", self.backup)
        inst.cli("import", os.path.join(inst.tmp, "in1"), "--library", "1")
        for n, title in enumerate(TITLES):
            (book,), = inst.sql("SELECT book_id FROM book_metadata WHERE title = ?", (title,))
            with open(os.path.join(inst.tmp, f"in{n // 2}", f"{n}.epub"), "rb") as f:
                self.books[book] = f.read()
        if not s3:
            old = time.time() - 2 * 86400
            for top, _, files in os.walk(inst.data):
                for name in files:
                    if not name.startswith(("folioark.db", "secret.key")) and not name.endswith(".lock"):
                        os.utime(os.path.join(top, name), (old, old))
        self.template = os.path.join(inst.tmp, "template")
        shutil.copytree(inst.data, self.template)

    def close(self):
        self.inst.close()
        if self.proxy:
            self.proxy.stop()
        if self.s3:
            self.s3.stop()

    def fresh(self):
        shutil.rmtree(self.inst.data)
        shutil.copytree(self.template, self.inst.data)

    def run(self, args, env=None):
        """A command as printed ("folioark ARGS"), with the data directory and settings of the bench."""
        return subprocess.run([EXE, "--data-dir", self.inst.data, *args], cwd=self.inst.tmp, env=env or self.inst.env,
                              capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)

    def advised(self, printed):
        """The command a message printed, "folioark db restore PATH", run as printed."""
        words = printed.split()
        assert words[0] == "folioark", printed
        return self.run(words[1:])

    def downloads(self):
        """Each book's download from a running server: book id to bytes, or to the status."""
        inst = self.inst
        inst.serve()
        try:
            token = inst.login("admin", PASSWORD)
            out = {}
            for book in self.books:
                status, _, raw = inst.http("GET", f"/api/v1/books/{book}/download",
                                           headers={"Authorization": f"Bearer {token}"}, timeout=60)
                out[book] = raw if status == 200 else status
            return out
        finally:
            inst.stop_server()


class RestoreStopped(unittest.TestCase):
    bench = None

    def start_restore(self, hold=None):
        env = dict(self.bench.inst.env)
        release = os.path.join(self.bench.inst.tmp, "release")
        for f in (release, release + ".held"):
            if os.path.exists(f):
                os.remove(f)
        if hold:
            env["FOLIOARK_TEST_RESTORE_HOLD"] = f"{hold}:{release}"
        proc = subprocess.Popen([EXE, "--data-dir", self.bench.inst.data, "db", "restore", self.bench.backup],
                                cwd=self.bench.inst.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        if hold:
            deadline = time.monotonic() + 120
            while not os.path.exists(release + ".held"):
                if proc.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"the restore never reached the step {hold}: {proc.communicate()}")
                time.sleep(0.02)
        return proc

    def stop(self, proc, sig):
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        self.assertNotEqual(proc.returncode, 0, out + err)

    def kept_copies(self):
        return {os.path.join(self.bench.inst.data, f) for f in os.listdir(self.bench.inst.data)
                if re.fullmatch(r"folioark\.db\.replaced-\d{8}T\d{6}Z(-\d+)?", f)}

    def assert_whole(self, what):
        got = self.bench.downloads()
        for book, data in self.bench.books.items():
            self.assertEqual(got[book], data, f"{what}: book {book}")

    def after_the_stop(self, what):
        """gc, the advice printed and the undo, as an operator does them after a stopped restore."""
        bench = self.bench
        copies = self.kept_copies()
        marked = os.path.exists(os.path.join(bench.inst.data, MARK))
        gc = bench.run(["gc"])
        if marked:
            self.assertEqual(gc.returncode, 1, f"{what}: {gc.stdout}{gc.stderr}")
            self.assertIn("Refusing to collect: a restore of the catalogue", gc.stderr)
            finish = re.search(r"End it by running the same restore again: (folioark db restore \S+?);", gc.stderr)
            undo = re.search(r"undo it, restoring the catalogue from before it: (folioark db restore \S+)", gc.stderr)
            self.assertIsNotNone(finish, gc.stderr)
            self.assertIsNotNone(undo, gc.stderr)
            for args in (["scan", "--all"], ["serve", "--port", "0"], ["import", bench.inst.tmp, "--library", "1"]):
                refused = bench.run(args)
                self.assertEqual(refused.returncode, 1, f"{what}: {args} {refused.stderr}")
                self.assertIn("Refusing to start: a restore of the catalogue", refused.stderr)
            done = bench.advised(finish.group(1))
            self.assertEqual(done.returncode, 0, f"{what}: {done.stdout}{done.stderr}")
            self.assertIn("An earlier restore of ", done.stdout)
            self.assertIn(f"The catalogue from before that restore is kept as {undo.group(1).split()[-1]} "
                          "(restore it to undo both)", done.stdout)
            undo = undo.group(1)
        else:
            self.assertEqual(gc.returncode, 0, f"{what}: {gc.stdout}{gc.stderr}")
            self.assertRegex(gc.stdout, r"Orphan GC: \d+ objects scanned, 0 orphans, 0 deleted")
            self.assert_whole(f"{what}, the catalogue as it was")
            done = bench.run(["db", "restore", bench.backup])
            self.assertEqual(done.returncode, 0, f"{what}: {done.stdout}{done.stderr}")
        self.assertFalse(os.path.exists(os.path.join(bench.inst.data, MARK)))
        kept = re.search(r"The catalogue it replaced is kept as (\S+) \(restore it to undo this one; no restore "
                         r"removes it", done.stdout)
        self.assertIsNotNone(kept, done.stdout)
        if not marked:
            undo = f"folioark db restore {kept.group(1)}"
        # The books added after the backup are no longer the catalogue's, and stay stored.
        gc = bench.run(["gc"])
        self.assertEqual(gc.returncode, 0, f"{what}: {gc.stdout}{gc.stderr}")
        self.assertRegex(gc.stdout, r"Orphan GC: \d+ objects scanned, 0 orphans, 0 deleted")
        back = bench.advised(undo)
        self.assertEqual(back.returncode, 0, f"{what}: {back.stdout}{back.stderr}")
        gc = bench.run(["gc"])
        self.assertEqual(gc.returncode, 0, f"{what}: {gc.stdout}{gc.stderr}")
        self.assert_whole(f"{what}, undone")
        # No restore removed a kept catalogue.
        self.assertLessEqual(copies | {kept.group(1)}, self.kept_copies())


class LocalStore(RestoreStopped):
    @classmethod
    def setUpClass(cls):
        cls.bench = Bench(s3=False)

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()

    def test_each_signal_at_each_step(self):
        for step in STEPS:
            for sig in SIGNALS:
                with self.subTest(step=step, signal=sig.name):
                    self.bench.fresh()
                    self.stop(self.start_restore(hold=step), sig)
                    self.after_the_stop(f"{sig.name} at {step}")


class Bucket(RestoreStopped):
    @classmethod
    def setUpClass(cls):
        cls.bench = Bench(s3=True)

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()

    def test_each_signal_while_the_store_stalls_or_trickles_a_listing(self):
        proxy = self.bench.proxy
        for fault in ({"action": "stall"}, {"action": "trickle", "bytes": 16, "interval_ms": 200}):
            for sig in SIGNALS:
                with self.subTest(fault=fault["action"], signal=sig.name):
                    self.bench.fresh()
                    proxy.set_rules([dict(DROP_LISTING, **fault), AGED])
                    proc = self.start_restore()
                    proxy.wait_hits(0, 1, limit=120)
                    self.stop(proc, sig)
                    proxy.set_rules([AGED])
                    self.after_the_stop(f"{sig.name} while the listing is {fault['action']}ed")

    def test_a_refused_listing_changes_nothing_and_the_same_restore_then_goes_through(self):
        bench = self.bench
        bench.fresh()
        bench.proxy.set_rules([dict(DROP_LISTING, action="status", status=503, code="SlowDown"), AGED])
        refused = bench.run(["db", "restore", bench.backup])
        bench.proxy.set_rules([AGED])
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertRegex(refused.stderr.splitlines()[-1],
                         r"^Refusing to restore: the store did not answer \(Storage error: Could not list bookdrop/ .*"
                         r"SlowDown.*\); nothing was changed: run the same db restore again once the store answers$")
        self.assertNotIn("Orphan GC", refused.stderr.splitlines()[-1])
        self.assertEqual(self.kept_copies(), set())
        files = lambda d: sorted(f for f in os.listdir(d) if not f.endswith(".lock"))  # noqa: E731
        self.assertEqual(files(bench.inst.data), files(bench.template))
        self.after_the_stop("a refused listing")


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
