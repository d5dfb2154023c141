#!/usr/bin/env python3
"""Start-up time and idle memory of `folioark serve` over a catalogue of N books.

usage: serve_bench.py FOLIOARK_BIN [books=100000] [starts=5] [idle_seconds=5]

The catalogue is made once: the schema by `folioark db migrate`, an administrator by
`folioark user add`, then N books (metadata with a description, one author of N/5, one EPUB
file row each, with its KOReader document ids) written with Python's sqlite3 in one transaction. Each start is timed from the
moment the process is spawned to the first answered GET /api/v1/health/live (polled every
millisecond); after the given idle seconds the resident set (VmRSS) and its peak (VmHWM) are
read from /proc. The peer, measured the same way in the same run, is the smallest server that
holds the same catalogue: Python's http.server with the SQLite file open, having counted the
books at start, answering the same route. Medians over the starts; ratios are ours / peer.
"""

import hashlib
import http.client
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "support"))
from listening import listening_port  # noqa: E402
import time

PEER = r'''
import http.server, json, sqlite3, sys
db = sqlite3.connect(sys.argv[2])
books = db.execute("SELECT COUNT(*) FROM book").fetchone()[0]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"status": "UP", "books": books}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
'''


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_catalogue(exe, data, books, env):
    subprocess.run([exe, "db", "migrate", "--data-dir", data], env=env, check=True, capture_output=True, timeout=120)
    subprocess.run([exe, "user", "add", "admin", "--password", "bench-password", "--admin", "--data-dir", data],
                   env=env, check=True, capture_output=True, timeout=120)
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    with db:
        db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book')")
        db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench')")
        authors = max(1, books // 5)
        db.executemany("INSERT INTO author (id, name, sort_name) VALUES (?, ?, ?)",
                       ((a, f"Author {a}", f"{a}, Author") for a in range(1, authors + 1)))
        db.executemany("INSERT INTO book (id, library_id, library_path_id) VALUES (?, 1, 1)",
                       ((b,) for b in range(1, books + 1)))
        text = "A generated book about lighthouses, orchards and rivers, long enough to be a blurb. " * 4
        db.executemany(
            "INSERT INTO book_metadata (book_id, title, description, language, publisher, page_count, search_text)"
            " VALUES (?, ?, ?, 'en', 'Bench Press', 300, ?)",
            ((b, f"Generated Book {b}", text, f"generated book {b} author {b % authors + 1}") for b in range(1, books + 1)))
        db.executemany("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)",
                       ((b, b % authors + 1) for b in range(1, books + 1)))
        # With the KOReader document ids an import writes: rows without them would have the
        # server spend its "idle" time computing them in the background.
        db.executemany(
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, file_size_kb, current_hash,"
            " initial_hash, object_key, file_size_bytes, partial_md5, file_name_md5)"
            " VALUES (?, ?, ?, '', 'EPUB', 300, ?, ?, ?, 307200, ?, ?)",
            ((b, b, f"Generated Book {b}.epub", f"{b:064x}", f"{b:064x}", f"books/{b}/{b}.epub", f"{b:032x}",
              hashlib.md5(f"Generated Book {b}.epub".encode()).hexdigest())
             for b in range(1, books + 1)))
    db.close()


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0])
    return out


def first_answer(port, proc, deadline_s=30.0):
    while True:
        if proc.poll() is not None:
            raise SystemExit(f"server exited with status {proc.returncode} before answering")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/api/v1/health/live")
            status = c.getresponse().status
            c.close()
            if status == 200:
                return
        except OSError:
            pass
        if time.monotonic() > deadline_s:
            raise SystemExit("no answer within the deadline")
        time.sleep(0.001)


def measure(argv, port, env, cwd, idle):
    """A start of `argv` to its first answer; `port` None for ours, which chooses its own."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if port is None:
            port = listening_port(proc, 30, interval=0.002)
        first_answer(port, proc, start + 30)
        elapsed_ms = (time.monotonic() - start) * 1000
        time.sleep(idle)
        mem = memory_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    return elapsed_ms, mem["VmRSS"], mem["VmHWM"], mem["RssAnon"], mem["RssFile"]


def main():
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    work = tempfile.mkdtemp(prefix="folioark-serve-bench-")
    try:
        data = os.path.join(work, "data")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
               "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "NO_COLOR": "1", "TMPDIR": work, "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn"}
        t0 = time.monotonic()
        make_catalogue(exe, data, books, env)
        print(f"catalogue of {books} books made in {time.monotonic() - t0:.1f} s "
              f"({os.path.getsize(os.path.join(data, 'folioark.db')) // 1024} KiB)")
        ours, peer = [], []
        for _ in range(starts):
            ours.append(measure([exe, "serve", "--port", "0", "--data-dir", data], None, env, work, idle))
            port = free_port()
            peer.append(measure([sys.executable, "-c", PEER, str(port), os.path.join(data, "folioark.db")], port, env,
                                work, idle))
        med = lambda rows, i: statistics.median(r[i] for r in rows)
        print(f"{starts} starts each, {idle:g} s idle, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        print(f"  start to first answer: folioark {med(ours, 0):.1f} ms, peer {med(peer, 0):.1f} ms, "
              f"ratio {med(ours, 0) / med(peer, 0):.2f} (target <= 200 ms)")
        print(f"  idle RSS:              folioark {med(ours, 1) / 1024:.1f} MiB, peer {med(peer, 1) / 1024:.1f} MiB, "
              f"ratio {med(ours, 1) / med(peer, 1):.2f} (target <= 32 MiB)")
        print(f"  peak RSS:              folioark {med(ours, 2) / 1024:.1f} MiB, peer {med(peer, 2) / 1024:.1f} MiB")
        print(f"  idle RSS, anonymous:   folioark {med(ours, 3) / 1024:.1f} MiB, peer {med(peer, 3) / 1024:.1f} MiB")
        print(f"  idle RSS, file-backed: folioark {med(ours, 4) / 1024:.1f} MiB, peer {med(peer, 4) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
