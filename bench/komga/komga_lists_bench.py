#!/usr/bin/env python3
"""What the Komga API's whole lists cost the server's memory on a large catalogue, against their size.

usage: komga_lists_bench.py /path/to/folioark [BOOKS]      (default: 100000 books)

The catalogue rows are written with SQLite into a migrated catalogue (no files: only the
listings read them): a tenth of the books in one long series, three fifths in series of four,
the rest each a series of its own, with a description, two authors and a tag each. The server
runs on loopback; each road below is asked once with an OPDS account's Basic credentials and its
answer read to its end at the client's pace, while the server's resident set is sampled every
10 ms from /proc: VmRSS, and RssAnon, its part that is no file's pages (the catalogue file is
mapped, so the pages a read touches count in VmRSS). Printed for each road: the answer's bytes,
each figure before the request, the highest seen while it was answered, and the rise (highest
minus before) as a ratio of the answer's bytes. The roads that grow with the catalogue (every series, a long series' books)
are sent in pieces as they are read, so their rise stays far below their size.
"""

import base64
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wrk_bench import listening_port, post_json, server_env, stop, wait_for  # noqa: E402

LONG_SERIES = "Long Run"


def prepare(exe, books, work, data, env):
    subprocess.run([exe, "db", "migrate", "--data-dir", data], check=True, env=env, cwd=work,
                   stdout=subprocess.DEVNULL)
    subprocess.run([exe, "user", "add", "bench", "--password", "bench-pass-1", "--admin", "--data-dir", data],
                   check=True, env=env, cwd=work, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Comics', 'book')")
    db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/comics')")
    db.execute("UPDATE user_permissions SET permission_access_opds = 1")
    db.execute("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'true')")
    db.executemany("INSERT INTO book (id, library_id, library_path_id, added_on) VALUES (?, 1, 1, '2024-01-01 00:00:00')",
                   ((i,) for i in range(1, books + 1)))

    def series_of(i):
        if i <= books // 10:
            return LONG_SERIES, i
        if i <= books * 7 // 10:
            return f"Series {i // 4:06d}", i % 4 + 1
        return None, None

    db.executemany("INSERT INTO book_metadata (book_id, title, series_name, series_number, description, publisher) "
                   "VALUES (?, ?, ?, ?, ?, 'Bench Press')",
                   ((i, f"Issue {i:06d}", *series_of(i), f"The generated comic number {i}, for the listing.")
                    for i in range(1, books + 1)))
    db.executemany("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, file_size_kb) "
                   "VALUES (?, ?, '', 1, 'CBX', 4096)", ((i, f"issue-{i}.cbz") for i in range(1, books + 1)))
    db.executemany("INSERT INTO author (id, name) VALUES (?, ?)", ((a, f"Author {a:05d}") for a in range(1, 2001)))
    db.executemany("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)",
                   ((i, a) for i in range(1, books + 1) for a in (i % 2000 + 1, (i + 1000) % 2000 + 1)))
    db.executemany("INSERT INTO tag (id, name) VALUES (?, ?)", ((t, f"Tag {t}") for t in range(1, 101)))
    db.executemany("INSERT INTO book_metadata_tag_mapping (book_id, tag_id) VALUES (?, ?)",
                   ((i, i % 100 + 1) for i in range(1, books + 1)))
    db.commit()
    db.execute("ANALYZE")
    db.close()


def resident_kib(pid):
    """VmRSS and RssAnon of `pid` in KiB: the whole resident set, and its part that is no file's
    pages (the catalogue's file is mapped, and the pages a read touches count in VmRSS)."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon"):
                found[key] = int(line.split()[1])
    return found["VmRSS"], found["RssAnon"]


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.running = pid, True
        self.peak = resident_kib(pid)

    def run(self):
        while self.running:
            now = resident_kib(self.pid)
            self.peak = tuple(max(a, b) for a, b in zip(self.peak, now))
            time.sleep(0.01)


def measure(port, pid, path, basic):
    """Bytes of the answer, (VmRSS, RssAnon) before and their peaks while answered (KiB), and the
    page's counts."""
    time.sleep(1)
    before = resident_kib(pid)
    sampler = Sampler(pid)
    sampler.start()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", path, headers={"Authorization": basic})
    r = c.getresponse()
    body = bytearray()
    while True:
        piece = r.read(64 * 1024)
        if not piece:
            break
        body += piece
    c.close()
    sampler.running = False
    sampler.join()
    assert r.status == 200, f"{path}: {r.status} {bytes(body[:200])}"
    value = json.loads(body)
    if isinstance(value, dict) and "content" in value:
        assert value["totalElements"] >= len(value["content"]), path
        counts = f"{len(value['content'])} records of {value['totalElements']}"
    else:
        counts = f"{len(value) if isinstance(value, list) else 1} records"
    return len(body), before, sampler.peak, counts


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    work = tempfile.mkdtemp(prefix="folioark-komga-lists-bench-")
    data = os.path.join(work, "data")
    env = server_env(work, "komga-lists", log_level="warn")
    try:
        prepare(exe, books, work, data, env)
        server = subprocess.Popen([exe, "serve", "--port", "0", "--data-dir", data], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        try:
            base = f"http://127.0.0.1:{port}"
            wait_for(f"{base}/health/live")
            token = post_json(f"{base}/api/v1/auth/login", {"username": "bench", "password": "bench-pass-1"})["accessToken"]
            post_json(f"{base}/api/v2/opds-users", {"username": "app", "password": "app-pass-1"},
                      {"Authorization": f"Bearer {token}"})
            basic = "Basic " + base64.b64encode(b"app:app-pass-1").decode()
            wait_for(f"{base}/komga/api/v1/libraries", {"Authorization": basic})
            roads = [
                "/komga/api/v1/series?unpaged=true",
                "/komga/api/v1/series?unpaged=true&clean=true",
                "/komga/api/v1/series/1-long-run/books?unpaged=true",
                "/komga/api/v1/series?size=100&page=3",
                "/komga/api/v1/series/1-long-run/books?size=100",
                "/komga/api/v1/books?size=100",
                "/komga/api/v1/books?unpaged=true",
                "/komga/api/v1/libraries",
                "/komga/api/v1/collections?unpaged=true",
                "/komga/api/v2/users/me",
            ]
            print(f"{books} books; the server's VmRSS and RssAnon in MiB before each request and at their peak "
                  "while it was answered; rise = peak - before, and as a ratio of the answer's bytes")
            for path in roads:
                size, before, peak, counts = measure(port, server.pid, path, basic)
                rises = [(p - b) * 1024 for p, b in zip(peak, before)]
                print(f"{path} : {size / 1048576:.2f} MiB answer ({counts})")
                for name, b, p, rise in zip(("VmRSS", "RssAnon"), before, peak, rises):
                    print(f"    {name:8s} before {b / 1024:7.1f}  peak {p / 1024:7.1f}  rise {rise / 1048576:7.1f} MiB"
                          f" = {rise / max(size, 1):6.2f}x the answer")
        finally:
            stop(server)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
