"""What no one else can hold at a server's start, made for real:

- the data directory: a second server on it ends at once with status 1 and one line naming it,
  while import, user, health, config show and db backup keep working beside the first;
- the default cache in the shared temporary directory: another local user (user nobody, run
  through setpriv) who made it first has the start refused with a line naming it and CACHE_DIR,
  cannot reach the claim file of one of ours, and a claim file of theirs in a shared CACHE_DIR
  makes the start skip its sweep, saying why, instead of waiting on them;
- a start waiting for the cache claim ends on SIGTERM;
- a CACHE_DIR that names a plain file (or a link to one) refuses the start and an import;
- a bucket named without its secret refuses the start and an import before anything is made:
  the data directory stays empty (no catalogue, no key, no lock);
- a mistyped setting (a host name with a space in ALLOWED_HOSTS, a short JWT_SECRET, identity
  headers without TRUSTED_PROXIES) refuses the start on a data directory that is not there yet,
  with a bucket under a fresh prefix, and neither is made nor claimed: the corrected start on
  another data directory owns the bucket.

Usage: start_guards_e2e.py /path/to/folioark
"""

import os
import pwd
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402

PASSWORD = "guard-pass-123"
WAIT = 60  # bound of every wait on a condition, in seconds

# Holds the claim file of a cache root exclusively until it is stopped; "squat" makes the root
# first, as another user would in the shared temporary directory. Says DENIED when it cannot
# open the claim file at all.
HOLDER = r"""
import fcntl, os, signal, sys
mode, root = sys.argv[1], sys.argv[2]
if mode == "squat":
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
claim = os.path.join(root, ".claim")
try:
    # Made, when this makes it, as the server makes it: 0600.
    f = open(claim, "a", opener=lambda path, flags: os.open(path, flags, 0o600))
except PermissionError:
    print("DENIED", flush=True)
    sys.exit(0)
fcntl.flock(f, fcntl.LOCK_EX)
print("HELD", flush=True)
signal.pause()
"""


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def as_nobody():
    """The prefix that runs a command as user nobody; skips (or fails where peers are required)
    where that cannot be done."""
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        served.missing("this machine has no user nobody to hold the cache as another user")
    if os.geteuid() != 0:
        served.missing("running a holder as user nobody needs root (CI runs as root)")
    served.require_tools("setpriv")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--"], nobody.pw_uid


def holder(prefix, mode, root):
    """Starts the holder and waits, bounded, for what it says first."""
    proc = subprocess.Popen([*prefix, sys.executable, "-c", HOLDER, mode, root], stdout=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL)
    ready, _, _ = select.select([proc.stdout], [], [], WAIT)
    check(ready, "the holder said nothing")
    return proc, proc.stdout.readline().strip()


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        proc.wait(timeout=WAIT)


def kill(proc):
    """Ends a process of this test's own that is still running after a failed check."""
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=WAIT)


STARTED = []  # every server a check started, so a failed check leaves none behind


def start(inst, env, name):
    """`folioark serve` as a process with its log in a file of its own."""
    log_path = os.path.join(inst.tmp, f"{name}.log")
    log = open(log_path, "w")
    proc = served.start_serve([inst.exe], inst.data, cwd=inst.tmp, env=env, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    STARTED.append(proc)
    return proc, log_path


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(path, proc, text):
    """Waits, bounded, until the log holds `text`; the process ending first is a failure."""
    deadline = time.monotonic() + WAIT
    while text not in read(path):
        check(proc.poll() is None, f"ended ({proc.returncode}) before {text!r}: {read(path)}")
        check(time.monotonic() < deadline, f"never logged {text!r}: {read(path)}")
        time.sleep(0.1)


def ended(proc, path):
    """The status of a process that must end on its own, within the bound."""
    try:
        return proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"still running after {WAIT} s: {read(path)}")


def stop_on_signal(server, log):
    """SIGTERM to a server that listens: it must end on its own with status 0."""
    server.send_signal(signal.SIGTERM)
    check(ended(server, log) == 0, read(log))


def run(inst, env, *args):
    return subprocess.run([inst.exe, *args, "--data-dir", inst.data], cwd=inst.tmp, env=env, capture_output=True,
                          text=True, timeout=WAIT * 2, stdin=subprocess.DEVNULL)


