"""`folioark serve` on a catalogue whose file is damaged for real (bytes of a b-tree page
overwritten, as a failing disk leaves them):

- damaged where the schema lies: `serve`, `health` and `scan` refuse to start, saying the
  catalogue is damaged and that `db restore` mends it (permissions are not the matter);
- damaged at any one page (the header's, the migrations' own table, the users', the middle,
  the last): every start either refuses with that advice or serves and logs the damage; none
  blames the migrations or fails "unexpectedly";
- damaged before the start: the start's check finds it, the log says so, and every health
  answer is DOWN with the reason before any request has met the damage;
- damaged while serving: the first statement that meets it turns the health answers DOWN;
- damaged while serving where no request reads (an index entry changed under its table): the
  server's own look over the file turns them DOWN, and `health --db` says the same;
- restored over: `db restore` of the last backup, as the log's remedy says, puts the catalogue
  back with the damaged file set aside beside it, and the next start serves it UP.

Usage: damaged_catalogue_e2e.py /path/to/folioark
"""

import json
import os
import sqlite3
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402

PASSWORD = "damaged-pass-123"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def catalogue(exe, prefix):
    """A catalogue with an administrator, library 1 and 400 books (tables of several pages)."""
    inst = served.Instance(exe, prefix, {"JWT_SECRET": "d" * 40})
    inst.add_admin_and_library(PASSWORD)
    con = sqlite3.connect(os.path.join(inst.data, "folioark.db"))
    with con:
        for n in range(400):
            book = con.execute("INSERT INTO book (library_id, library_path_id) VALUES (1, 1)").lastrowid
            con.execute("INSERT INTO book_metadata (book_id, title) VALUES (?, ?)", (book, f"Book number {n:04}"))
    con.close()
    return inst


def damage_page(inst, name):
    """Overwrites the cell count in the header of the root page of table or index `name`, so that
    SQLite finds the page malformed; returns the page number."""
    path = os.path.join(inst.data, "folioark.db")
    root = inst.sql("SELECT rootpage FROM sqlite_master WHERE name = ?", (name,))[0][0]
    with open(path, "r+b") as f:
        page_size = struct.unpack(">H", f.read(18)[16:18])[0]
        page_size = 65536 if page_size == 1 else page_size
        f.seek((root - 1) * page_size + 3)
        f.write(b"\xff\xff")
        f.flush()
        os.fsync(f.fileno())
    return root


