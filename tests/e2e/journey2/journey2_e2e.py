"""A reader's second hour with `folioark serve`, end to end, on the local store or on s3rver.

    journey2_e2e.py FOLIOARK_BIN local|s3

The server runs with the defaults of `scripts/run` (only the port, the data directory, the store,
the converter, the Kobo store address and the metadata service addresses are set, and those point
at loopback stand-ins). A household is set up through the API: the administrator, an adult, and a
child with one library and a content restriction; a mixed folder (EPUB, PDF, CBZ, M4B and an EPUB
the child must never see) is imported with `folioark import`, and one more EPUB goes into a
library the child has no access to. The steps then run in order against that one server, and the
journey ends with SIGTERM, a restart on the same data and a check that everything is still there.

The `Journey` object handed to every step:

    j.base              "http://127.0.0.1:PORT"
    j.bin, j.backend    the folioark executable; "local" or "s3"
    j.work              the run's temporary directory
    j.data_dir, j.db_path
    j.env               the server's environment: KEPUBIFY_PATH (the stub converter, whose
                        stub.json sits in j.kepub_dir), KOBO_STORE_API_URL (j.kobo_store, a
                        StubStore), the metadata endpoint of the volumes fixture (j.volumes)
    j.e2e               the tests/e2e directory (node_modules, peers)
    j.admin, j.adult, j.child
                        Account: .username, .password, .user_id, .token (a bearer JWT; j.restart()
                        logs them in again)
    j.books             dict "epub", "pdf", "cbz", "m4b", "restricted" (the child's library, hidden
                        from the child by a tag restriction), "other" (the other library): Book with
                        .id, .title, .path (the imported source file)
    j.library_id        the child's one library; j.other_library_id the one the child cannot see
    j.restricted_tag    the tag the child's restriction excludes
    j.request(method, path, account=None, json=None, body=None, headers=None) -> (status, headers, bytes)
                        headers lower-cased; account adds its bearer token
    j.api(method, path, account=None, json=None) -> (status, parsed JSON or text)
    j.expect(status, method, path, account=None, json=None) -> parsed; raises on another status
    j.sql(query, params=()) -> rows (read the catalogue directly, for checks only)
    j.restart()         SIGTERM (exit status 0 checked), start again on the same data, log in again
    j.catalogue_snapshot(), j.store_snapshot()
                        the rows of the catalogue tables; the store's objects with sizes and hashes
    j.step(name)        prints "== HH:MM:SS name"
    j.fail(message)     raises JourneyFailure with the server log's tail
"""

import hashlib
import http.client
import json as jsonlib
import os
import shutil
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "support"))
sys.path.insert(0, HERE)
import served  # noqa: E402
from kobo_device import StubStore  # noqa: E402
from volumes_fixture import VolumesFixture  # noqa: E402

KEPUB_STUB = os.path.join(E2E, "..", "support", "kepub_stub.py")
# The tables whose rows change only when someone changes the catalogue, a user or their reading:
# logins, tokens, audits, tasks and caches are left out.
VOLATILE_TABLES = {"refresh_token", "user_session_end", "login_known_network", "jwt_secret", "audit_log", "tasks", "task_history", "oidc_session",
                   "schema_migrations", "app_migration", "kobo_device", "kobo_library_snapshot",
                   "kobo_snapshot_book", "book_artifact_pending", "metadata_fetch_jobs", "metadata_fetch_proposals"}


METADATA_SERVICES = ("google_books", "ranobedb", "ranobedb_images", "douban", "douban_search", "douban_book",
                     "lubimyczytac", "duckduckgo", "audnexus", "audible", "comicvine", "amazon", "hardcover",
                     "hardcover_website", "goodreads", "goodreads_graphql")


class JourneyFailure(AssertionError):
    pass


def changed_tables(before, after):
    """table -> (rows only before, rows only after), for the tables that differ."""
    out = {}
    for t in sorted(set(before) | set(after)):
        b, a = set(before.get(t, ())), set(after.get(t, ()))
        if b != a:
            out[t] = (sorted(b - a)[:3], sorted(a - b)[:3])
    return out


