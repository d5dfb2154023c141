"""`folioark serve` started under a soft and hard open-file limit of 1,024 (prlimit), as a
service commonly is, and one user's HTTP/2 downloads: twelve h2c connections from one address,
each with every stream the server offers asking for a book, the window fed 8 KiB a stream
every 4 seconds (so no stream stalls).

- The start sizes itself within the limit and says so: one "Open files sized" line whose
  numbers fit the limit, and each connection offers the streams it names.
- While the downloads go on, the server's descriptors (counted in /proc/<pid>/fd) stay below
  the limit and within what it was idle with, the connections and one caller's share of answer
  files; no more of the user's streams are sent the book than that share, and every other one
  is refused (a status other than 200, or the stream reset) rather than cut short.
- Meanwhile another user's login and a catalogue read are answered 200, the library is reported
  healthy, and the log never says "Too many open files", "unable to open database file" or
  "accept failed".

Verdicts are counts (descriptors, streams, statuses), never how long anything took; every wait
is for its condition, bounded.
"""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402
from h2_client import H2Client, login_from  # noqa: E402

EXE = None
KiB = 1024
MiB = 1024 * KiB
LIMIT = 1024
CONNECTIONS = 12
DOWNLOADER = "127.0.0.2"
NEWCOMER = "127.0.0.3"
WINDOW = 8 * KiB      # what each stream is given at first, and again every round
ROUND_SECONDS = 4     # the pace of the client's window, not a wait for anything
ROUNDS = 4
BOOK_BYTES = 4 * MiB  # far more than the rounds take of it
# Descriptors the server may open besides the connections and the answer files while it
# serves these requests: the catalogue's connections opening as its readers are asked for,
# the login's and the reads' own, a log rotation's.
SLACK = 48
ADMIN_PASSWORD = "admin-pass-openfiles-1"
READER_PASSWORD = "reader-pass-openfiles-1"
PATIENCE = 120
FAULTS = ("Too many open files", "unable to open database file", "accept failed")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sized_line(log):
    """The numbers of the start's "Open files sized" line."""
    for line in log.splitlines():
        if "Open files sized" in line:
            return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}
    return None


def big_epub(path, size):
    import zipfile
    served.make_epub(path, "A Large Book")
    with zipfile.ZipFile(path, "a") as z:
        z.writestr(zipfile.ZipInfo("OEBPS/filler.bin"), os.urandom(size), compress_type=zipfile.ZIP_STORED)


class OpenFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        served.require_tools("prlimit")
        s = cls.s = served.Instance(EXE, "folioark-openfiles-", {
            "JWT_SECRET": "openfiles-e2e-secret-0123456789abcdefghijklmnop"})
        books = os.path.join(s.tmp, "books")
        os.makedirs(books)
        big_epub(os.path.join(books, "large.epub"), BOOK_BYTES)
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        s.cli("import", books, "--library", "1")
        s.serve(wrapper=["prlimit", f"--nofile={LIMIT}:{LIMIT}", "--"])
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.reader = s.register_reader(cls.admin, READER_PASSWORD)
        cls.book = s.sql("SELECT id FROM book")[0][0]
        cls.pid = s.server.pid

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def fail_with_log(self, what):
        self.fail(f"{what}\n--- server log (tail)\n{self.s.server_log()[-4000:]}")

    def test_one_users_downloads_leave_the_descriptors_the_others_need(self):
        s = self.s
        with open(f"/proc/{self.pid}/limits") as f:
            limits = f.read()
        self.assertRegex(limits, rf"Max open files\s+{LIMIT}\s+{LIMIT}", "the server runs under the test's limit")
        sized = sized_line(s.server_log())
        if sized is None:
            self.fail_with_log("no \"Open files sized\" line")
        self.assertEqual(sized["limit"], LIMIT)
        self.assertLessEqual(sized["reserved"] + sized["connections"] + sized["answer_files"], LIMIT)
        self.assertLess(sized["http2_streams"], 100, "fewer streams than under a high limit")
        share = sized["answer_files_per_caller"]
        idle = descriptors(self.pid)

        clients = []
        try:
            for _ in range(CONNECTIONS):
                h2 = H2Client(DOWNLOADER, s.port, WINDOW)
                deadline = time.monotonic() + PATIENCE
                while h2.max_streams is None and not h2.closed and time.monotonic() < deadline:
                    h2.pump(block=True)
                self.assertEqual(h2.max_streams, sized["http2_streams"], "each connection offers the streams sized")
                for _ in range(h2.max_streams):
                    h2.ask(f"/api/v1/books/{self.book}/download", [("authorization", f"Bearer {self.reader}")])
                clients.append(h2)
            asked = CONNECTIONS * sized["http2_streams"]
            peak = idle
            others = []
            for n in range(ROUNDS):
                round_end = time.monotonic() + ROUND_SECONDS
                while time.monotonic() < round_end:
                    for h2 in clients:
                        h2.pump()
                    peak = max(peak, descriptors(self.pid))
                    time.sleep(0.05)
                for h2 in clients:
                    h2.give_each_stream(WINDOW)
                if n == 1:
                    # Another user, from another address, while the downloads hold their places.
                    others.append(("login", login_from(NEWCOMER, s.port, "admin", ADMIN_PASSWORD)))
                    status, _ = s.api("GET", f"/api/v1/books/{self.book}", token=self.admin)
                    others.append(("a catalogue read", status))
                    status, health = s.api("GET", "/api/v1/libraries/health", token=self.admin)
                    others.append(("the library's health", status if health == {"1": True} else health))
            # Every stream answered by now: sent the book, refused, or reset.
            def answered():
                for h2 in clients:
                    h2.pump()
                return sum(len(set(h2.succeeded) | h2.reset) for h2 in clients) >= asked

            settled = served.eventually(answered, PATIENCE)
            sending = sum(1 for h2 in clients for stream, ok in h2.succeeded.items() if ok and h2.received[stream] > 0)
            peak = max(peak, descriptors(self.pid))
        finally:
            for h2 in clients:
                h2.close()

        for what, outcome in others:
            if outcome != 200:
                self.fail_with_log(f"{what} while one user's downloads held their share: {outcome}")
        log = s.server_log()
        for fault in FAULTS:
            if fault in log:
                self.fail_with_log(f"the log says {fault!r}")
        self.assertTrue(settled, "streams left unanswered")
        self.assertLessEqual(sending, share, "more of one caller's streams were sent files than its share")
        self.assertGreater(sending, 0, "no download went out at all")
        self.assertLess(peak, LIMIT, "the server reached its open-file limit")
        self.assertLessEqual(peak, idle + CONNECTIONS + share + SLACK,
                             f"descriptors: idle {idle}, peak {peak}, connections {CONNECTIONS}, share {share}")


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
