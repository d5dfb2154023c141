#!/usr/bin/env python3
"""Another user's costly public magic shelves against a running server pinned to two processors.

usage: shelf_attack_bench.py FOLIOARK [books=100000] [seconds=30] [shelves=4]

The catalogue is written with Python's sqlite3 over the schema of `folioark db migrate`: BOOKS
books with a description of about 300 bytes, one or two authors, two categories, a tag, a series
for nine in ten and one file each. Four accounts: "owner" writes the rules, "reader1" and
"reader2" read the owner's shelves, "bystander" reads its own pages.

The owner first tries to save a rule of about 64 KiB (577 rules over every field, a chain 24
groups deep, every rule true so that none decides early) as a public shelf, and the answer is
printed (target: refused, 400, with the cost). SHELVES such rules are then written straight into
the catalogue as public shelves, as a rule saved before the catalogue grew, or before the save
judged cost, would be.

Phases, the server's CPU time printed for each:

  idle      the bystander reads GET /api/v1/books/page?size=20 for SECONDS
  alone     one reader reads a fresh costly shelf once on each road: the browse page's facet,
            /api/mobile/v1/books/magic-shelf/{id} and /api/v1/opds/catalog?magicShelfId=
            (target: each answers the budget's 422 within the 1 s a public shelf's read may
            take, and again at once)
  attack    reader1 and reader2 loop GET /api/v1/books/page?size=50&facet=shelf:magic:{id} over
            the costly shelves while the bystander reads its pages as in the idle phase
  counts    twenty more owners keep three such public shelves each and a last one an ordinary
            shelf; reader1 loops GET /api/v1/books/counts (with a commit to the catalogue
            between, so that nothing counted is kept) while the bystander reads its pages
            (target: every answer 200 within 3 s, the ordinary shelf counted in every answer
            after the first few)

  owners    reader1 and reader2 loop GET /api/v1/books/page?size=50 naming all 60 of those
            costly shelves in facets (facet_logic=or), each time in another order, while the
            bystander reads its pages (target: the bystander's p99 within 1 s; such a request
            costs at most one shelf's grant, where reading every shelf named cost two seconds
            a request and held the bystander's pages as long)
  crafted   300 books are given 64 KiB descriptions of one letter, and the owner keeps a public
            shelf looking for 256 bytes of that letter and another in their descriptions, and
            one (stored past the save's check) looking for 10,000 such bytes; reader2 reads each
            once on the page facet (target: the first 422 within 2 s, the budget's 1 s and a little;
            the second selects no book at once: such a match is one database step, and 10,000
            bytes took a third of a second a book before the texts looked for were bounded)

Targets: the bystander's p99 in the attack phase within 1 s and within ten times its idle p99
(far from the 9.7 s seen before the budget held on these roads), none of its reads failing; no
read of an attacker taking more than 1.5 s; the CPU an attacker's read costs the server (past
what the bystander's pages cost while idle) under 20 ms on average, where each took 10 s of CPU
before.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import listening_port, cpu_seconds, percentile, post_json, server_env, stop, wait_for  # noqa: E402

PASSWORD = "bench-pass-1"
USERS = ("owner", "reader1", "reader2", "bystander")
# Owners of costly public shelves for the counts phase, and one of a cheap one.
OWNERS = tuple(f"owner{k:02d}" for k in range(20))


def make_catalogue(exe, data, books, env):
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], env=env, check=True, capture_output=True)
    cli("db", "migrate")
    for name in USERS + OWNERS + ("plain",):
        cli("user", "add", name, "--password", PASSWORD)
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    ids = dict(db.execute("SELECT username, id FROM users"))
    seq = f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {books})"
    with db:
        db.execute("INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book')")
        db.execute("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench')")
        db.executemany("INSERT INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", ((i,) for i in ids.values()))
        db.execute("UPDATE user_permissions SET permission_access_opds = 1")
        db.execute("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')")
        db.execute(f"{seq} INSERT INTO book (id, library_id, library_path_id, added_on) SELECT i, 1, 1, "
                   "strftime('%Y-%m-%dT%H:%M:%SZ', 1600000000 + i * 613, 'unixepoch') FROM n")
        db.execute(
            f"{seq} INSERT INTO book_metadata (book_id, title, subtitle, publisher, published_date, description, isbn_13,"
            " page_count, language, series_name, series_number, series_total, age_rating, content_rating) SELECT i,"
            " printf('Book %d of the river', i), CASE WHEN i % 3 = 0 THEN printf('Part %d', i % 40) END,"
            " printf('Publisher %03d', i % 300), printf('%04d-%02d-%02d', 1900 + i % 125, 1 + i % 12, 1 + i % 28),"
            " printf('Description of book %d. %s', i, replace(hex(zeroblob(10)), '00', 'a story of rivers and lanterns ')),"
            " printf('978%010d', i), 50 + i % 900, CASE i % 4 WHEN 0 THEN 'en' WHEN 1 THEN 'de' WHEN 2 THEN 'fr' ELSE 'ja'"
            " END, CASE WHEN i % 10 <> 0 THEN printf('Series %04d', i % 5000) END, CASE WHEN i % 10 <> 0 THEN 1 + i / 5000"
            " END, CASE WHEN i % 4 = 1 THEN 20 END, CASE WHEN i % 5 = 0 THEN 18 END, CASE WHEN i % 11 = 0 THEN 'MATURE' END"
            " FROM n")
        authors = max(1, books // 5)
        db.execute(f"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {authors}) "
                   "INSERT INTO author (id, name, sort_name) SELECT i, printf('Author %05d', i), printf('%05d, Author', i) FROM n")
        db.execute(f"{seq} INSERT INTO book_metadata_author_mapping (book_id, author_id) SELECT i, 1 + i % {authors} FROM n")
        db.execute(f"{seq} INSERT OR IGNORE INTO book_metadata_author_mapping (book_id, author_id) "
                   f"SELECT i, 1 + (i * 7 + 3) % {authors} FROM n WHERE i % 4 = 0")
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                   "INSERT INTO category (id, name) SELECT i, printf('Category %03d', i) FROM n")
        db.execute(f"{seq} INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) SELECT i, 1 + i % 200 FROM n")
        db.execute(f"{seq} INSERT OR IGNORE INTO book_metadata_category_mapping (book_id, category_id) "
                   "SELECT i, 1 + (i * 31 + 7) % 200 FROM n")
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                   "INSERT INTO tag (id, name) SELECT i, printf('Tag %03d', i) FROM n")
        db.execute(f"{seq} INSERT INTO book_metadata_tag_mapping (book_id, tag_id) SELECT i, 1 + i % 100 FROM n")
        db.execute(
            f"{seq} INSERT INTO book_file (book_id, file_name, file_sub_path, book_type, file_size_kb, current_hash,"
            " initial_hash, file_size_bytes, partial_md5, file_name_md5, is_book) SELECT i, printf('b%06d.epub', i), '',"
            " CASE WHEN i % 20 = 0 THEN 'PDF' ELSE 'EPUB' END, 100 + i % 5000, printf('%064x', i), printf('%064x', i),"
            " 1024, printf('%032x', i), printf('%032x', i), 1 FROM n")
        db.execute(
            f"{seq} INSERT INTO user_book_progress (user_id, book_id, read_status, koreader_progress_percent)"
            f" SELECT {ids['reader1']}, i, CASE i % 3 WHEN 0 THEN 'READ' WHEN 1 THEN 'READING' END, i % 100 FROM n"
            " WHERE i % 5 = 0")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return ids


# One always-true rule for each field of the language, with a value that holds it open (no rule
# decides an AND group early, so each is read for every book).
TRUE_RULES = [
    ("title", "does_not_contain"), ("subtitle", "not_equals"), ("description", "does_not_contain"),
    ("publisher", "not_equals"), ("language", "not_equals"), ("narrator", "not_equals"), ("seriesName", "not_equals"),
    ("isbn13", "not_equals"), ("isbn10", "not_equals"), ("contentRating", "not_equals"),
    ("audiobookCodec", "not_equals"), ("readStatus", "not_equals"), ("seriesNumber", "not_equals"),
    ("seriesTotal", "not_equals"), ("pageCount", "not_equals"), ("ageRating", "not_equals"),
    ("amazonRating", "not_equals"), ("personalRating", "not_equals"), ("readingProgress", "not_equals"),
    ("fileSize", "not_equals"), ("audiobookBitrate", "not_equals"), ("audiobookDuration", "not_equals"),
    ("metadataScore", "not_equals"), ("publishedDate", "not_equals"), ("addedOn", "not_equals"),
    ("dateFinished", "not_equals"), ("tags", "excludes_all"), ("categories", "excludes_all"),
    ("authors", "excludes_all"), ("moods", "excludes_all"), ("fileType", "excludes_all"), ("shelf", "excludes_all"),
    ("seriesStatus", "not_equals"), ("seriesGaps", "not_equals"), ("seriesPosition", "not_equals"),
    ("metadataPresence", "not_equals"),
]
NUMBERS = {"seriesNumber", "seriesTotal", "pageCount", "ageRating", "amazonRating", "personalRating", "readingProgress",
           "fileSize", "audiobookBitrate", "audiobookDuration", "metadataScore"}
DATES = {"publishedDate", "addedOn", "dateFinished"}
WORDS = {"seriesStatus": "completed", "seriesGaps": "missing_latest", "seriesPosition": "next_unread",
         "metadataPresence": "narrator"}


def rule_value(field, i, pad):
    if field in NUMBERS:
        return 987654 + i
    if field in DATES:
        return "1111-01-01"
    if field in WORDS:
        return WORDS[field]
    if field == "shelf":
        return [987654 + i]
    if field in ("tags", "categories", "authors", "moods", "fileType"):
        return [f"none {i} {pad}"] if field != "fileType" else ["cbz"]
    return f"none {i} {pad}"


def attack_rule(salt, limit=65536, rules=577, depth=24):
    """`rules` rules over every field in a chain `depth` groups deep, as near `limit` bytes as the padding makes it."""
    def build(pad):
        inner, placed = None, 0
        per_group = -(-rules // depth)
        for level in range(depth):
            group = {"type": "group", "join": "and", "rules": []}
            for _ in range(min(per_group, rules - placed)):
                field, op = TRUE_RULES[placed % len(TRUE_RULES)]
                group["rules"].append({"field": field, "operator": op, "value": rule_value(field, placed, pad)})
                placed += 1
            if inner is not None:
                group["rules"].append(inner)
            inner = group
        inner.pop("type")
        inner["rules"][0] = dict(inner["rules"][0])
        return json.dumps(inner, separators=(",", ":"), sort_keys=True)
    low, high = 0, limit
    while low < high:
        mid = (low + high + 1) // 2
        if len(build(salt + "x" * mid)) <= limit:
            low = mid
        else:
            high = mid - 1
    return build(salt + "x" * low)


class Client:
    def __init__(self, port, token=None, basic=None):
        self.port, self.conn = port, None
        self.headers = {"Authorization": f"Bearer {token}"} if token else {
            "Authorization": "Basic " + base64.b64encode(basic.encode()).decode()}

    def request(self, method, path, body=None):
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                headers = dict(self.headers)
                if body is not None:
                    headers["Content-Type"] = "application/json"
                started = time.perf_counter()
                self.conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
                return resp.status, (time.perf_counter() - started) * 1000, data
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt:
                    raise

    def get(self, path):
        return self.request("GET", path)


def message(data):
    try:
        return json.loads(data).get("message", "")
    except ValueError:
        return data[:120].decode(errors="replace")


def bystander_phase(port, token, seconds):
    client, latencies, failures = Client(port, token), [], {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        status, ms, _ = client.get("/api/v1/books/page?size=20")
        if status != 200:
            failures[status] = failures.get(status, 0) + 1
        latencies.append(ms)
    return latencies, failures


def report(name, latencies, failures):
    p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
    failed = f", failed {failures}" if failures else ""
    print(f"bystander {name:<7}: {len(latencies):6d} pages{failed}, p50 {p50:7.1f} ms, p99 {p99:7.1f} ms,"
          f" max {max(latencies):8.1f} ms", flush=True)
    return p99


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    shelves = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    work = tempfile.mkdtemp(prefix="folioark-shelf-attack-bench-")
    data = os.path.join(work, "data")
    env = server_env(work, "shelf-attack")
    server = None
    try:
        started = time.monotonic()
        ids = make_catalogue(exe, data, books, env)
        print(f"catalogue: {books} books (written in {time.monotonic() - started:.0f} s)", flush=True)
        # Two processors, as the household box the limits are written for.
        server = subprocess.Popen(["taskset", "-c", "0,1", exe, "serve", "--port", "0", "--data-dir", data],
                                  env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/api/v1/health/live", timeout=600)
        token = {n: post_json(f"{base}/api/v1/auth/login", {"username": n, "password": PASSWORD})["accessToken"]
                 for n in USERS}
        status, _, data_ = Client(port, token["reader1"]).request(
            "POST", "/api/v2/opds-users", {"username": "reader1-opds", "password": "opds-pass-1"})
        if status not in (200, 201):
            print(f"OPDS account not made: {status} {message(data_)}", flush=True)

        bystander_phase(port, token["bystander"], 2)  # warm-up
        cpu0 = cpu_seconds(server.pid)
        idle = bystander_phase(port, token["bystander"], seconds)
        idle_cpu = cpu_seconds(server.pid) - cpu0
        idle_p99 = report("idle", *idle)
        page_cpu = idle_cpu / max(len(idle[0]), 1)
        print(f"server CPU while idle: {idle_cpu:.1f} s in {seconds} s, {page_cpu * 1000:.2f} ms a page", flush=True)

        rule = attack_rule("a")
        owner = Client(port, token["owner"])
        status, ms, data_ = owner.request("POST", "/api/magic-shelves",
                                          {"name": "attack", "filterJson": rule, "isPublic": True})
        verdict = "met" if status == 400 else "NOT met"
        print(f"save of a {len(rule)}-byte rule (577 rules, every field, 24 deep) as a public shelf: {status} in"
              f" {ms:.0f} ms, {message(data_)!r} (target refused: {verdict})", flush=True)
        status, ms, data_ = owner.request("POST", "/api/magic-shelves/preview", {"filterJson": rule})
        print(f"preview of it: {status} in {ms:.0f} ms, {message(data_)!r}", flush=True)

        db = sqlite3.connect(os.path.join(data, "folioark.db"))
        made = []
        with db:
            for k in range(shelves + 3):
                db.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, ?, 1)",
                           (ids["owner"], f"attack {k}", attack_rule(f"s{k}")))
                made.append(db.execute("SELECT MAX(id) FROM magic_shelf").fetchone()[0])
        db.close()

        # One reader alone, each road on a fresh shelf, then again.
        roads = [("page facet", Client(port, token["reader1"]), "/api/v1/books/page?size=50&facet=shelf:magic:{}"),
                 ("mobile", Client(port, token["reader1"]), "/api/mobile/v1/books/magic-shelf/{}"),
                 ("OPDS", Client(port, basic="reader1-opds:opds-pass-1"), "/api/v1/opds/catalog?magicShelfId={}")]
        cpu0 = cpu_seconds(server.pid)
        for (name, client, path), shelf in zip(roads, made[shelves:]):
            first = client.get(path.format(shelf))
            again = client.get(path.format(shelf))
            ok = first[0] == 422 and again[0] == 422 and first[1] < 1500 and again[1] < 100
            print(f"alone, {name:<10}: {first[0]} in {first[1]:6.0f} ms {message(first[2])!r}; again {again[0]} in"
                  f" {again[1]:5.0f} ms (target 422 within 1.5 s, again at once: {'met' if ok else 'NOT met'})", flush=True)
        print(f"server CPU for the three roads alone: {cpu_seconds(server.pid) - cpu0:.1f} s", flush=True)

        stop_event, answers, times = threading.Event(), {}, []
        def attacker(user):
            client, i = Client(port, token[user]), 0
            while not stop_event.is_set():
                status, ms, _ = client.get(f"/api/v1/books/page?size=50&facet=shelf:magic:{made[i % shelves]}")
                answers[status] = answers.get(status, 0) + 1
                times.append(ms)
                i += 1
        threads = [threading.Thread(target=attacker, args=(u,), daemon=True) for u in ("reader1", "reader2")]
        cpu0 = cpu_seconds(server.pid)
        for t in threads:
            t.start()
        pages = bystander_phase(port, token["bystander"], seconds)
        p99 = report("attack", *pages)
        stop_event.set()
        for t in threads:
            t.join(timeout=120)
        cpu = cpu_seconds(server.pid) - cpu0
        reads = max(sum(answers.values()), 1)
        # What the attackers' reads cost, past what the bystander's pages cost while idle.
        each = max(cpu - len(pages[0]) * page_cpu, 0) / reads * 1000
        print(f"attackers: {reads} reads answered {answers}, slowest {max(times):.0f} ms"
              f" (target none past 1.5 s: {'met' if max(times) < 1500 else 'NOT met'})", flush=True)
        print(f"server CPU in the attack phase: {cpu:.1f} s in {seconds} s on 2 processors, about {each:.1f} ms an"
              f" attacker's read (target under 20 ms, where each took 10 s: {'met' if each < 20 else 'NOT met'})",
              flush=True)
        print(f"bystander p99 in the attack phase {p99:.1f} ms, {p99 / idle_p99:.1f} times idle"
              f" (target within 1 s and ten times idle: {'met' if p99 < 1000 and p99 < 10 * idle_p99 else 'NOT met'})",
              flush=True)

        # Many owners' costly shelves in every reader's counts.
        db = sqlite3.connect(os.path.join(data, "folioark.db"))
        owned = []
        with db:
            for k, owner_name in enumerate(OWNERS):
                for j in range(3):
                    db.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, ?, 1)",
                               (ids[owner_name], f"costly {k} {j}", attack_rule(f"o{k}j{j}")))
                    owned.append(db.execute("SELECT MAX(id) FROM magic_shelf").fetchone()[0])
            db.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, 'plain', ?, 1)",
                       (ids["plain"], '{"rules":[{"field":"title","operator":"contains","value":"river"}]}'))
            plain = db.execute("SELECT MAX(id) FROM magic_shelf").fetchone()[0]
        stop_event, counted, count_times, count_answers = threading.Event(), [], [], {}
        def counter():
            client, writer = Client(port, token["reader1"]), sqlite3.connect(os.path.join(data, "folioark.db"))
            while not stop_event.is_set():
                with writer:
                    writer.execute("UPDATE book_metadata SET subtitle = subtitle WHERE book_id = 1")
                status, ms, body = client.get("/api/v1/books/counts")
                count_answers[status] = count_answers.get(status, 0) + 1
                count_times.append(ms)
                counted.append(status == 200 and str(plain) in json.loads(body).get("magicShelves", {}))
            writer.close()
        thread = threading.Thread(target=counter, daemon=True)
        cpu0 = cpu_seconds(server.pid)
        thread.start()
        pages = bystander_phase(port, token["bystander"], seconds)
        p99 = report("counts", *pages)
        stop_event.set()
        thread.join(timeout=120)
        db.close()
        late = counted[5:]
        ok = count_answers.get(200, 0) == len(count_times) and max(count_times) < 3000 and late and all(late)
        print(f"counts with {len(OWNERS) * 3} costly shelves of {len(OWNERS)} owners: {len(count_times)} answers"
              f" {count_answers}, p50 {percentile(count_times, 0.5):.0f} ms, slowest {max(count_times):.0f} ms, the"
              f" ordinary shelf counted in {sum(counted)} of them (target 200 within 3 s, counted after the first few:"
              f" {'met' if ok else 'NOT met'}); server CPU {cpu_seconds(server.pid) - cpu0:.1f} s; bystander p99"
              f" {p99:.1f} ms", flush=True)

        # Many owners' costly shelves named together in every request of two readers.
        stop_event, answers, times = threading.Event(), {}, []
        def namer(user, turn):
            client = Client(port, token[user])
            while not stop_event.is_set():
                turn += 7
                named = "&".join(f"facet=shelf:magic:{owned[(turn + k) % len(owned)]}" for k in range(len(owned)))
                status, ms, _ = client.get(f"/api/v1/books/page?size=50&facet_logic=or&{named}")
                answers[status] = answers.get(status, 0) + 1
                times.append(ms)
        threads = [threading.Thread(target=namer, args=(u, n), daemon=True) for n, u in enumerate(("reader1", "reader2"))]
        cpu0 = cpu_seconds(server.pid)
        for t in threads:
            t.start()
        pages = bystander_phase(port, token["bystander"], seconds)
        p99 = report("owners", *pages)
        stop_event.set()
        for t in threads:
            t.join(timeout=120)
        print(f"readers naming {len(owned)} costly shelves of {len(OWNERS)} owners a request: {answers},"
              f" p50 {percentile(times, 0.5):.0f} ms, slowest {max(times):.0f} ms; server CPU"
              f" {cpu_seconds(server.pid) - cpu0:.1f} s; bystander p99 {p99:.1f} ms (target within 1 s:"
              f" {'met' if p99 < 1000 and not pages[1] else 'NOT met'})", flush=True)

        # Descriptions made to nearly match a long text looked for everywhere.
        db = sqlite3.connect(os.path.join(data, "folioark.db"))
        crafted = []
        with db:
            db.execute("UPDATE book_metadata SET description = replace(hex(zeroblob(32768)), '00', 'a') WHERE book_id <= 300")
            for n in (256, 10000):
                rule = {"join": "and", "rules": [{"field": "description", "operator": "contains", "value": "a" * (n - 1) + "b"}]}
                db.execute("INSERT INTO magic_shelf (user_id, name, filter_json, is_public) VALUES (?, ?, ?, 1)",
                           (ids["owner"], f"crafted {n}", json.dumps(rule)))
                crafted.append((n, db.execute("SELECT MAX(id) FROM magic_shelf").fetchone()[0]))
        db.close()
        reader = Client(port, token["reader2"])
        for n, shelf in crafted:
            cpu0 = cpu_seconds(server.pid)
            status, ms, body = reader.get(f"/api/v1/books/page?size=50&facet=shelf:magic:{shelf}")
            ok = (status == 422 and ms < 2000) if n == 256 else (status == 200 and ms < 100)
            print(f"crafted, {n:5d} bytes looked for: {status} in {ms:6.0f} ms, server CPU"
                  f" {cpu_seconds(server.pid) - cpu0:.1f} s {message(body)[:80]!r} (target: {'met' if ok else 'NOT met'})",
                  flush=True)
    finally:
        if server:
            stop(server)
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