class Account:
    def __init__(self, username, password):
        self.username = username
        self.password = password
        self.user_id = None
        self.token = None

    def __repr__(self):
        return f"Account({self.username})"


class Book:
    def __init__(self, title, path):
        self.title = title
        self.path = path
        self.id = None

    def __repr__(self):
        return f"Book({self.id}, {self.title})"


class Journey:
    def __init__(self, exe, backend):
        self.bin = os.path.realpath(exe)
        self.backend = backend
        self.e2e = E2E
        self.s3 = None
        self.volumes = VolumesFixture()
        self.kobo_store = StubStore()
        self.instance = served.Instance(self.bin, "folioark-journey2-", {})
        self.work = self.instance.tmp
        self.data_dir = self.instance.data
        self.db_path = os.path.join(self.data_dir, "folioark.db")
        self.kepub_dir = os.path.join(self.work, "kepub")
        os.makedirs(self.kepub_dir)
        shutil.copy(KEPUB_STUB, os.path.join(self.kepub_dir, "kepubify"))
        os.chmod(os.path.join(self.kepub_dir, "kepubify"), 0o755)
        with open(os.path.join(self.kepub_dir, "stub.json"), "w") as f:
            jsonlib.dump({"mode": "ok", "version": "v4.0.4", "log": os.path.join(self.work, "kepub-calls.jsonl")}, f)
        # scripts/run sets nothing else: the cache lives under the default place (below TMPDIR).
        self.instance.env.pop("CACHE_DIR", None)
        self.instance.env.update({
            "KEPUBIFY_PATH": os.path.join(self.kepub_dir, "kepubify"),
            "KOBO_STORE_API_URL": self.kobo_store.url + "/",
            # The adult's own mail server is on this machine: the administrator allows it, as a
            # home box would its LAN mail server.
            "PRIVATE_FETCH_NETWORKS": "127.0.0.1",
        })
        # Every metadata service is the loopback fixture: the Google Books volumes API answers
        # there, every other service's request gets a 404, and nothing leaves the machine.
        for name in METADATA_SERVICES:
            self.instance.env[f"FOLIOARK__METADATA__ENDPOINTS__{name.upper()}"] = self.volumes.url
        if backend == "s3":
            self.s3 = served.S3rver(E2E, os.path.join(self.work, "s3"))
            self.instance.env.update(self.s3.env())
        self.env = self.instance.env
        self.admin = Account("admin", "second-hour-admin")
        self.adult = Account("robin", "second-hour-robin")
        self.child = Account("sam", "second-hour-sam")
        self.books = {}
        self.library_id = None
        self.other_library_id = None
        self.restricted_tag = "grown-ups only"
        self.base = None

    # ---- plumbing -------------------------------------------------------------------------
    def step(self, name):
        print(f"== {time.strftime('%H:%M:%S')} {name}", flush=True)

    def log_tail(self, chars=6000):
        try:
            return self.instance.server_log()[-chars:]
        except OSError:
            return "(no server log)"

    def fail(self, message):
        raise JourneyFailure(f"{message}\n--- server log (tail)\n{self.log_tail()}")

    def check(self, condition, message):
        if not condition:
            self.fail(message)

    def request(self, method, path, account=None, json=None, body=None, headers=None, timeout=60):
        h = dict(headers or {})
        if account is not None:
            h["Authorization"] = "Bearer " + account.token
        if json is not None:
            h.setdefault("Content-Type", "application/json")
            body = jsonlib.dumps(json)
        return self.instance.http(method, path, body, h, timeout=timeout)

    def download(self, book_id, account):
        """The book's download (status, headers, body), or None while a write-back rewrites the
        object on s3rver under the read: s3rver rewrites it in place, so the read meets the old
        tag with new bytes, which the server refuses (502) before a byte or cuts on the way."""
        got = self.instance.http_whole("GET", f"/api/v1/books/{book_id}/download", None,
                                       {"Authorization": "Bearer " + account.token}, timeout=60)
        return None if got is None or got[0] == 502 else got

    def whole_download(self, book_id, account, seconds=60):
        """The book's download once one comes whole (bounded): a cut one is "not yet"."""
        return self.wait_for(f"a whole download of book {book_id}", lambda: self.download(book_id, account), seconds)

    def api(self, method, path, account=None, json=None):
        status, _, raw = self.request(method, path, account, json=json)
        try:
            return status, (jsonlib.loads(raw) if raw else None)
        except ValueError:
            return status, raw.decode(errors="replace")

    def expect(self, status, method, path, account=None, json=None):
        got, body = self.api(method, path, account, json)
        wanted = status if isinstance(status, (tuple, list, set)) else (status,)
        if got not in wanted:
            self.fail(f"{method} {path} as {account}: {got}, wanted {status}: {str(body)[:600]}")
        return body

    def sql(self, query, params=()):
        return self.instance.sql(query, params)

    def wait_for(self, what, probe, seconds=30):
        """Polls probe() until it returns something true; bounded in time."""
        deadline = time.monotonic() + seconds
        while True:
            got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.2)

    def login(self, account):
        status, body = self.api("POST", "/api/v1/auth/login",
                                json={"username": account.username, "password": account.password})
        self.check(status == 200 and body.get("accessToken"), f"login of {account}: {status} {body}")
        account.token = body["accessToken"]

    def start(self):
        self.instance.serve("/api/v1/health/live")
        self.base = f"http://{served.LOOPBACK}:{self.instance.port}"

    def restart(self):
        status = self.instance.stop_server()
        self.check(status == 0, f"exit status after SIGTERM: {status}")
        self.check(self.sql("PRAGMA integrity_check") == [("ok",)], "database not intact after SIGTERM")
        self.start()
        for account in (self.admin, self.adult, self.child):
            self.login(account)

    def catalogue_snapshot(self):
        tables = [t for (t,) in self.sql("SELECT name FROM sqlite_master WHERE type = 'table' "
                                         "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%_fts%' ORDER BY name")
                  if t not in VOLATILE_TABLES]
        return {t: sorted(map(repr, self.sql(f'SELECT * FROM "{t}"'))) for t in tables}

    def settle(self, seconds=20):
        """Waits until background work (write-back, sidecars) stops changing the catalogue; returns it."""
        deadline = time.monotonic() + seconds
        last = self.catalogue_snapshot()
        while True:
            time.sleep(0.5)
            now = self.catalogue_snapshot()
            if now == last:
                return now
            if time.monotonic() > deadline:
                self.fail(f"the catalogue kept changing: {changed_tables(last, now)}")
            last = now

    def store_root(self):
        if self.s3:
            return self.s3.directory
        return self.data_dir

    def store_snapshot(self):
        """Every object of the store: relative path -> (size, SHA-256). The database is not an object."""
        root = self.store_root()
        out = {}
        for folder, _, files in os.walk(root):
            for name in files:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if rel.startswith("folioark.db") or rel.endswith(".log"):
                    continue
                with open(path, "rb") as f:
                    out[rel] = (os.path.getsize(path), hashlib.sha256(f.read()).hexdigest())
        return out

    def close(self):
        self.instance.close()
        if self.s3:
            self.s3.stop()
        self.volumes.stop()
        self.kobo_store.stop()