def report(inst, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    status, _, body = inst.http("GET", "/healthcheck", headers=headers)
    check(status == 200, f"healthcheck: {status} {body}")
    return json.loads(body)


def ready(inst):
    status, _, body = inst.http("GET", "/health/ready")
    return status, json.loads(body)


def assert_down_damaged(inst, token, found):
    anonymous = report(inst)
    check(anonymous["status"] == "DOWN" and anonymous["database"]["status"] == "DOWN", anonymous)
    check(anonymous["database"]["problem"] == "damaged", anonymous)
    check("detail" not in anonymous["database"], f"the detail is for administrators: {anonymous}")
    admin = report(inst, token)
    check(found in admin["database"]["detail"], admin)
    check(ready(inst) == (503, {"checks": {"database": "DOWN", "cache": "UP"}, "status": "DOWN"}), ready(inst))
    # Under the /api/v1 prefix too.
    status, _, body = inst.http("GET", "/api/v1/healthcheck")
    check(json.loads(body)["database"]["problem"] == "damaged", body)


def serve_healthy(inst):
    """Starts the server on the sound catalogue and checks that health says so; the admin's token."""
    inst.serve()
    token = inst.login("admin", PASSWORD)
    healthy = report(inst, token)
    check(healthy["status"] == "UP" and "problem" not in healthy["database"], healthy)
    return token


def damaged_before_the_start(exe):
    inst = catalogue(exe, "folioark-damaged-start-")
    try:
        # An index no start-up step reads: nothing but the check meets the damage.
        index = inst.sql("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'book_metadata' "
                         "AND sql IS NOT NULL ORDER BY name LIMIT 1")[0][0]
        page = damage_page(inst, index)
        inst.serve()
        log = inst.server_log()
        check("The catalogue is damaged" in log and f"Page {page}" in log, log[-3000:])
        token = inst.login("admin", PASSWORD)
        assert_down_damaged(inst, token, f"Page {page}")
        status, _, body = inst.http("GET", "/health/live")
        check(status == 200, "liveness stays UP: the process runs")
        inst.stop_server()
        print("ok: a catalogue damaged before the start is reported DOWN from the start")
    finally:
        inst.close()


def damaged_while_serving(exe):
    inst = catalogue(exe, "folioark-damaged-running-")
    try:
        token = serve_healthy(inst)
        for table in ("book", "book_metadata"):
            damage_page(inst, table)
        # A write moves the log on, so that no connection answers from pages it read before.
        token = inst.login("admin", PASSWORD)
        status, body = inst.api("GET", "/api/v1/books", token=token)
        check(status >= 500, f"a listing over the damaged pages: {status} {body}")
        assert_down_damaged(inst, token, "malformed")
        inst.stop_server()
        print("ok: damage met while serving turns health DOWN")
    finally:
        inst.close()


def change_index_entry(inst, index, key, replacement):
    """Changes `key` inside a leaf page of `index` into `replacement` (as long, and sorting in the
    same place): every page still parses, so SQLite's quick check passes, but the index no
    longer holds what its table says. Returns the page number."""
    path = os.path.join(inst.data, "folioark.db")
    con = sqlite3.connect(path)
    try:
        pages = [p for (p,) in con.execute("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf'", (index,))]
        page_size = con.execute("PRAGMA page_size").fetchone()[0]
    finally:
        con.close()
    with open(path, "r+b") as f:
        for page in pages:
            f.seek((page - 1) * page_size)
            at = f.read(page_size).find(key)
            if at >= 0:
                f.seek((page - 1) * page_size + at)
                f.write(replacement)
                f.flush()
                os.fsync(f.fileno())
                return page
    raise AssertionError(f"{key!r} is in no leaf page of {index}")


def damaged_while_serving_unread(exe):
    """Damage no request meets (an index entry changed under its table): the server's own look
    over the file finds it, within a bounded time, as `folioark health --db` does."""
    inst = catalogue(exe, "folioark-damaged-unread-")
    try:
        token = serve_healthy(inst)
        change_index_entry(inst, "idx_bm_title_nocase", b"Book number 0000", b"Book number 000/")
        quick = inst.sql("PRAGMA quick_check")
        check(quick == [("ok",)], f"the damage is not of the index alone: {quick}")
        # A pass waits 30 seconds after the start and between passes; on this catalogue it takes
        # milliseconds of work and as much rest again twenty times over.
        found = served.eventually(lambda: report(inst)["database"].get("problem") == "damaged", 150)
        check(found, f"health stayed UP: {report(inst, token)} {inst.server_log()[-2000:]}")
        assert_down_damaged(inst, token, "missing from index idx_bm_title_nocase")
        check("the check while serving found errors" in inst.server_log(), inst.server_log()[-2000:])
        inst.stop_server()
        health = subprocess.run([inst.exe, "health", "--db", "--data-dir", inst.data], cwd=inst.tmp, env=inst.env,
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        check(health.returncode == 1 and "Database: UNHEALTHY (the integrity check found the catalogue damaged: "
              in health.stdout and "missing from index idx_bm_title_nocase" in health.stdout,
              f"health --db: {health.returncode} {health.stdout} {health.stderr}")
        print("ok: damage no request meets is found while serving, as the health command finds it")
    finally:
        inst.close()


def restored_over_the_damage(exe):
    inst = catalogue(exe, "folioark-damaged-restore-")
    try:
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        backup = os.path.join(inst.tmp, "backup.db")
        inst.cli("db", "backup", backup)
        for table in ("book", "book_metadata"):
            damage_page(inst, table)
        inst.serve()
        check("The catalogue is damaged" in inst.server_log(), inst.server_log()[-3000:])
        inst.stop_server()
        path = os.path.join(inst.data, "folioark.db")
        with open(path, "rb") as f:
            damaged = f.read()
        out = inst.cli("db", "restore", backup)
        check(f"Catalogue restored from {backup}" in out, out)
        aside = [n for n in os.listdir(inst.data) if n.startswith("folioark.db.unreadable-")]
        check(len(aside) == 1, os.listdir(inst.data))
        check(f"it is set aside, not deleted, as {os.path.join(inst.data, aside[0])}" in out, out)
        with open(os.path.join(inst.data, aside[0]), "rb") as f:
            check(f.read() == damaged, "the damaged file was changed, not set aside")
        inst.serve()
        token = inst.login("admin", PASSWORD)
        healthy = report(inst, token)
        check(healthy["status"] == "UP" and "problem" not in healthy["database"], healthy)
        status, body = inst.api("GET", "/api/v1/books", token=token)
        check(status == 200 and body, f"{status} {str(body)[:200]}")
        check(inst.sql("SELECT COUNT(*) FROM book") == [(400,)], "the backup's books")
        inst.stop_server()
        print("ok: a restore over a damaged catalogue sets it aside and the next start serves the backup")
    finally:
        inst.close()


def damaged_schema(exe):
    """The schema's own pages overwritten: the catalogue does not even open. Every command that
    opens it says it is damaged and sends the operator to the restore, not to permissions."""
    inst = catalogue(exe, "folioark-damaged-schema-")
    try:
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        backup = os.path.join(inst.tmp, "backup.db")
        inst.cli("db", "backup", backup)
        with open(os.path.join(inst.data, "folioark.db"), "r+b") as f:
            f.seek(65536)
            f.write(b"\xde\xad" * 2048)
        for command in (["serve", "-p", "0"], ["health", "--db"], ["scan", "--all"]):
            done = subprocess.run([inst.exe, *command, "--data-dir", inst.data], cwd=inst.tmp, env=inst.env,
                                  capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
            said = done.stdout + done.stderr
            check(done.returncode != 0, f"{command}: rc {done.returncode}: {said}")
            check("The catalogue is damaged" in said and "db restore" in said, f"{command}: {said}")
            check("writable" not in said, f"{command} blames permissions: {said}")
        out = inst.cli("db", "restore", backup)
        check(f"Catalogue restored from {backup}" in out, out)
        check(inst.sql("SELECT COUNT(*) FROM book") == [(400,)], "the backup's books")
        print("ok: a catalogue that does not open is called damaged, and the restore mends it")
    finally:
        inst.close()


def start_on(inst, seconds=30):
    """`serve` on the catalogue as it is: its status and output when it ended by itself, or None
    and the output once it says it listens (it is then stopped)."""
    with open(inst.log_path, "w") as log:
        proc = served.start_serve([inst.exe], inst.data, cwd=inst.tmp, env=inst.env, stdout=log, stderr=subprocess.STDOUT)
        try:
            listening = served.eventually(lambda: proc.poll() is not None or "Listening" in inst.server_log(), seconds)
            check(listening, f"the start neither ended nor listened: {inst.server_log()[-2000:]}")
            status = proc.poll()
        finally:
            served.end_process(proc)
    return status, inst.server_log()


def damaged_at_each_page(exe):
    inst = catalogue(exe, "folioark-damaged-pages-")
    try:
        path = os.path.join(inst.data, "folioark.db")
        page_size = inst.sql("PRAGMA page_size")[0][0]
        count = inst.sql("PRAGMA page_count")[0][0]
        roots = dict(inst.sql("SELECT name, rootpage FROM sqlite_master WHERE rootpage > 0"))
        migrations = [roots["schema_migrations"], roots["sqlite_autoindex_schema_migrations_1"]]
        pages = sorted({1, *migrations, roots["users"], roots["tasks"], count // 2, count})
        with open(path, "rb") as f:
            sound = f.read()
        for page in pages:
            damaged = bytearray(sound)
            # Page 1 keeps the file header, so that the file is still taken for a database.
            start = (page - 1) * page_size + (100 if page == 1 else 0)
            damaged[start:page * page_size] = b"\xde\xad" * ((page * page_size - start) // 2)
            with open(path, "wb") as f:
                f.write(damaged)
            status, said = start_on(inst)
            check("The catalogue is damaged" in said and "db restore" in said, f"page {page}: {status} {said[-2000:]}")
            check("Failed to run database migrations" not in said and "Unexpected failure" not in said,
                  f"page {page} blames another step: {said[-2000:]}")
            if page in migrations:
                check(status == 1, f"page {page}: the start goes on over the migrations' own table: {status}")
        print(f"ok: a catalogue damaged at page {', '.join(map(str, pages))} gets the damaged-catalogue advice")
    finally:
        inst.close()


def main():
    exe = os.path.abspath(sys.argv[1])
    damaged_schema(exe)
    damaged_at_each_page(exe)
    damaged_before_the_start(exe)
    damaged_while_serving(exe)
    damaged_while_serving_unread(exe)
    restored_over_the_damage(exe)


if __name__ == "__main__":
    main()