def second_server_on_one_data_directory(exe):
    inst = served.Instance(exe, "folioark-guard-data-", {"JWT_SECRET": "g" * 40})
    try:
        inst.cli("user", "add", "admin", "--password", PASSWORD, "--admin")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        books = os.path.join(inst.tmp, "books")
        os.makedirs(books)
        served.make_epub(os.path.join(books, "beside.epub"), "Imported Beside A Server")
        inst.serve()

        second, log = start(inst, inst.env, "second")
        status = ended(second, log)
        text = read(log)
        check(status == 1, f"second server: {status} {text}")
        lock = os.path.join(inst.data, "server.lock")
        check(text == f"Refusing to start: another folioark server already uses the data directory {inst.data} "
                      f"(it holds {lock}); stop it, or give this server a data directory of its own with --data-dir\n",
              text)

        # The commands meant to run beside a server still do.
        commands = [
            (["import", books, "--library", "1"], "Import complete: 1 imported"),
            (["user", "add", "reader", "--password", PASSWORD], "Created user 'reader'"),
            (["health"], "Overall: HEALTHY"),
            (["config", "show"], "data_dir:"),
            (["db", "backup", os.path.join(inst.tmp, "copy.db")], ""),
        ]
        for args, shown in commands:
            proc = run(inst, inst.env, *args)
            check(proc.returncode == 0, f"{args[0]} beside a server: {proc.returncode} {proc.stdout} {proc.stderr}")
            check(shown in proc.stdout + proc.stderr, f"{args[0]}: {proc.stdout} {proc.stderr}")
        check(os.path.exists(os.path.join(inst.tmp, "copy.db")), "backup written")
        check(inst.http("GET", "/health/live")[0] == 200, "the first server still answers")
        check("Marking stale" not in inst.server_log(), inst.server_log())

        # Stopped, the directory is free again: the next start is the only one.
        check(inst.stop_server() == 0, "first server stops")
        inst.serve()
        print("ok: a second server on one data directory ends at once; the commands beside it work")
    finally:
        inst.close()


def default_cache_held_by_another_user(exe):
    prefix, nobody_uid = as_nobody()
    inst = served.Instance(exe, "folioark-guard-cache-", {"JWT_SECRET": "c" * 40})
    holders = []
    try:
        # A temporary directory shared by every local user, as /tmp is; the default cache lives there.
        os.chmod(inst.tmp, 0o755)
        shared = os.path.join(inst.tmp, "shared-tmp")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        env = {k: v for k, v in inst.env.items() if k != "CACHE_DIR"}
        env["TMPDIR"] = shared
        cache = os.path.join(shared, "folioark-cache")
        inst.cli("db", "migrate")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        empty = os.path.join(inst.tmp, "nothing-to-import")
        os.makedirs(empty)

        # Another user made the cache first and holds its claim: refused, not held.
        squatter, said = holder(prefix, "squat", cache)
        holders.append(squatter)
        check(said == "HELD", said)
        refusal = (f"the cache directory {cache} belongs to another user (uid {nobody_uid}); remove it, or set "
                   "CACHE_DIR to a directory of the user running folioark")
        server, log = start(inst, env, "squatted")
        status = ended(server, log)
        check(status == 1 and f"Refusing to start: {refusal}" in read(log), f"{status} {read(log)}")
        check("Listening" not in read(log), read(log))
        imported = run(inst, env, "import", empty, "--library", "1")
        check(imported.returncode == 1 and imported.stderr.endswith(f"Refusing to import: {refusal}\n"),
              f"{imported.returncode} {imported.stdout} {imported.stderr}")
        stop(squatter)
        subprocess.run(["rm", "-rf", cache], check=True, timeout=WAIT)

        # Ours, made by the start: closed to everyone else, so no one else can hold the claim.
        server, log = start(inst, env, "own")
        wait_for(log, server, "Listening")
        check(os.stat(cache).st_mode & 0o7777 == 0o700, oct(os.stat(cache).st_mode))
        check(os.stat(os.path.join(cache, ".claim")).st_mode & 0o7777 == 0o600, "claim file mode")
        prober, said = holder(prefix, "hold", cache)
        holders.append(prober)
        check(said == "DENIED", f"another user reached the claim file: {said}")
        stop_on_signal(server, log)

        # A cache root the operator shares (CACHE_DIR) where another user's claim file sits: the
        # start cannot tell whether that user's process is live, so it sweeps nothing, says why,
        # and does not wait on them.
        shared_cache = os.path.join(inst.tmp, "shared-cache")
        os.makedirs(os.path.join(shared_cache, "writeback"))
        os.chmod(shared_cache, 0o1777)
        running = os.path.join(shared_cache, "writeback", "running.epub")
        with open(running, "w") as f:
            f.write("in use")
        other, said = holder(prefix, "hold", shared_cache)
        holders.append(other)
        check(said == "HELD", said)
        server, log = start(inst, dict(env, CACHE_DIR=shared_cache), "shared")
        wait_for(log, server, "Listening")
        text = read(log)
        check("Skipped the sweep of stale transient cache entries: cannot tell whether another process uses the "
              f"cache dir={shared_cache}" in text and "is not a file of the running user's own" in text, text)
        check(os.path.exists(running), "a live process's write-back copy was swept")
        stop_on_signal(server, log)
        print("ok: another user can neither squat nor hold the default cache, and a claim of theirs stops the sweep")
    finally:
        for proc in holders:
            stop(proc)
        inst.close()


