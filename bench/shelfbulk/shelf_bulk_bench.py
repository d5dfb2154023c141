#!/usr/bin/env python3
"""Bulk shelf assignments beside another user's sign-ins, on a running server.

usage: shelf_bulk_bench.py FOLIOARK [books=100000] [rounds=3]

The catalogue is written with Python's sqlite3 over the schema of `folioark db migrate`: BOOKS
books with metadata and one file each, in one library every user is given. Users "one" and "two"
keep five shelves each; "bystander" only signs in.

Phases:

  idle      the bystander signs in (POST /api/v1/auth/login, which writes an audit row and a
            refresh token) for a few seconds: its sign-in times alone
  alone     user one puts 10,000 books on its five shelves (50,000 pairs, the most one request
            may pair) with POST /api/v1/books/shelves, then takes them off again, ROUNDS times,
            while the bystander signs in
  beside    users one and two do so at once, each on its own books, while the bystander signs in
  bulk      user one sends POST /api/v1/shelves/{id}/books/bulk with 500 books (its bound) over
            and over for as long as the alone phase took, while the bystander signs in

Then the sibling roads that write many rows in one request, each ROUNDS times while the
bystander signs in: "edit", PUT /api/v1/books/bulk-edit-metadata of 10,000 books (a publisher
and a tag); "locks", PUT /api/v1/books/metadata/toggle-all-lock of 10,000 books; "status",
POST /api/v1/books/status of 500 books; "delete", DELETE
/api/v1/books?ids= of 1,000 books (rows only: the bench's books have no files).

For each phase: the assignments' times, and the bystander's sign-in p50, p99 and slowest.
Target: the slowest sign-in beside the assignments within 250 ms of its idle slowest (a sign-in
waits for at most one short step of an assignment, never for the whole of it).
"""

import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import listening_port, percentile, post_json, server_env, stop, wait_for  # noqa: E402

PASSWORD = "bench-pass-1"
USERS = ("one", "two", "bystander")
SHELVES = 5
PER_REQUEST = 10_000


def make_catalogue(exe, data, books, env):
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], env=env, check=True, capture_output=True)
    cli("db", "migrate")
    for name in USERS:
        cli("user", "add", name, "--password", PASSWORD)
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    ids = dict(db.execute("SELECT username, id FROM users"))
    seq = f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {books})"
    with db:
        db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book')")
        db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench')")
        db.executemany("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", ((i,) for i in ids.values()))
        db.execute(f"{seq} INSERT INTO book (id, library_id, library_path_id, added_on) SELECT i, 1, 1, "
                   "strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 613, 'unixepoch') FROM n")
        db.execute(f"{seq} INSERT INTO book_metadata (book_id, title, language) SELECT i, printf('Book %d', i), 'en' FROM n")
        db.execute(
            f"{seq} INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, file_size_kb, current_hash,"
            " initial_hash, file_size_bytes, partial_md5, file_name_md5, is_book) SELECT i, printf('b%06d.epub', i), '',"
            " 'EPUB', 100, printf('%064x', i), printf('%064x', i), 1024, printf('%032x', i), printf('%032x', i), 1 FROM n")
        db.execute("UPDATE user_permissions SET permission_bulk_edit_metadata = 1, permission_delete_book = 1, "
                   "permission_edit_metadata = 1, permission_bulk_lock_unlock_metadata = 1 WHERE user_id = ?", (ids["one"],))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return ids


