#!/usr/bin/env python3
"""Resident memory of `folioark serve` per made-up name in wrong device credentials.

usage: login_names_bench.py FOLIOARK_BIN [names=50000] [threads=8]

The login limiter counts wrong credentials by client, and within a client by the account name
sent, which the client chooses. For each kind of device credential (KOReader x-auth-user, OPDS
and Komga-API Basic, Kobo token) the bench sends NAMES requests from 127.0.0.1 over THREADS
keep-alive connections, each with a name (or token) never sent before, and a wrong secret; every
answer must be 401 or 429 (a client that has failed on ten names is refused any other for the
window, so nearly all are 429, and each still costs the server the lookup of its lock). A warm-up of a quarter as many requests of the kind (2000 at least)
comes first, so that the allocator's arenas have grown; then the resident set (VmRSS, from /proc)
is read before and after, with a second of rest. It prints the growth in bytes per made-up name.
The target: under 32 bytes per name for every kind, where keeping every name for the limiter's
900 s window costs over a hundred.
"""

import base64
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wrk_bench import listening_port, rss_kib  # noqa: E402


def wait_for(port):
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/v1/health/live")
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("the server did not answer")


def koreader(i):
    return "GET", "/api/koreader/users/auth", {"x-auth-user": f"made-up-{i}", "x-auth-key": "0" * 32}


def basic(path):
    def make(i):
        pair = base64.b64encode(f"made-up-{i}:wrong".encode()).decode()
        return "GET", path, {"Authorization": f"Basic {pair}"}
    return make


def kobo(i):
    return "POST", f"/api/kobo/made-up-token-{i}/v1/analytics/gettests", {}


KINDS = [("koreader", koreader), ("opds", basic("/api/v1/opds/")), ("komga", basic("/komga/api/v2/users/me")),
         ("kobo", kobo)]


def send(port, make, first, count, threads):
    """Sends `count` requests numbered from `first`; returns the statuses seen, with counts."""
    seen, lock = {}, threading.Lock()

    def run(t):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for i in range(first + t, first + count, threads):
            method, path, headers = make(i)
            try:
                c.request(method, path, headers=headers)
                r = c.getresponse()
                r.read()
                status = r.status
            except (http.client.HTTPException, OSError):
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status = 0
            with lock:
                seen[status] = seen.get(status, 0) + 1
        c.close()

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return seen


def main():
    exe = os.path.abspath(sys.argv[1])
    names = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    work = tempfile.mkdtemp(prefix="folioark-login-bench-")
    server = None
    try:
        data = os.path.join(work, "data")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "NO_COLOR": "1",
               "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "LOG_LEVEL": "error", "ROOT_LOG_LEVEL": "error",
               "CACHE_DIR": os.path.join(work, "cache"), "JWT_SECRET": "login-bench-secret-0123456789abcdefghijklmnop"}
        cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], check=True, env=env, cwd=work,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cli("db", "migrate")
        cli("user", "add", "bench", "--password", "bench-pass-1", "--admin")
        subprocess.run(["sqlite3", os.path.join(data, "folioark.db"),
                        "INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'TRUE'),"
                        " ('opds', 'opds_server_enabled', 'true');"], check=True)

        server = subprocess.Popen([exe, "serve", "--port", "0", "--data-dir", data], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        wait_for(port)
        ok = True
        offset = 0
        for kind, make in KINDS:
            warm_up = max(2000, names // 4)
            send(port, make, offset, warm_up, threads)
            offset += warm_up
            time.sleep(1)
            before = rss_kib(server.pid)
            started = time.monotonic()
            seen = send(port, make, offset, names, threads)
            elapsed = time.monotonic() - started
            offset += names
            time.sleep(1)
            after = rss_kib(server.pid)
            per_name = (after - before) * 1024 / names
            answers = " ".join(f"{status}x{count}" for status, count in sorted(seen.items()))
            kind_ok = per_name < 32 and set(seen) <= {401, 429}
            ok = ok and kind_ok
            print(f"{kind}: names={names} elapsed={elapsed:.1f}s rate={names / elapsed:.0f}/s answers {answers} "
                  f"rss_before_kib={before} rss_after_kib={after} bytes_per_name={per_name:.1f} "
                  f"{'ok' if kind_ok else 'OVER TARGET'}", flush=True)
        print("login names: " + ("within targets" if ok else "OVER TARGET"))
        return 0 if ok else 1
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
