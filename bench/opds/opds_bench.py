#!/usr/bin/env python3
"""The OPDS "recent" acquisition feed next to calibre's content server, in the same run.

usage: opds_bench.py /path/to/folioark [N] [SECONDS]      (defaults: 10000 books, 20 s)
       OPDS_BENCH_WORK=DIR keeps the prepared books and libraries in DIR for the next run.

Generates N small distinct EPUBs (bench/ingest/make_epubs.py), imports them with `folioark
import` and adds the same files to a calibre library (calibre_load.py, through calibre's own
library interface: `calibredb add` spends a worker process per book). Then each server in
turn runs pinned to two cores (taskset) while wrk, pinned to two other cores, asks for one
feed page of 50 books over HTTP/1.1 keep-alive:

  ours:   GET /api/v1/opds/recent?page=1&size=50 with an OPDS account's Basic credentials
  peer:   calibre-server's OPDS "newest" feed, 50 items per feed, no authentication

It prints requests/s, p50 and p99 latency of both, the ratios, and our server's peak RSS during
its run (sampled from /proc every 100 ms).
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_EPUBS = os.path.join(HERE, "..", "ingest", "make_epubs.py")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wrk_bench import RssSampler, free_port, listening_port, post_json, stop, wait_for, wrk  # noqa: E402

SERVER_CPUS = "0,1"
CONNECTIONS = 16
PAGE = 50


def run(exe, n, seconds, work):
    books = os.path.join(work, "books")
    data = os.path.join(work, "data")
    library = os.path.join(work, "calibre")
    peer_env = dict(os.environ, HOME=work, CALIBRE_CONFIG_DIRECTORY=os.path.join(work, "calibre-config"))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "NO_COLOR": "1",
           "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn", "CACHE_DIR": os.path.join(work, "cache"),
           "JWT_SECRET": "opds-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"}
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], check=True, env=env, cwd=work,
                                       stdout=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(work, "prepared")):
        prepare(exe, n, work, books, data, library, env, peer_env, cli)
    measure(exe, seconds, work, data, library, env, peer_env)


def prepare(exe, n, work, books, data, library, env, peer_env, cli):
    db = os.path.join(data, "folioark.db")
    if not os.path.exists(os.path.join(work, "imported")):
        shutil.rmtree(books, True)
        shutil.rmtree(data, True)
        subprocess.run([sys.executable, MAKE_EPUBS, books, str(n)], check=True)
        cli("db", "migrate")
        subprocess.run(["sqlite3", db, "INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book');"
                        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench');"
                        "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"],
                       check=True)
        started = time.monotonic()
        cli("import", books, "--library", "1")
        print(f"folioark import of {n} books: {time.monotonic() - started:.0f} s", flush=True)
        cli("user", "add", "bench", "--password", "bench-pass-1", "--admin")
        open(os.path.join(work, "imported"), "w").close()

    shutil.rmtree(library, True)
    os.makedirs(library)
    started = time.monotonic()
    loader = ["calibre-debug", "-e", os.path.join(HERE, "calibre_load.py"), "--", library, books]
    subprocess.run(loader, env=peer_env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"calibre library of {n} books: {time.monotonic() - started:.0f} s", flush=True)
    open(os.path.join(work, "prepared"), "w").close()


def measure(exe, seconds, work, data, library, env, peer_env):
    n = int(subprocess.run(["sqlite3", os.path.join(data, "folioark.db"), "SELECT COUNT(*) FROM book"],
                           capture_output=True, text=True, check=True).stdout)

    # Ours.
    server = subprocess.Popen(["taskset", "-c", SERVER_CPUS, exe, "serve", "--port", "0", "--data-dir", data],
                              env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = listening_port(server, 600)
    try:
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/health/live", timeout=600)
        token = post_json(f"{base}/api/v1/auth/login", {"username": "bench", "password": "bench-pass-1"})["accessToken"]
        try:
            post_json(f"{base}/api/v2/opds-users", {"username": "reader", "password": "reader-pass-1"},
                      {"Authorization": f"Bearer {token}"})
        except urllib.error.HTTPError:
            pass  # made by an earlier measurement of the same prepared directory
        auth = "Authorization: Basic " + base64.b64encode(b"reader:reader-pass-1").decode()
        url = f"{base}/api/v1/opds/recent?page=1&size={PAGE}"
        body = wait_for(url, {"Authorization": auth.split(": ", 1)[1]}, timeout=600)
        assert body.count(b"<entry>") == PAGE, "our feed is not a full page"
        wrk(url, 3, [auth])  # warm-up
        sampler = RssSampler(server.pid)
        sampler.start()
        ours = wrk(url, seconds, [auth])
        sampler.running = False
        sampler.join()
    finally:
        stop(server)

    # calibre's content server, no authentication, the same page size.
    port = free_port()
    peer = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "calibre-server", "--listen-on", "127.0.0.1", "--port",
                             str(port), "--max-opds-items", str(PAGE), library], env=peer_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The OPDS "newest" feed: the navigation id is "O" + "newest" in hexadecimal.
        url = f"http://127.0.0.1:{port}/opds/navcatalog/{b'Onewest'.hex()}"
        body = wait_for(url, timeout=600)
        assert body.count(b"<entry") >= PAGE, "calibre's feed is not a full page"
        wrk(url, 3)  # warm-up
        theirs = wrk(url, seconds)
    finally:
        stop(peer)

    print(f"N={n}, page of {PAGE}, wrk -t2 -c{CONNECTIONS} -d{seconds}s on cpus 2,3, servers on cpus {SERVER_CPUS}; "
          f"{os.cpu_count()} CPUs, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"folioark /api/v1/opds/recent:  {ours[0]:9.1f} req/s  p50 {ours[1]:8.2f} ms  p99 {ours[2]:8.2f} ms  "
          f"peak RSS {sampler.peak / 1024:.1f} MiB")
    print(f"calibre-server newest feed:     {theirs[0]:9.1f} req/s  p50 {theirs[1]:8.2f} ms  p99 {theirs[2]:8.2f} ms")
    print(f"ratio: {ours[0] / theirs[0]:.1f}x requests/s; p99 {ours[2] / theirs[2]:.4f} of calibre's "
          f"(targets: over 100x, under 0.05, RSS under 64 MiB)")


def isolate():
    """Runs the rest in a network namespace of its own, with its loopback up.

    calibre refuses to start (calibre-server) or to change a library (its loader) while any
    other calibre program of the same user runs on the machine, which it finds through an
    abstract socket; a private network namespace keeps this run apart from calibre programs of
    other work on a shared machine. Both servers and wrk run inside it, over its loopback.
    """
    if os.environ.get("OPDS_BENCH_ISOLATED") or os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("ip")):
        return
    os.environ["OPDS_BENCH_ISOLATED"] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                          *sys.argv])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    isolate()
    exe = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    # OPDS_BENCH_WORK keeps the corpus, the catalogue and the calibre library for later runs.
    keep = os.environ.get("OPDS_BENCH_WORK")
    work = keep or tempfile.mkdtemp(prefix="folioark-opds-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        run(exe, n, seconds, work)
    finally:
        if not keep:
            shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