# ---- the household --------------------------------------------------------------------------
def make_books(j):
    """The files a household's books come from, each made by the tool such files come from."""
    make = os.path.join(j.work, "make")
    mixed = os.path.join(j.work, "import", "mixed folder")
    other = os.path.join(j.work, "import", "grown-ups")
    for d in (make, mixed, os.path.join(mixed, "audio"), other):
        os.makedirs(d, exist_ok=True)

    def run(*argv):
        subprocess.run(argv, check=True, timeout=120, cwd=make, stdout=subprocess.DEVNULL)

    run("convert", "-size", "600x900", "gradient:navy-gold", "cover.jpg")

    def epub(key, file_name, title, author, text, folder=mixed):
        md = os.path.join(make, key + ".md")
        with open(md, "w") as f:
            f.write(f"---\ntitle: {title}\nauthor: {author}\nlang: en\n---\n\n# Chapter One\n\n{text}\n\n"
                    f"# Chapter Two\n\nThe end of {title}.\n")
        target = os.path.join(folder, file_name)
        run("pandoc", md, "-o", target, "--epub-cover-image", "cover.jpg")
        j.books[key] = Book(title, target)

    epub("epub", "lantern keeper.epub", "The Lanturn Keper", "M. Fenwick",
         "The keeper climbed the stair and lit the lamp.")
    epub("restricted", "night garden.epub", "The Night Garden", "Iris Vey", "A story for grown-ups only.")
    epub("other", "tax ledger.epub", "Household Accounts", "Pat Ledger", "Figures and receipts.", folder=other)

    with open(os.path.join(make, "book.ps"), "w") as f:
        f.write("%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Pond Life page one) show showpage\n"
                "72 700 moveto (Pond Life last page) show showpage\n")
    pdf = os.path.join(mixed, "pond life.pdf")
    run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", pdf,
        "-c", "[ /Title (Pond Life) /Author (Noor Reed) /DOCINFO pdfmark", "-f", "book.ps")
    j.books["pdf"] = Book("Pond Life", pdf)

    for i in (1, 2, 3):
        run("convert", "-size", "400x600", f"xc:rgb({i * 60},120,90)", f"p{i}.jpg")
    cbz = os.path.join(mixed, "Kite Patrol 1.cbz")
    run("zip", "-q", "-X", cbz, "p1.jpg", "p2.jpg", "p3.jpg")
    j.books["cbz"] = Book("Kite Patrol 1", cbz)

    m4b = os.path.join(mixed, "audio", "Rain Songs.m4b")
    run("ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=5", "-c:a", "aac",
        "-b:a", "64k", "-metadata", "title=Rain Songs", "-metadata", "artist=Ola Brook", m4b)
    j.books["m4b"] = Book("Rain Songs", m4b)
    return mixed, other