def request(port, method, path, body, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    started = time.perf_counter()
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data, (time.perf_counter() - started) * 1000


class SignIns(threading.Thread):
    """The bystander signing in one request after another until stopped; `times` in ms."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.times, self.failures, self.running = port, [], 0, True

    def run(self):
        while self.running:
            status, _, ms = request(self.port, "POST", "/api/v1/auth/login",
                                    {"username": "bystander", "password": PASSWORD})
            if status != 200:
                self.failures += 1
            self.times.append(ms)

    def finish(self):
        self.running = False
        self.join(timeout=600)
        return self.times


def report(phase, times, extra=""):
    print(f"{phase:8} sign-ins {len(times):4}  p50 {percentile(times, 0.5):7.1f} ms  p99 {percentile(times, 0.99):7.1f} ms"
          f"  slowest {max(times) if times else float('nan'):7.1f} ms  {extra}", flush=True)


def assign_rounds(port, token, shelves, books, rounds, out):
    for _ in range(rounds):
        for key in ("shelvesToAssign", "shelvesToUnassign"):
            body = {"bookIds": books, key: shelves}
            status, data, ms = request(port, "POST", "/api/v1/books/shelves", body, token)
            if status != 200:
                sys.exit(f"assignment answered {status}: {data[:300]!r}")
            out.append(ms)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="folioark-shelf-bulk-bench-")
    data = os.path.join(work, "data")
    env = server_env(work, "shelf-bulk")
    server = None
    try:
        started = time.monotonic()
        make_catalogue(exe, data, books, env)
        print(f"catalogue: {books} books (written in {time.monotonic() - started:.0f} s)", flush=True)
        server = subprocess.Popen([exe, "serve", "--port", "0", "--data-dir", data], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/api/v1/health/live", timeout=600)
        token = {n: post_json(f"{base}/api/v1/auth/login", {"username": n, "password": PASSWORD})["accessToken"]
                 for n in ("one", "two")}
        shelves = {}
        for n in ("one", "two"):
            shelves[n] = []
            for k in range(SHELVES):
                status, body, _ = request(port, "POST", "/api/v1/shelves", {"name": f"{n} {k}", "icon": "pi-book"},
                                          token[n])
                if status not in (200, 201):
                    sys.exit(f"shelf not made: {status} {body[:200]!r}")
                shelves[n].append(json.loads(body)["id"])
        own_books = {"one": list(range(1, PER_REQUEST + 1)),
                     "two": list(range(PER_REQUEST + 1, 2 * PER_REQUEST + 1))}

        probe = SignIns(port)
        probe.start()
        time.sleep(3)
        report("idle", probe.finish())

        probe, took = SignIns(port), []
        probe.start()
        phase_started = time.monotonic()
        assign_rounds(port, token["one"], shelves["one"], own_books["one"], rounds, took)
        alone_seconds = time.monotonic() - phase_started
        report("alone", probe.finish(),
               f"assignments of {SHELVES * PER_REQUEST} pairs: p50 {percentile(took, 0.5):.0f} ms, slowest {max(took):.0f} ms")

        probe, took = SignIns(port), []
        probe.start()
        users = [threading.Thread(target=assign_rounds, args=(port, token[n], shelves[n], own_books[n], rounds, took))
                 for n in ("one", "two")]
        for t in users:
            t.start()
        for t in users:
            t.join()
        report("beside", probe.finish(),
               f"assignments of {SHELVES * PER_REQUEST} pairs: p50 {percentile(took, 0.5):.0f} ms, slowest {max(took):.0f} ms")

        probe, took = SignIns(port), []
        probe.start()
        deadline, flip = time.monotonic() + max(alone_seconds, 3), False
        while time.monotonic() < deadline:
            ids = own_books["one"][:500]
            body = {"add": [], "remove": ids} if flip else {"add": ids, "remove": []}
            status, data, ms = request(port, "POST", f"/api/v1/shelves/{shelves['one'][0]}/books/bulk", body, token["one"])
            if status != 200:
                sys.exit(f"bulk answered {status}: {data[:300]!r}")
            took.append(ms)
            flip = not flip
        report("bulk", probe.finish(), f"{len(took)} bulk requests of 500: p50 {percentile(took, 0.5):.0f} ms,"
               f" slowest {max(took):.0f} ms")

        sibling_rounds = [
            ("edit", lambda k: ("PUT", "/api/v1/books/bulk-edit-metadata",
                                {"bookIds": list(range(50001, 60001)), "publisher": f"Publisher {k}", "tags": [f"Tag {k}"],
                                 "mergeTags": True}), 10000),
            ("locks", lambda k: ("PUT", "/api/v1/books/metadata/toggle-all-lock",
                                 {"bookIds": list(range(50001, 60001)), "lock": k % 2 == 0}), 10000),
            ("status", lambda k: ("POST", "/api/v1/books/status",
                                  {"bookIds": list(range(60001, 60501)), "status": "READ" if k % 2 == 0 else "UNREAD"}), 500),
            ("delete", lambda k: ("DELETE", "/api/v1/books?ids=" + ",".join(str(i) for i in range(70001 + 1000 * k,
                                                                                               71001 + 1000 * k)),
                                  None), 1000),
        ]
        for name, make, count in sibling_rounds:
            probe, took = SignIns(port), []
            probe.start()
            for k in range(rounds):
                method, path, body = make(k)
                status, data, ms = request(port, method, path, body, token["one"])
                if status >= 300:
                    print(f"{name} answered {status}: {data[:300]!r}", flush=True)
                took.append(ms)
            report(name, probe.finish(), f"{count} books a request: p50 {percentile(took, 0.5):.0f} ms,"
                   f" slowest {max(took):.0f} ms")
    finally:
        if server:
            stop(server)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
