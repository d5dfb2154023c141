#!/usr/bin/env python3
"""The Komga-compatible API on N comics, with a static file server as the peer, in one run.

usage: komga_bench.py /path/to/folioark [N] [SECONDS]      (defaults: 10000 comics, 20 s)

One comic (a CBZ of ImageMagick pages, zipped by `zip`) is imported by `folioark import`, which
makes its thumbnail; the other N - 1 catalogue rows (five issues per series) are written into
the catalogue with SQLite, since only the listing reads them. The server runs pinned to two
cores (taskset) while wrk, pinned to two others, asks over HTTP/1.1 keep-alive with an OPDS
account's Basic credentials for:

  GET /komga/api/v1/series?page=0&size=20      a page of series records
  GET /komga/api/v1/books/{id}/pages/1         the imported comic's page image (its thumbnail)

and Python's http.server, on the same two cores, serves the same thumbnail bytes from a file.
It prints requests/s, p50 and p99 of each, the page-image ratio and our peak RSS.
"""

import base64
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wrk_bench import RssSampler, free_port, listening_port, post_json, server_env, stop, wait_for, wrk  # noqa: E402

SERVER_CPUS = "0,1"
CONNECTIONS = 16
ISSUES_PER_SERIES = 5


def prepare(exe, n, work, data, env):
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], check=True, env=env, cwd=work,
                                       stdout=subprocess.DEVNULL)
    comics, pages = os.path.join(work, "comics"), os.path.join(work, "pages")
    os.makedirs(comics)
    os.makedirs(pages)
    for p in (1, 2):
        subprocess.run(["convert", "-size", "600x900", "plasma:navy-gold", os.path.join(pages, f"p{p}.jpg")], check=True)
    with open(os.path.join(pages, "ComicInfo.xml"), "w") as f:
        f.write("<?xml version=\"1.0\"?>\n<ComicInfo><Title>Bench Issue</Title><Series>Bench Series</Series>"
                "<Number>1</Number></ComicInfo>\n")
    subprocess.run(["zip", "-q", os.path.join(comics, "bench.cbz"), "ComicInfo.xml", "p1.jpg", "p2.jpg"], cwd=pages,
                   check=True)
    cli("db", "migrate")
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Comics', 'book')")
    db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/comics')")
    db.commit()
    cli("import", comics, "--library", "1")
    cli("user", "add", "bench", "--password", "bench-pass-1", "--admin")
    db.execute("UPDATE user_permissions SET permission_access_opds = 1")
    db.execute("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'true')")
    for i in range(n - 1):
        cur = db.execute("INSERT INTO book (library_id, library_path_id, added_on) VALUES (1, 1, '2024-01-01 00:00:00')")
        book = cur.lastrowid
        series = i // ISSUES_PER_SERIES
        db.execute("INSERT INTO book_metadata (book_id, title, series_name, series_number, description) "
                   "VALUES (?, ?, ?, ?, ?)",
                   (book, f"Series {series:05d} #{i % ISSUES_PER_SERIES + 1}", f"Series {series:05d}",
                    i % ISSUES_PER_SERIES + 1, "A generated comic."))
        db.execute("INSERT INTO book_file (book_id, file_name, file_sub_path, is_book, book_type, file_size_kb) "
                   "VALUES (?, ?, '', 1, 'CBX', 4096)", (book, f"issue-{book}.cbz"))
    db.commit()
    db.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    work = tempfile.mkdtemp(prefix="folioark-komga-bench-")
    data = os.path.join(work, "data")
    env = server_env(work, "komga", log_level="warn")
    try:
        prepare(exe, n, work, data, env)
        db = sqlite3.connect(os.path.join(data, "folioark.db"))
        book_id = db.execute("SELECT id FROM book ORDER BY id LIMIT 1").fetchone()[0]
        db.close()
        server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, exe, "serve", "--port", "0", "--data-dir", data],
                                  env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        try:
            base = f"http://127.0.0.1:{port}"
            wait_for(f"{base}/health/live")
            token = post_json(f"{base}/api/v1/auth/login", {"username": "bench", "password": "bench-pass-1"})["accessToken"]
            post_json(f"{base}/api/v2/opds-users", {"username": "app", "password": "app-pass-1"},
                      {"Authorization": f"Bearer {token}"})
            basic = "Basic " + base64.b64encode(b"app:app-pass-1").decode()
            series_url = f"{base}/komga/api/v1/series?page=0&size=20"
            page = json.loads(wait_for(series_url, {"Authorization": basic}))
            assert len(page["content"]) == 20, "the series page is not full"
            image_url = f"{base}/komga/api/v1/books/{book_id}/pages/1"
            image = wait_for(image_url, {"Authorization": basic})
            auth = f"Authorization: {basic}"
            sampler = RssSampler(server.pid)
            sampler.start()
            wrk(series_url, 3, [auth])  # warm-up
            series = wrk(series_url, seconds, [auth])
            wrk(image_url, 3, [auth])
            ours = wrk(image_url, seconds, [auth])
            sampler.running = False
            sampler.join()
        finally:
            stop(server)

        static = os.path.join(work, "static")
        os.makedirs(static)
        with open(os.path.join(static, "page.jpg"), "wb") as f:
            f.write(image)
        port = free_port()
        peer = subprocess.Popen(["taskset", "-c", SERVER_CPUS, sys.executable, "-m", "http.server", str(port),
                                 "--bind", "127.0.0.1", "--directory", static],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            url = f"http://127.0.0.1:{port}/page.jpg"
            wait_for(url)
            wrk(url, 3)
            theirs = wrk(url, seconds)
        finally:
            stop(peer)

        print(f"N={n} comics ({n // ISSUES_PER_SERIES} series), wrk -t2 -c{CONNECTIONS} -d{seconds}s, "
              f"servers on cpus {SERVER_CPUS}, page image {len(image)} bytes")
        print(f"folioark /v1/series?page=0&size=20: {series[0]:9.1f} req/s  p50 {series[1]:7.2f} ms  "
              f"p99 {series[2]:7.2f} ms  (targets: over 2000 req/s, p99 under 20 ms)")
        print(f"folioark /v1/books/{{id}}/pages/1:   {ours[0]:9.1f} req/s  p50 {ours[1]:7.2f} ms  p99 {ours[2]:7.2f} ms")
        print(f"python http.server, same bytes:    {theirs[0]:9.1f} req/s  p50 {theirs[1]:7.2f} ms  "
              f"p99 {theirs[2]:7.2f} ms")
        print(f"page image: {ours[0] / theirs[0]:.2f}x the static server's requests/s (target: at least 0.5x); "
              f"peak RSS {sampler.peak / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