def set_up_household(j):
    j.step("first start and the administrator")
    j.start()
    j.check(j.expect(200, "GET", "/api/v1/setup/status").get("data") is False, "a fresh server says it is set up")
    j.expect((200, 201, 204), "POST", "/api/v1/setup",
             json={"username": j.admin.username, "email": "admin@home.example", "name": "Admin",
                   "password": j.admin.password})
    j.login(j.admin)

    j.step("two libraries")
    j.library_id = j.expect(201, "POST", "/api/v1/libraries", j.admin, {"name": "Family Shelf", "icon": "book"})["id"]
    j.other_library_id = j.expect(201, "POST", "/api/v1/libraries", j.admin,
                                  {"name": "Grown-ups", "icon": "book"})["id"]

    j.step("folioark import of a mixed folder")
    mixed, other = make_books(j)
    j.instance.cli("import", mixed, "--library", str(j.library_id))
    j.instance.cli("import", other, "--library", str(j.other_library_id))
    listed = j.expect(200, "GET", "/api/v1/books", j.admin)
    by_title = {b["metadata"]["title"]: b for b in listed}
    for key, book in j.books.items():
        j.check(book.title in by_title, f"{key} ({book.title}) not imported: {sorted(by_title)}")
        book.id = by_title[book.title]["id"]
        want = j.other_library_id if key == "other" else j.library_id
        j.check(by_title[book.title]["libraryId"] == want, f"{key} in library {by_title[book.title]['libraryId']}")
    j.check(len(listed) == len(j.books), f"imported {len(listed)} books, wanted {len(j.books)}")

    j.step("an adult and a child")
    everything = {"permissionDownload": True, "permissionEmailBook": True, "permissionSyncKobo": True,
                  "permissionSyncKoreader": True, "permissionAccessOpds": True, "permissionAccessLibraryStats": True,
                  "permissionEditMetadata": False}
    j.expect((200, 201, 204), "POST", "/api/v1/auth/register", j.admin,
             {"username": j.adult.username, "password": j.adult.password, "name": "Robin",
              "email": "robin@home.example", **everything, "selectedLibraries": [j.library_id, j.other_library_id]})
    j.expect((200, 201, 204), "POST", "/api/v1/auth/register", j.admin,
             {"username": j.child.username, "password": j.child.password, "name": "Sam",
              "email": "sam@home.example", **everything, "permissionEmailBook": False,
              "selectedLibraries": [j.library_id]})
    for account in (j.admin, j.adult, j.child):
        j.login(account)
        account.user_id = j.expect(200, "GET", "/api/v1/users/me", account)["id"]

    j.step("the child's content restriction")
    j.expect(200, "PUT", f"/api/v1/books/{j.books['restricted'].id}/metadata", j.admin,
             {"metadata": {"tags": [j.restricted_tag]}})
    j.expect((200, 201), "POST", f"/api/v1/users/{j.child.user_id}/content-restrictions", j.admin,
             {"restrictionType": "TAG", "mode": "EXCLUDE", "value": j.restricted_tag})
    seen = {b["id"] for b in j.expect(200, "GET", "/api/v1/books", j.child)}
    j.check(seen == {j.books[k].id for k in ("epub", "pdf", "cbz", "m4b")}, f"the child's books: {seen}")