def signal_ends_a_start_waiting_for_the_cache(exe):
    inst = served.Instance(exe, "folioark-guard-wait-", {"JWT_SECRET": "w" * 40})
    try:
        cache = inst.env["CACHE_DIR"]
        os.makedirs(cache)
        # A process of this user's own holding the claim alone, as a start does while it sweeps,
        # and never letting go.
        inst.cli("db", "migrate")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        books = os.path.join(inst.tmp, "books")
        os.makedirs(books)
        own, said = holder([], "hold", cache)
        try:
            check(said == "HELD", said)
            server, log = start(inst, inst.env, "waiting")
            wait_for(log, server, "Waiting for another process to release the cache")
            server.send_signal(signal.SIGTERM)
            status = ended(server, log)
            text = read(log)
            check(status == 0 and "Stopping on signal" in text and "Listening" not in text, f"{status} {text}")

            # An import waits the same way and ends on the signal as a command does.
            import_log = os.path.join(inst.tmp, "import.log")
            with open(import_log, "w") as out:
                importing = subprocess.Popen([inst.exe, "import", books, "--library", "1", "--data-dir", inst.data],
                                             cwd=inst.tmp, env=inst.env, stdout=out, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)
            STARTED.append(importing)
            wait_for(import_log, importing, "Waiting for another process to release the cache")
            importing.send_signal(signal.SIGTERM)
            status = ended(importing, import_log)
            check(status == -signal.SIGTERM and "Import complete" not in read(import_log),
                  f"{status} {read(import_log)}")
        finally:
            for proc in STARTED:
                kill(proc)
            stop(own)
        print("ok: a start and an import waiting for the cache end on SIGTERM")
    finally:
        inst.close()


def cache_dir_that_is_no_directory(exe):
    inst = served.Instance(exe, "folioark-guard-file-", {"JWT_SECRET": "d" * 40})
    try:
        inst.cli("db", "migrate")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        books = os.path.join(inst.tmp, "books")
        os.makedirs(books)
        plain = os.path.join(inst.tmp, "cache-file")
        with open(plain, "w") as f:
            f.write("not a directory")
        linked = os.path.join(inst.tmp, "cache-link")
        os.symlink(plain, linked)
        # A plain file, or a link to one, where CACHE_DIR points: the start and an import are
        # refused with one line naming it, and the file stays as it was.
        for cache in (plain, linked):
            env = dict(inst.env, CACHE_DIR=cache)
            refusal = (f"the cache directory {cache} (CACHE_DIR) is not a directory; set CACHE_DIR to a directory "
                       "the user running folioark may write")
            server, log = start(inst, env, "file-cache")
            status = ended(server, log)
            check(status == 1 and f"Refusing to start: {refusal}" in read(log) and "Listening" not in read(log),
                  f"{cache}: {status} {read(log)}")
            imported = run(inst, env, "import", books, "--library", "1")
            check(imported.returncode == 1 and imported.stderr.endswith(f"Refusing to import: {refusal}\n"),
                  f"{cache}: {imported.returncode} {imported.stdout} {imported.stderr}")
            check(read(plain) == "not a directory", "the file was changed")
        # A link to a directory is a directory: the start goes on.
        target = os.path.join(inst.tmp, "cache-target")
        os.makedirs(target)
        os.symlink(target, os.path.join(inst.tmp, "cache-dir-link"))
        server, log = start(inst, dict(inst.env, CACHE_DIR=os.path.join(inst.tmp, "cache-dir-link")), "dir-link")
        wait_for(log, server, "Listening")
        check(os.path.isdir(os.path.join(target, "uploads")), "subdirectories made through the link")
        stop_on_signal(server, log)
        print("ok: a CACHE_DIR that is no directory refuses the start and the import")
    finally:
        for proc in STARTED:
            kill(proc)
        inst.close()


