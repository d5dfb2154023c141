#!/usr/bin/env python3
"""Another user's reads while the server is busy with statistics and stuck mail.

usage: contention_bench.py FOLIOARK [books=10000] [sessions=1000000] [seconds=20]

The catalogue is written with Python's sqlite3 over the schema of `folioark db migrate`: BOOKS
books with metadata, one author of five, two of twenty categories each, and one file each (the
first is a real EPUB in the local object store, the one the mail phase sends). Three accounts: "heavy" has
reading progress on every book and SESSIONS reading sessions spread over four years, "light"
the same progress and 20,000 sessions, "reader" nothing; each may e-mail books.

The reader then reads GET /api/v1/books/page?size=1 and GET /api/v1/books/{id} in turn on one
keep-alive connection for SECONDS in each phase, and its p50 and p99 are printed with the
ratio of p99 to the idle phase's:

  idle        nothing else runs
  mail        40 sends by "heavy" to an SMTP server on loopback that accepts and never answers
              (a socket that is never read); the audit rows of the sends are counted afterwards
  statistics  "heavy" fires every statistics route, eight requests in flight at all times

Targets: the reader's p99 under 100 ms and under twice the idle p99 in both busy phases; every
send audited (EMAIL_SEND at once, EMAIL_FAILED when the send gives up); each statistics route
alone under 100 ms at p99 with 20,000 sessions and under 1 s with SESSIONS.
"""

import http.client
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import listening_port, post_json, stop, wait_for  # noqa: E402

PASSWORD = "bench-pass-1"
USER_STATS = ["heatmap?year=2023", "heatmap/monthly?year=2023&month=5", "timeline?year=2023&week=20", "speed?year=2023",
              "peak-hours", "peak-hours?year=2023&month=5", "favorite-days", "favorite-days?year=2023", "genres",
              "completion-timeline?year=2023", "book-completion-heatmap", "page-turner-scores",
              "completion-race?year=2023", "book-distributions", "reading-dates", "session-scatter?year=2023",
              "book-length", "rating-taste", "series-progress", "reading-debt", "book-flow", "reading-survival",
              "reading-dna", "reading-habits", "publication-era"]
LIBRARY_STATS = ["summary", "metadata-score", "page-count", "publication-years", "reading-journey",
                 "top-items?type=authors", "author-universe"]
ROUTES = [f"/api/v1/user-stats/{r}" for r in USER_STATS] + [f"/api/v1/library-stats/{r}" for r in LIBRARY_STATS]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def epub(path):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml",
                   '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
                   '<rootfiles><rootfile full-path="book.opf" media-type="application/oebps-package+xml"/></rootfiles>'
                   "</container>")
        z.writestr("book.opf", '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">'
                               '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Sent</dc:title>'
                               "</metadata><manifest/><spine/></package>")


def make_catalogue(exe, data, library, books, sessions, env):
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], env=env, check=True, capture_output=True)
    cli("db", "migrate")
    for name in ("heavy", "light", "reader"):
        cli("user", "add", name, "--password", PASSWORD)
    # The object store of a local install keeps book 1's file 1 under the data directory.
    os.makedirs(os.path.join(data, "books", "1"), exist_ok=True)
    epub(os.path.join(data, "books", "1", "1.epub"))
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    ids = dict(db.execute("SELECT username, id FROM users"))
    with db:
        db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book')")
        db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, ?)", (library,))
        db.executemany("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", ((i,) for i in ids.values()))
        db.execute("UPDATE user_permissions SET permission_email_book = 1")
        authors = max(1, books // 5)
        db.executemany("INSERT INTO author (id, name, sort_name) VALUES (?, ?, ?)",
                       ((a, f"Author {a}", f"{a}, Author") for a in range(1, authors + 1)))
        db.executemany("INSERT INTO category (id, name) VALUES (?, ?)", ((c, f"Genre {c}") for c in range(1, 21)))
        db.executemany("INSERT INTO book (id, library_id, library_path_id, added_on) VALUES (?, 1, 1, ?)",
                       ((b, f"20{20 + b % 5}-{1 + b % 12:02}-{1 + b % 28:02} 10:00:00") for b in range(1, books + 1)))
        db.executemany(
            "INSERT INTO book_metadata (book_id, title, language, publisher, page_count, published_date, series_name,"
            " series_number) VALUES (?, ?, 'en', 'Bench Press', ?, ?, ?, ?)",
            ((b, f"Book {b}", 100 + b % 700, f"{1950 + b % 70}-01-01", f"Series {b % 300}" if b % 3 == 0 else None,
              b % 9 + 1) for b in range(1, books + 1)))
        db.executemany("INSERT INTO book_metadata_author_mapping (book_id, author_id) VALUES (?, ?)",
                       ((b, b % authors + 1) for b in range(1, books + 1)))
        db.executemany("INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) VALUES (?, ?)",
                       ((b, c) for b in range(1, books + 1) for c in (1 + b % 20, 1 + (b * 7 + 3) % 20)))
        db.executemany(
            "INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, file_size_kb, current_hash,"
            " initial_hash, file_size_bytes, partial_md5, file_name_md5, is_book)"
            " VALUES (?, ?, ?, '', 'EPUB', 1, ?, ?, 1024, ?, ?, 1)",
            ((b, b, f"Book {b}.epub", f"{b:064x}", f"{b:064x}", f"{b:032x}", f"{b:032x}") for b in range(1, books + 1)))
        for name, count in (("heavy", sessions), ("light", 20000)):
            user = ids[name]
            db.execute(
                "INSERT INTO user_book_progress (user_id, book_id, read_status, personal_rating, date_finished,"
                " koreader_progress_percent) SELECT ?, id, CASE id % 7 WHEN 0 THEN 'READ' WHEN 1 THEN 'READING' WHEN 2"
                " THEN 'PAUSED' WHEN 3 THEN 'ABANDONED' WHEN 4 THEN 'UNREAD' ELSE NULL END, id % 11, CASE WHEN id % 7 = 0"
                " THEN printf('20%02d-%02d-%02dT21:00:00.000Z', 21 + id % 3, 1 + id % 12, 1 + id % 28) END,"
                " (id % 101) * 1.0 FROM book", (user,))
            # Evenings over four years, in the form the server stores.
            db.execute(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) INSERT INTO reading_sessions"
                " (user_id, book_id, book_type, start_time, end_time, duration_seconds, start_progress, end_progress,"
                " progress_delta) SELECT ?, 1 + (i * 7919) % ?, 'EPUB', strftime('%Y-%m-%dT%H:%M:%fZ', 1609459200 + i *"
                " (126144000 / ?), 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%fZ', 1609459200 + i * (126144000 / ?) + 900,"
                " 'unixepoch'), 900, 0.1, 0.2, 0.1 FROM n", (count - 1, user, books, count, count))
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return ids