def final_restart(j, before):
    j.step("SIGTERM and restart")
    store = j.store_snapshot()
    j.restart()
    changed = changed_tables(before, j.catalogue_snapshot())
    j.check(not changed, f"the restart changed the catalogue: {changed}")
    j.check(j.store_snapshot() == store, "the restart changed the store")
    listed = {b["id"] for b in j.expect(200, "GET", "/api/v1/books", j.admin)}
    j.check(listed == {b.id for b in j.books.values()}, f"books after restart: {listed}")
    for key in ("epub", "pdf"):
        status, _, raw = j.whole_download(j.books[key].id, j.adult)
        j.check(status == 200 and raw, f"download of {key} after restart: {status}")
    status = j.instance.stop_server()
    j.check(status == 0, f"exit status after the last SIGTERM: {status}")
    j.check(j.sql("PRAGMA integrity_check") == [("ok",)], "database not intact after the last stop")


def steps():
    """The steps in order: (name, function of the Journey)."""
    import catalogue
    import child_view
    import devices
    import mail_and_events
    return [
        ("a book's title, series and authors fixed through the metadata API", catalogue.fix_metadata),
        ("a metadata search against the loopback catalogue", catalogue.metadata_search),
        ("the adult reads in a browser", devices.reading_in_browser),
        ("the adult's Kobo and KOReader", devices.kobo_and_koreader),
        ("the child's view", child_view.child_view),
        ("a book sent by e-mail", mail_and_events.send_by_mail),
        ("live events while the administrator edits", mail_and_events.live_events),
        ("hostile requests", devices.hostile_requests),
    ]


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: journey2_e2e.py FOLIOARK_BIN [local|s3]")
    backend = sys.argv[2] if len(sys.argv) > 2 else "local"
    served.require_tools("pandoc", "gs", "ffmpeg", "convert", "zip", "node")
    j = Journey(sys.argv[1], backend)
    try:
        set_up_household(j)
        for name, run in steps():
            j.step(name)
            run(j)
        final_restart(j, j.settle())
    except BaseException as e:
        if isinstance(e, SystemExit) and e.code in (0, None):
            raise
        traceback.print_exc()
        if not isinstance(e, JourneyFailure):
            print("--- server log (tail)\n" + j.log_tail(), file=sys.stderr)
        raise SystemExit(1)
    finally:
        j.close()
    print(f"journey2 e2e ({backend}): ok")


if __name__ == "__main__":
    main()