def incomplete_bucket_settings_make_nothing(exe):
    inst = served.Instance(exe, "folioark-guard-bucket-", {"JWT_SECRET": "e" * 40})
    try:
        env = dict(inst.env, STORAGE_BACKEND="spaces", SPACES_ENDPOINT="http://127.0.0.1:9",
                   SPACES_BUCKET="books", SPACES_KEY="key")
        env.pop("SPACES_SECRET", None)
        refusal = "Storage error: STORAGE_BACKEND=spaces requires SPACES_SECRET to be set"
        os.makedirs(inst.data, exist_ok=True)
        server, log = start(inst, env, "no-secret")
        status = ended(server, log)
        check(status == 1 and f"Refusing to start: {refusal}" in read(log), f"{status} {read(log)}")
        imported = run(inst, env, "import", inst.tmp, "--library", "1")
        check(imported.returncode == 1 and imported.stderr == f"Storage configuration error: {refusal}\n",
              f"{imported.returncode} {imported.stderr}")
        check(os.listdir(inst.data) == [], f"the refused start left {sorted(os.listdir(inst.data))}")
        print("ok: incomplete bucket settings refuse the start and make nothing")
    finally:
        inst.close()


def mistyped_settings_make_nothing(exe):
    inst = served.Instance(exe, "folioark-guard-typo-", {"JWT_SECRET": "t" * 40})
    try:
        s3 = served.S3rver(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."), os.path.join(inst.tmp, "s3"))
        try:
            base = dict(inst.env, **s3.env(), STORAGE_PREFIX="fresh")
            typos = [
                ("a host name with a space", {"ALLOWED_HOSTS": "my nas"},
                 'Refusing to start: Configuration error: ALLOWED_HOSTS: "my nas" is no host name'),
                ("a short secret", {"JWT_SECRET": "short"}, "Refusing to start: JWT secret must be at least 32 bytes"),
                ("identity headers without proxies", {"REMOTE_AUTH_ENABLED": "true"},
                 "Refusing to start: REMOTE_AUTH_ENABLED is on and TRUSTED_PROXIES is empty"),
            ]
            for name, typo, refusal in typos:
                typo_dir = os.path.join(inst.tmp, "typo")
                proc = subprocess.run([inst.exe, "--data-dir", typo_dir, "serve", "--port", "0"],
                                      cwd=inst.tmp, env=dict(base, **typo), capture_output=True, text=True,
                                      timeout=WAIT * 2, stdin=subprocess.DEVNULL)
                said = proc.stdout + proc.stderr
                check(proc.returncode == 1 and refusal in said, f"{name}: {proc.returncode} {said}")
                check(not os.path.exists(typo_dir), f"{name}: the refused start made {typo_dir}")
                listed = s3.s3api("list-objects-v2", "--bucket", s3.bucket, "--prefix", "fresh/")
                check(not listed.get("Contents"), f"{name}: the refused start wrote into the bucket: {listed}")
            right = os.path.join(inst.tmp, "right")
            log_path = os.path.join(inst.tmp, "right.log")
            with open(log_path, "w") as log:
                server = subprocess.Popen([inst.exe, "--data-dir", right, "serve", "--port", "0"],
                                          cwd=inst.tmp, env=dict(base, FOLIOARK_LISTEN_ADDRESS=served.LOOPBACK),
                                          stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            STARTED.append(server)
            wait_for(log_path, server, "Listening")
            check("belongs to catalogue" not in read(log_path), read(log_path))
            stop_on_signal(server, log_path)
            listed = s3.s3api("list-objects-v2", "--bucket", s3.bucket, "--prefix", "fresh/")
            check(listed.get("Contents"), "the corrected start claimed nothing")
            print("ok: a mistyped setting refuses the start before a data directory, catalogue or claim is made")
        finally:
            s3.stop()
    finally:
        inst.close()


def main():
    exe = os.path.abspath(sys.argv[1])
    try:
        mistyped_settings_make_nothing(exe)
        incomplete_bucket_settings_make_nothing(exe)
        cache_dir_that_is_no_directory(exe)
        second_server_on_one_data_directory(exe)
        signal_ends_a_start_waiting_for_the_cache(exe)
        default_cache_held_by_another_user(exe)
    finally:
        for proc in STARTED:
            kill(proc)


if __name__ == "__main__":
    main()
