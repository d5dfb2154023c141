"""`folioark serve` and its commands on storage that refuses writes, made for real:

- a catalogue whose database file is read-only (the server runs as an unprivileged user, so the
  file mode holds even when the tests run as root): writes, login included, answer 503 with a
  text that says so, the log names the file, and `health --db` reports it;
- a book store on a full disk (a small tmpfs mounted over the store's directory in a user and
  mount namespace of its own): an upload answers 507, the log names the path, `import` prints
  the same text, and /healthcheck names the store full;
- a cache directory on a full disk (507) or a read-only one (503): uploads and the readers name
  the cache, never the book store;
- a data directory whose disk fills while serving: writes answer 507 naming the catalogue's
  disk, and /healthcheck names the database full;
- a data directory, and a cache directory, on an ext4 disk the kernel turns read-only after an
  error (a loop-mounted image, as root, in a mount namespace of the server's own): the file
  system still says it is writable, but /healthcheck, /health/ready and `health` learn that it
  takes no writes.

Usage: storage_refusals_e2e.py /path/to/folioark
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402
from kobo_device import KoboDevice  # noqa: E402

NOBODY = 65534
READ_ONLY_TEXT = ("The catalogue is read-only: its database file or directory cannot be written; make both writable "
                  "by the user running folioark, then restart the server")
READ_ONLY_DISK_TEXT = ("The catalogue is read-only: the file system under the data directory takes no writes (the kernel "
                       "makes it so after a disk error); stop the server, check and repair the disk, mount it again and "
                       "start the server")
NO_SPACE_TEXT = "Not enough space in the book store"
CATALOGUE_NO_SPACE_TEXT = ("Not enough space on the catalogue's disk: the disk under the data directory (or its quota) "
                           "is full")
CACHE_NO_SPACE_TEXT = "Not enough space in the cache directory (CACHE_DIR): its disk (or its quota) is full"
CACHE_READ_ONLY_TEXT = "The cache directory (CACHE_DIR) cannot be written: make it writable by the user running folioark"
CACHE_FULL_HEALTH = "the cache directory (CACHE_DIR) is full: uploads and the readers fail until its disk has room"
CACHE_READ_ONLY_HEALTH = ("the cache directory (CACHE_DIR) cannot be written: uploads and the readers fail until it is "
                          "writable by the user running folioark")
PASSWORD = "admin-pass-123"


def unprivileged(inst):
    """The prefix that runs a command as a user the file modes apply to, with the tree handed to it."""
    if os.geteuid() != 0:
        return []
    served.require_tools("setpriv")
    for root, dirs, files in os.walk(inst.tmp):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), NOBODY, NOBODY)
    os.chown(inst.tmp, NOBODY, NOBODY)
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def require_namespaces():
    served.require_tools("unshare")
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        served.missing(f"user and mount namespaces are not available: {probe.stderr.strip()}")


def on_full_disk(store, size="128k", filled=False, read_only=False):
    """The prefix that runs a command with a fresh tmpfs of `size` mounted on `store`, `filled`
    to the last byte or mounted read-only when asked."""
    require_namespaces()
    fill = ' && { cat /dev/zero > "$0/filler" 2>/dev/null; true; }' if filled else ""
    options = f"size={size},ro" if read_only else f"size={size}"
    script = f'mount -t tmpfs -o {options} folioark-full "$0"{fill} && exec "$@"'
    return ["unshare", "-rm", "sh", "-c", script, store]


def on_catalogue_disk_filled_later(data, signal):
    """The prefix that runs a command with the data directory copied onto a small tmpfs of its
    own, which is filled to the last byte once the file `signal` appears (`signal`.done then
    tells it is full), and freed again once `signal`.free appears (`signal`.freed tells it is).
    The waits for the signals are bounded."""
    require_namespaces()
    staged = data + ".staged"
    shutil.copytree(data, staged)
    script = ('mount -t tmpfs -o size=16m folioark-catalogue "$0" && cp -a "$1"/. "$0"/ && '
              '{ ( i=0; while [ ! -e "$2" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; '
              'cat /dev/zero > "$0/filler" 2>/dev/null; touch "$2.done"; '
              'i=0; while [ ! -e "$2.free" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; '
              'rm -f "$0/filler"; touch "$2.freed" ) & } && shift 2 && exec "$@"')
    return ["unshare", "-rm", "sh", "-c", script, data, staged, signal]


def on_full_catalogue_disk(data):
    """The prefix that runs a command with the data directory copied onto a small tmpfs of its
    own, filled to the last byte before the command starts."""
    require_namespaces()
    staged = data + ".full-copy"
    shutil.rmtree(staged, ignore_errors=True)
    shutil.copytree(data, staged)
    script = ('mount -t tmpfs -o size=16m folioark-catalogue "$0" && cp -a "$1"/. "$0"/ && '
              '{ cat /dev/zero > "$0/filler" 2>/dev/null; true; } && shift && exec "$@"')
    return ["unshare", "-rm", "sh", "-c", script, data, staged]


def require_ext4_images():
    """Loop-mounted ext4 images need root, which CI has; elsewhere the test skips (fails where
    peers are required)."""
    if os.geteuid() != 0:
        served.missing("a loop-mounted ext4 image needs root")
    served.require_tools("mkfs.ext4", "losetup", "unshare", "nsenter", "truncate")
    if not os.path.isdir("/sys/fs/ext4"):
        served.missing("ext4 is not available")


def ext4_image(path):
    subprocess.run(["truncate", "-s", "64M", path], check=True, timeout=30)
    subprocess.run(["mkfs.ext4", "-q", "-F", path], check=True, timeout=60, capture_output=True)
    return path


def on_ext4(target, image, staged=""):
    """The prefix that runs a command in a mount namespace of its own with `image` mounted on
    `target` (turned read-only by the kernel on an error, as a real disk's usually is) and
    `staged`, when given, copied onto it. The mount ends with the namespace's last process."""
    script = 'mount -o loop,errors=remount-ro "$1" "$0" && { [ -z "$2" ] || cp -a "$2"/. "$0"/; } && shift 2 && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, target, image, staged]


def disk_error(image):
    """What the kernel does on a metadata error of a real disk: the file system it holds stops
    taking writes at once, while statvfs and access() still say it is writable."""
    found = subprocess.run(["losetup", "-j", image], capture_output=True, text=True, timeout=30, check=True).stdout
    device = os.path.basename(found.split(":", 1)[0])
    check(device, f"no loop device for {image}: {found}")
    with open(f"/sys/fs/ext4/{device}/trigger_fs_error", "w") as f:
        f.write("folioark test: disk error\n")


def in_namespace_of(inst, *args):
    """A command of the executable in the server's mount namespace, where the image is mounted."""
    return subprocess.run(["nsenter", "-t", str(inst.server.pid), "-m", "--", inst.exe, *args, "--data-dir", inst.data],
                          cwd=inst.tmp, env=inst.env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def ready_body(inst):
    status, _, body = inst.http("GET", "/health/ready")
    return status, json.loads(body)


def turned_read_only(inst, image, part):
    """The disk of `image` turned read-only under `part` of the server ("database" or "cache"),
    UP before: the health report and the readiness probe say so of that part alone, found by
    health's own small write (made at most every few seconds)."""
    check(healthcheck(inst)[part]["status"] == "UP", healthcheck(inst))
    disk_error(image)
    check(served.eventually(lambda: healthcheck(inst)[part].get("problem") == "read-only", 60),
          f"health did not learn of the read-only {part}: {healthcheck(inst)}")
    report = healthcheck(inst)
    states = {name: "DOWN" if name == part else "UP" for name in ("database", "cache")}
    check(report["status"] == "DOWN" and all(report[name]["status"] == state for name, state in states.items()), report)
    check(ready_body(inst) == (503, {"checks": states, "status": "DOWN"}), ready_body(inst))


def data_dir_turned_read_only(exe):
    """The data directory's disk turns read-only while serving: health says so before any write
    meets it, every write (a sign-in, an upload, an edit, a Kobo's report) answers 503 saying the
    catalogue is read-only and why, and health names what the write met."""
    require_ext4_images()
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-disk-error-", {"JWT_SECRET": "e" * 40})
    try:
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.add_admin_and_library(PASSWORD)
        staged = inst.data + ".staged"
        shutil.copytree(inst.data, staged)
        image = ext4_image(os.path.join(inst.tmp, "data.img"))
        inst.serve(wrapper=on_ext4(inst.data, image, staged))
        token = inst.login("admin", PASSWORD)
        first, later = os.path.join(inst.tmp, "first.epub"), os.path.join(inst.tmp, "later.epub")
        served.make_epub(first, "A First Book")
        served.make_epub(later, "A Later Book")
        code, body = upload(inst, token, first)
        check(code in (200, 204), f"upload before the disk error: {code} {body}")
        # Asked of the server: the catalogue it writes is on the disk its namespace mounted.
        status, listed = inst.api("GET", "/api/v1/books", token=token)
        check(status == 200 and len(listed) == 1, f"books: {status} {listed}")
        book = listed[0]["id"]
        status, settings = inst.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=token)
        check(status == 200, f"Kobo settings: {status} {settings}")
        device = KoboDevice(inst.port, settings["token"])
        # Before any write meets it.
        turned_read_only(inst, image, "database")
        # Every write meets it as SQLite's disk I/O error (SQLITE_IOERR_WRITE, the system's
        # EROFS), and is answered as a catalogue that takes no writes, not as a server fault.
        status, body = inst.api("POST", "/api/v1/auth/login", {"username": "admin", "password": PASSWORD})
        check(status == 503 and body["message"] == READ_ONLY_DISK_TEXT, f"login on a read-only disk: {status} {body}")
        code, body = upload(inst, token, later)
        check(code == 503 and body["message"] == READ_ONLY_DISK_TEXT, f"upload on a read-only disk: {code} {body}")
        status, body = inst.api("POST", "/api/v1/shelves", {"name": "Evening"}, token=token)
        check(status == 503 and body["message"] == READ_ONLY_DISK_TEXT, f"a new shelf on a read-only disk: {status} {body}")
        status, body = device.put_state(book, [{
            "EntitlementId": str(book), "LastModified": "2026-01-02T10:00:00Z",
            "StatusInfo": {"LastModified": "2026-01-02T10:00:00Z", "Status": "Reading", "TimesStartedReading": 1},
            "CurrentBookmark": {"LastModified": "2026-01-02T10:00:00Z", "ProgressPercent": 40}}])
        check(status == 503 and body["message"] == READ_ONLY_DISK_TEXT, f"a Kobo's report on a read-only disk: {status} {body}")
        log = inst.server_log()
        check("disk I/O error" in log and "Catalogue is read-only" in log, log[-2000:])
        status, _, raw = inst.http("GET", "/healthcheck", headers={"Authorization": f"Bearer {token}"})
        admin = json.loads(raw)
        check(admin["database"]["problem"] == "read-only" and "disk I/O error" in admin["database"]["detail"], admin)
        health = in_namespace_of(inst, "health", "--db")
        check(health.returncode == 1 and "Database: UNHEALTHY (The catalogue's disk takes no writes" in health.stdout,
              f"health --db: {health.returncode} {health.stdout} {health.stderr}")
        print("ok: a data directory's disk turned read-only is reported by /healthcheck, /health/ready and health")
    finally:
        inst.close()


def cache_dir_turned_read_only(exe):
    """The cache directory's disk turns read-only while serving: uploads answer 503, and health
    learns of it by writing there, as statvfs and access() still say it is writable."""
    require_ext4_images()
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-cache-error-", {"JWT_SECRET": "c" * 40})
    try:
        cache = inst.env["CACHE_DIR"]
        os.makedirs(cache)
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.add_admin_and_library(PASSWORD)
        book = os.path.join(inst.tmp, "book.epub")
        served.make_epub(book, "A Book")
        image = ext4_image(os.path.join(inst.tmp, "cache.img"))
        inst.serve(wrapper=on_ext4(cache, image))
        token = inst.login("admin", PASSWORD)
        turned_read_only(inst, image, "cache")
        code, body = upload(inst, token, book)
        check(code == 503 and body["message"] == CACHE_READ_ONLY_TEXT, f"upload on a read-only cache: {code} {body}")
        health = in_namespace_of(inst, "health")
        check(health.returncode == 1 and f"Cache directory: UNHEALTHY ({CACHE_READ_ONLY_HEALTH})" in health.stdout,
              f"health: {health.returncode} {health.stdout} {health.stderr}")
        print("ok: a cache directory's disk turned read-only is reported by /healthcheck, /health/ready and health")
    finally:
        inst.close()


def upload(inst, token, book):
    """An upload of `book` into library 1 through curl: the status and the parsed answer."""
    done = subprocess.run(
        ["curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "-H", f"Authorization: Bearer {token}",
         "-F", f"file=@{book}", "-F", "libraryId=1", "-F", "pathId=1",
         f"http://{served.LOOPBACK}:{inst.port}/api/v1/files/upload"],
        capture_output=True, text=True, timeout=90)
    body, _, code = done.stdout.rpartition("\n")
    return int(code), json.loads(body) if body else None


def healthcheck(inst):
    status, _, body = inst.http("GET", "/healthcheck")
    check(status == 200, f"healthcheck: {status} {body}")
    return json.loads(body)


def run(inst, prefix, *args):
    return subprocess.run([*prefix, inst.exe, *args, "--data-dir", inst.data], cwd=inst.tmp, env=inst.env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def read_only_catalogue(exe):
    inst = served.Instance(exe, "folioark-readonly-", {"JWT_SECRET": "r" * 40})
    try:
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        db = os.path.join(inst.data, "folioark.db")
        prefix = unprivileged(inst)
        os.chmod(db, 0o444)
        inst.serve(wrapper=prefix)
        status, body = inst.api("POST", "/api/v1/auth/login", {"username": "admin", "password": PASSWORD})
        check(status == 503, f"login on a read-only catalogue: {status} {body}")
        check(body["message"] == READ_ONLY_TEXT, body)
        # Reads still answer.
        check(inst.http("GET", "/health/live")[0] == 200, "reads")
        log = inst.server_log()
        check("Catalogue is read-only" in log and "attempt to write a readonly database" in log and db in log, log)
        inst.stop_server()

        health = run(inst, prefix, "health", "--db")
        check(health.returncode == 1, f"health --db: {health.returncode} {health.stdout} {health.stderr}")
        checked = f"Data directory: {inst.data}\n"
        check(health.stdout == checked + f"Database: UNHEALTHY ({READ_ONLY_TEXT})\n\nOverall: UNHEALTHY\n",
              health.stdout)
        as_json = run(inst, prefix, "health", "--db", "--json")
        check(as_json.returncode == 1 and json.loads(as_json.stdout) == {"status": "DOWN", "database": "DOWN",
                                                                         "databaseError": READ_ONLY_TEXT},
              as_json.stdout)

        # Writable again: healthy, and login works.
        os.chmod(db, 0o644)
        health = run(inst, prefix, "health", "--db")
        check(health.returncode == 0 and health.stdout == checked + "Database: HEALTHY\n\nOverall: HEALTHY\n",
              health.stdout)
        print("ok: a read-only catalogue answers 503 and health --db reports it")
    finally:
        inst.close()


def big_epub(path, title):
    """A valid EPUB holding more incompressible bytes than the full disk can take."""
    served.make_epub(path, title)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("OEBPS/filler.bin", os.urandom(512 * 1024), compress_type=zipfile.ZIP_STORED)


def full_book_store(exe):
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-full-", {"JWT_SECRET": "f" * 40})
    try:
        store = os.path.join(inst.tmp, "store")
        os.makedirs(store)
        inst.env["STORAGE_LOCAL_ROOT"] = store
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        book = os.path.join(inst.tmp, "big.epub")
        big_epub(book, "A Big Book")
        prefix = on_full_disk(store, filled=True)

        inst.serve(wrapper=prefix)
        token = inst.login("admin", PASSWORD)
        code, body = upload(inst, token, book)
        check(code == 507, f"upload to a full store: {code} {body}")
        check(body["message"] == NO_SPACE_TEXT, body)
        log = inst.server_log()
        check("No space left on device" in log and f"path={store}/" in log, log)
        # Nothing half-made: no book row for the refused upload.
        check(inst.sql("SELECT COUNT(*) FROM book")[0][0] == 0, "book row left behind")
        # Filled to the last byte, the store takes not even the health probe, which says why.
        report = healthcheck(inst)
        check(report["status"] == "DOWN" and report["libraries"] == {"1": {"healthy": False, "problem": "full"}},
              report)
        inst.stop_server()

        drop = os.path.join(inst.tmp, "drop")
        os.makedirs(drop)
        shutil.copy(book, os.path.join(drop, "big.epub"))
        imported = run(inst, prefix, "import", drop, "--library", "1")
        check(f"{NO_SPACE_TEXT}:" in imported.stdout + imported.stderr,
              f"import: {imported.returncode} {imported.stdout} {imported.stderr}")
        print("ok: a full book store answers 507 and import says so")
    finally:
        inst.close()


def full_or_read_only_cache(exe):
    """The cache directory (CACHE_DIR) on a full or a read-only disk: uploads, which spool there,
    and the readers, which copy the book there, name the cache, never the book store."""
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-cache-disk-", {"JWT_SECRET": "k" * 40})
    try:
        cache = inst.env["CACHE_DIR"]
        os.makedirs(cache)
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        stored = os.path.join(inst.tmp, "stored.epub")
        served.make_epub(stored, "A Stored Book")
        inst.serve()
        code, body = upload(inst, inst.login("admin", PASSWORD), stored)
        check(code in (200, 204), f"upload with room: {code} {body}")
        roomy = healthcheck(inst)
        check(roomy["status"] == "UP" and roomy["cache"]["status"] == "UP" and "problem" not in roomy["cache"], roomy)
        book_id = inst.sql("SELECT id FROM book")[0][0]
        inst.stop_server()
        fresh = os.path.join(inst.tmp, "fresh.epub")
        big_epub(fresh, "A Fresh Book")

        disks = [
            ("full", on_full_disk(cache, filled=True), 507, CACHE_NO_SPACE_TEXT, "Cache directory is full",
             CACHE_FULL_HEALTH),
            ("read-only", on_full_disk(cache, read_only=True), 503, CACHE_READ_ONLY_TEXT,
             "Cache directory cannot be written", CACHE_READ_ONLY_HEALTH),
        ]
        for name, prefix, status, text, logged, said in disks:
            inst.serve(wrapper=prefix)
            token = inst.login("admin", PASSWORD)
            code, body = upload(inst, token, fresh)
            check(code == status and body["message"] == text, f"upload on a {name} cache: {code} {body}")
            reader, answer = inst.api("GET", f"/api/v1/epub/{book_id}/info", token=token)
            check(reader == status and answer["message"] == text, f"EPUB reader on a {name} cache: {reader} {answer}")
            log = inst.server_log()
            check(logged in log and f"{cache}/" in log and "Storage backend error" not in log, log)
            check(inst.sql("SELECT COUNT(*) FROM book")[0][0] == 1, "a book row left by the refused upload")
            report = healthcheck(inst)
            check(report["libraries"] == {"1": {"healthy": True}}, f"the store is blamed: {report}")
            # Health names the cache, as it names a full catalogue disk or store.
            check(report["status"] == "DOWN" and report["cache"]["status"] == "DOWN"
                  and report["cache"]["problem"] == name and report["database"]["status"] == "UP", report)
            inst.stop_server()
            health = run(inst, prefix, "health")
            check(health.returncode == 1 and f"Cache directory: UNHEALTHY ({said})\n" in health.stdout
                  and "Database: HEALTHY" in health.stdout and health.stdout.endswith("Overall: UNHEALTHY\n"),
                  f"health on a {name} cache: {health.returncode} {health.stdout} {health.stderr}")
            as_json = json.loads(run(inst, prefix, "health", "--json").stdout)
            check(as_json["cache"] == "DOWN" and as_json["cacheError"] == said and as_json["status"] == "DOWN", as_json)
        print("ok: a full cache answers 507 and a read-only one 503, both naming the cache")
    finally:
        inst.close()


def full_catalogue_disk(exe):
    """The data directory on a disk that fills while the server runs: writes answer 507 naming
    the catalogue's disk while the book store has room, and /healthcheck says the database is
    full."""
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-catalogue-disk-", {"JWT_SECRET": "q" * 40})
    try:
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        book = os.path.join(inst.tmp, "book.epub")
        big_epub(book, "A Book Without Room")
        signal = os.path.join(inst.tmp, "fill-now")
        inst.serve(wrapper=on_catalogue_disk_filled_later(inst.data, signal))
        token = inst.login("admin", PASSWORD)
        with open(signal, "w"):
            pass
        served.eventually(lambda: os.path.exists(signal + ".done"), 60)
        status, body = inst.api("POST", "/api/v1/auth/login", {"username": "admin", "password": PASSWORD})
        check(status == 507 and body["message"] == CATALOGUE_NO_SPACE_TEXT, f"login on a full catalogue disk: {status} {body}")
        code, answer = upload(inst, token, book)
        check(code == 507 and answer["message"] == CATALOGUE_NO_SPACE_TEXT, f"upload: {code} {answer}")
        log = inst.server_log()
        check("Catalogue disk is full" in log and "database or disk is full" in log, log)
        report = healthcheck(inst)
        check(report["database"]["problem"] == "full", report)
        # Freed with no write after it: health alone finds the room again.
        with open(signal + ".free", "w"):
            pass
        served.eventually(lambda: os.path.exists(signal + ".freed"), 60)
        check(served.eventually(lambda: healthcheck(inst)["status"] == "UP", 60),
              f"health stayed DOWN on a freed disk: {healthcheck(inst)}")
        check("problem" not in healthcheck(inst)["database"], healthcheck(inst))
        status, body = inst.api("POST", "/api/v1/auth/login", {"username": "admin", "password": PASSWORD})
        check(status == 200, f"login on a freed catalogue disk: {status} {body}")
        inst.stop_server()

        # The health command on the same disk, full: the catalogue is unhealthy, and says why.
        full = on_full_catalogue_disk(inst.data)
        health = run(inst, full, "health", "--db")
        check(health.returncode == 1 and health.stdout == f"Data directory: {inst.data}\n"
              f"Database: UNHEALTHY ({CATALOGUE_NO_SPACE_TEXT})\n\nOverall: UNHEALTHY\n",
              f"health --db on a full catalogue disk: {health.returncode} {health.stdout} {health.stderr}")
        as_json = json.loads(run(inst, full, "health", "--db", "--json").stdout)
        check(as_json == {"status": "DOWN", "database": "DOWN", "databaseError": CATALOGUE_NO_SPACE_TEXT}, as_json)
        roomy = run(inst, [], "health", "--db")
        check(roomy.returncode == 0 and "Database: HEALTHY" in roomy.stdout, f"{roomy.stdout} {roomy.stderr}")
        print("ok: a full catalogue disk answers 507 naming the catalogue, health and the command say so, "
              "and a freed one is healthy again")
    finally:
        inst.close()


def restore_on_a_full_disk(exe):
    """A restore refused because the data directory's disk cannot hold the copy leaves nothing
    of it behind (no half-written folioark.db.restoring) and the catalogue as it was."""
    inst = served.Instance(exe, "folioark-restore-disk-", {"JWT_SECRET": "q" * 40})
    try:
        require_namespaces()
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        backup = os.path.join(inst.tmp, "backup.db")
        inst.cli("db", "backup", backup)
        catalogue = os.path.join(inst.data, "folioark.db")
        with open(catalogue, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        size = os.path.getsize(backup)
        check(size >= 128 * 1024, f"a backup of {size} bytes is too small to fill the disk with")
        used = sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(inst.data) for name in names)
        # Room for what is there and for SQLite's own files, and less than half the copy.
        room = 256 * 1024
        left = min(room // 2, size // 2)
        disk = (used // 4096 + 1) * 4096 + room
        script = ('mount -t tmpfs -o size={disk} folioark-restore "$0" && cp -a "$1"/. "$0"/ && '
                  'dd if=/dev/zero of="$0/filler" bs=4096 count={count} 2>/dev/null && '
                  '{{ "$2" --data-dir "$0" db restore "$3"; echo "status=$?"; ls -a "$0"; sha256sum "$0/folioark.db"; }}'
                  ).format(disk=disk, count=(room - left) // 4096)
        staged = inst.data + ".mounted"
        os.makedirs(staged)
        done = subprocess.run(["unshare", "-rm", "sh", "-c", script, staged, inst.data, inst.exe, backup], cwd=inst.tmp,
                              env=inst.env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        out = done.stdout
        check("status=" in out, f"the restore did not run: {done.returncode} {out} {done.stderr}")
        status = int(out.split("status=", 1)[1].split()[0])
        check(status != 0, f"a restore onto a full disk answered {status}: {out} {done.stderr}")
        check("Cannot copy the backup" in done.stderr and "nothing was changed" in done.stderr, done.stderr)
        # The want of space named as such, not as the short copy's "Input/output error".
        check("no space is left on the disk of" in done.stderr and "Input/output error" not in done.stderr, done.stderr)
        listing = out.split("status=", 1)[1].split()
        check("folioark.db.restoring" not in listing, f"the refused restore left its copy behind: {listing}")
        check(before in out, f"the catalogue changed: {out}")
        print("ok: a restore refused for a full disk leaves no copy behind and the catalogue as it was")
    finally:
        inst.close()


# Runs inside a user and mount namespace of its own: the data directory copied onto a small
# tmpfs, then two restores of one backup held at their mark (FOLIOARK_TEST_RESTORE_HOLD): the
# first with the disk filled while it is held, so that the backup cannot take the catalogue's
# place, the second with the room freed. What each said and left is printed as JSON.
ROOM_DRIVER = r"""
import json, os, subprocess, sys, time
data, source, exe, backup, release = sys.argv[1:6]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "folioark-restore-room", data], check=True)
subprocess.run(["cp", "-a", source + "/.", data + "/"], check=True)

def restore(fill):
    for name in (release, release + ".held"):
        if os.path.exists(name):
            os.remove(name)
    proc = subprocess.Popen([exe, "--data-dir", data, "db", "restore", backup], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, FOLIOARK_TEST_RESTORE_HOLD="marked:" + release))
    deadline = time.monotonic() + 120
    while not os.path.exists(release + ".held") and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    held = sorted(os.listdir(data))
    if fill:
        with open(os.path.join(data, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
    open(release, "w").close()
    out, err = proc.communicate(timeout=300)
    return {"status": proc.returncode, "out": out, "err": err, "held": held, "after": sorted(os.listdir(data))}

first = restore(True)
os.remove(os.path.join(data, "filler"))
second = restore(False)
print(json.dumps({"first": first, "second": second}))
"""


def restore_out_of_room_part_way(exe):
    """A restore whose disk fills once it has kept its copy of the catalogue: it says the room it
    lacked was the journal's, names the copy it kept, leaves the catalogue as it was; the same
    restore again, with room, keeps that copy rather than making a second, and goes through."""
    require_namespaces()
    inst = served.Instance(exe, "folioark-restore-room-", {"JWT_SECRET": "q" * 40})
    try:
        inst.env["STORAGE_LOCAL_ROOT"] = os.path.join(inst.tmp, "store")
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        backup = os.path.join(inst.tmp, "backup.db")
        inst.cli("db", "backup", backup)
        inst.cli("user", "add", "later", "--password", PASSWORD)
        driver = os.path.join(inst.tmp, "room_driver.py")
        with open(driver, "w") as f:
            f.write(ROOM_DRIVER)
        mounted = inst.data + ".mounted"
        os.makedirs(mounted)
        done = subprocess.run(["unshare", "-rm", sys.executable, driver, mounted, inst.data, inst.exe, backup,
                               os.path.join(inst.tmp, "release")], cwd=inst.tmp, env=inst.env, capture_output=True,
                              text=True, timeout=900, stdin=subprocess.DEVNULL)
        check(done.returncode == 0, f"the driver failed: {done.returncode} {done.stdout} {done.stderr}")
        runs = json.loads(done.stdout.strip().splitlines()[-1])
        first, second = runs["first"], runs["second"]
        copies = lambda names: [n for n in names if n.startswith("folioark.db.replaced-")]  # noqa: E731
        check(first["status"] == 1, f"the first restore: {first}")
        check(len(copies(first["held"])) == 1, f"the first restore kept no copy: {first['held']}")
        kept = copies(first["held"])[0]
        said = first["err"]
        check("Restore failed: no space is left on the disk of" in said
              and "for the journal through which the backup takes the catalogue's place" in said
              and f"/{kept}: the next restore keeps that copy" in said and "free some space and restore again" in said,
              said)
        check(copies(first["after"]) == [kept] and "restore-unfinished" not in first["after"]
              and "folioark.db.restoring" not in first["after"] and "restore-kept-copy" in first["after"], first["after"])
        check(second["status"] == 0, f"the second restore: {second}")
        check(copies(second["held"]) == [kept] and "folioark.db.keeping" not in second["held"],
              f"the second restore made another copy: {second['held']}")
        check(f"The catalogue it replaced is kept as {inst.data}/{kept}" in second["out"]
              or f"kept as ./{kept}" in second["out"] or f"/{kept} (restore it to undo" in second["out"], second["out"])
        check(copies(second["after"]) == [kept] and "restore-kept-copy" not in second["after"], second["after"])
        print("ok: a restore out of room part way names the kept copy and its retry makes no second one")
    finally:
        inst.close()


def main():
    exe = os.path.abspath(sys.argv[1])
    read_only_catalogue(exe)
    full_book_store(exe)
    full_or_read_only_cache(exe)
    full_catalogue_disk(exe)
    restore_on_a_full_disk(exe)
    restore_out_of_room_part_way(exe)
    data_dir_turned_read_only(exe)
    cache_dir_turned_read_only(exe)


if __name__ == "__main__":
    main()