class Client:
    def __init__(self, port, token):
        self.port, self.token, self.conn = port, token, None

    def get(self, path):
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                started = time.perf_counter()
                self.conn.request("GET", path, headers={"Authorization": f"Bearer {self.token}"})
                resp = self.conn.getresponse()
                resp.read()
                return resp.status, (time.perf_counter() - started) * 1000
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt:
                    raise

    def post(self, path, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        conn.request("POST", path, body=json.dumps(body),
                     headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data


def reader_phase(port, token, books, seconds):
    """The reader's latencies (ms) over `seconds`, page and detail reads in turn, and the answers other than
    200 (status or "no answer") with their counts; a failed read counts in the latencies with its time."""
    client, latencies, failures, i = Client(port, token), [], {}, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        i += 1
        path = "/api/v1/books/page?size=1" if i % 2 else f"/api/v1/books/{1 + (i * 37) % books}"
        started = time.perf_counter()
        try:
            status, ms = client.get(path)
        except (OSError, http.client.HTTPException):
            status, ms = "no answer", (time.perf_counter() - started) * 1000
        if status != 200:
            failures[status] = failures.get(status, 0) + 1
        latencies.append(ms)
    return latencies, failures


def statistics_flood(port, token, stop_event, statuses):
    """Eight workers, each firing the statistics routes in turn until stopped."""
    def worker(k):
        client, i = Client(port, token), k
        while not stop_event.is_set():
            status, _ = client.get(ROUTES[i % len(ROUTES)])
            statuses[status] = statuses.get(status, 0) + 1
            i += 1
    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(8)]
    for t in threads:
        t.start()
    return threads


def silent_smtp():
    """A loopback socket that accepts connections and never says a word."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    held = []
    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return
    threading.Thread(target=accept, daemon=True).start()
    return server, held


def report(name, phase, idle_p99):
    latencies, failures = phase
    p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
    ratio = p99 / idle_p99 if idle_p99 else float("nan")
    verdict = "met" if p99 < 100 and not failures and (name == "idle" or ratio < 2) else "NOT met"
    failed = f", {sum(failures.values())} failed {failures}" if failures else ""
    print(f"reader during {name:<10}: {len(latencies):6d} reads{failed}, p50 {p50:7.2f} ms, p99 {p99:7.2f} ms,"
          f" max {max(latencies):8.1f} ms, p99 ratio to idle {ratio:5.2f}"
          f" (target every read 200, p99 < 100 ms{'' if name == 'idle' else ' and ratio < 2'}: {verdict})", flush=True)
    return p99


def route_figures(port, token, runs, target_ms, label):
    client, worst = Client(port, token), []
    for route in ROUTES:
        client.get(route)
        times = []
        for _ in range(runs):
            status, ms = client.get(route)
            if status != 200:
                sys.exit(f"{route} answered {status}")
            times.append(ms)
        worst.append((percentile(times, 0.99), route))
    over = [(p, r) for p, r in worst if p >= target_ms]
    worst.sort(reverse=True)
    print(f"statistics at {label}: slowest p99 {worst[0][0]:.1f} ms ({worst[0][1]}), then "
          + ", ".join(f"{p:.1f} ms ({r})" for p, r in worst[1:4]), flush=True)
    print(f"statistics at {label}: {len(ROUTES) - len(over)}/{len(ROUTES)} routes under {target_ms} ms at p99;"
          f" slowest p99 ratio to target {worst[0][0] / target_ms:.2f} (target < 1: {'met' if not over else 'NOT met'})",
          flush=True)
    for p, r in over:
        print(f"   over the target: {r} {p:.1f} ms", flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    work = tempfile.mkdtemp(prefix="folioark-contention-bench-")
    data, library = os.path.join(work, "data"), os.path.join(work, "library")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work,
           "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "NO_COLOR": "1", "LOG_LEVEL": "error", "ROOT_LOG_LEVEL": "error",
           "CACHE_DIR": os.path.join(work, "cache"), "PRIVATE_FETCH_NETWORKS": "127.0.0.1/32",
           "JWT_SECRET": "contention-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"}
    server = None
    smtp, held = silent_smtp()
    try:
        started = time.monotonic()
        make_catalogue(exe, data, library, books, sessions, env)
        print(f"catalogue: {books} books, {sessions} sessions of one user, 20000 of another"
              f" (written in {time.monotonic() - started:.0f} s)", flush=True)
        server = subprocess.Popen([exe, "serve", "--port", "0", "--data-dir", data], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/api/v1/health/live", timeout=600)
        token = {n: post_json(f"{base}/api/v1/auth/login", {"username": n, "password": PASSWORD})["accessToken"]
                 for n in ("heavy", "light", "reader")}

        reader_phase(port, token["reader"], books, 2)  # warm-up
        idle_p99 = report("idle", reader_phase(port, token["reader"], books, seconds), None)

        # (a) Stuck mail: 40 sends to a server that accepts and never answers.
        heavy = Client(port, token["heavy"])
        status, body = heavy.post("/api/v2/email/providers", {
            "name": "silent", "host": "127.0.0.1", "port": smtp.getsockname()[1], "username": "bench",
            "password": "bench", "fromAddress": "bench@example.org", "auth": False, "startTls": False})
        provider = json.loads(body).get("id") if status in (200, 201) else None
        status_r, body_r = heavy.post("/api/v2/email/recipients",
                                      {"email": "reader@example.org", "name": "Reader", "defaultRecipient": True})
        recipient = json.loads(body_r).get("id") if status_r in (200, 201) else None
        if provider is None or recipient is None:
            print(f"mail phase skipped: provider {status} {body[:200]!r}, recipient {status_r} {body_r[:200]!r}", flush=True)
        else:
            sends = []
            def send():
                try:
                    status, body = heavy.post("/api/v2/email/book",
                                              {"bookId": 1, "providerId": provider, "recipientId": recipient})
                except (OSError, http.client.HTTPException) as e:
                    sends.append(f"no answer ({type(e).__name__})")
                    return
                message = "" if status < 300 else json.loads(body or b"{}").get("message", "")
                sends.append(f"{status} {message}".strip())
            senders = [threading.Thread(target=send, daemon=True) for _ in range(40)]
            for t in senders:
                t.start()
            report("mail", reader_phase(port, token["reader"], books, seconds), idle_p99)
            for t in senders:
                t.join(timeout=300)
            answers = {}
            for a in sends:
                answers[a] = answers.get(a, 0) + 1
            print(f"mail: 40 sends answered {answers}, {len(held)} connections held by the silent server", flush=True)
            db = sqlite3.connect(os.path.join(data, "folioark.db"))
            counts = dict(db.execute("SELECT action, COUNT(*) FROM audit_log WHERE action LIKE 'EMAIL_%' GROUP BY action"))
            db.close()
            print(f"mail audit rows so far: {counts}; EMAIL_SEND {counts.get('EMAIL_SEND', 0)} of 40"
                  f" (target 40, none lost: {'met' if counts.get('EMAIL_SEND', 0) == 40 else 'NOT met'})", flush=True)

        # (b) Statistics: every route, eight in flight at all times.
        stop_event, statuses = threading.Event(), {}
        workers = statistics_flood(port, token["heavy"], stop_event, statuses)
        time.sleep(1)
        report("statistics", reader_phase(port, token["reader"], books, seconds), idle_p99)
        stop_event.set()
        for t in workers:
            t.join(timeout=300)
        print(f"statistics flood answers by status: {statuses}", flush=True)

        route_figures(port, token["light"], 20, 100, "20000 sessions")
        route_figures(port, token["heavy"], 5, 1000, f"{sessions} sessions")
    finally:
        if server:
            stop(server)
        smtp.close()
        for c in held:
            c.close()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
