#!/usr/bin/env python3
"""A few networks and a household of accounts against the shared places, on a running server
pinned to two processors.

usage: places_attack_bench.py FOLIOARK [books=100000] [seconds=20]

The catalogue is the magic-shelf attack's (bench/shelfcost), BOOKS books written with SQL, and
ten more accounts ("acct1".."acct8", "newcomer", "victim"), each with an OPDS account and, for
"victim", a KOReader account. The server trusts 127.0.0.1 as a proxy, so that the requests
sent from it with X-Forwarded-For come from the IPv6 networks they name; the others come from
loopback addresses of their own (127.A.B.C: distinct /24s).

Phases, each printing what it saw:

  flood     170 connections from each of two /24s (127.10.0.0/24 and 127.20.0.0/24) send wrong
            OPDS Basic passwords, half of them for "victim", half for names no account has, for
            SECONDS; meanwhile "victim" signs in with its right password from 127.30.0.1 (the
            sign-in route, OPDS Basic and its KOReader key in turn), each timed alone first.
            Targets: every right sign-in answered 200 within 3 s (a turn of the checks the
            guessers hold, then its own bcrypt, on two busy processors), and no line of the log
            names the third address with reason=locked
  group     10 wrong passwords for "acct1" from each /64 of 2001:db8:77::/48 in turn, through
            the trusted proxy. Target: refused 429 once the group's 20 failures on one account
            are reached, and the right password of "acct1" from 127.40.0.1 still 200
  heavy     N accounts (1, 2, 4, 8) each keep 17 heavy lists in flight (GET /api/v1/books/page
            sorted by title, 50 a page, on keep-alive connections); the newcomer's own heavy list
            is timed. Target: 200 in each round (served in its turn, never 503 at once)
  outward   8 accounts keep cover searches in flight against a provider that answers after 3 s;
            the newcomer's search is timed. Target: 200, within twice its time alone (each of its
            calls out waits at most one turn)
"""

import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "shelfcost"))
from wrk_bench import listening_port, post_json, stop, wait_for  # noqa: E402
import shelf_attack_bench as shelf  # noqa: E402

ACCOUNTS = [f"acct{i}" for i in range(1, 9)] + ["newcomer", "victim"]
OPDS_PASS = "opds-pass-1"


class Conn:
    """One keep-alive connection from a source address of its own, reopened when dropped."""

    def __init__(self, port, source="127.0.0.1", headers=None, timeout=60):
        self.port, self.source, self.headers, self.timeout, self.c = port, source, headers or {}, timeout, None

    def request(self, method, path, body=None, headers=None):
        for attempt in (0, 1):
            try:
                if self.c is None:
                    self.c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout,
                                                        source_address=(self.source, 0))
                h = dict(self.headers, **(headers or {}))
                if body is not None:
                    h["Content-Type"] = "application/json"
                started = time.perf_counter()
                self.c.request(method, path, body=None if body is None else json.dumps(body), headers=h)
                r = self.c.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.c.close()
                    self.c = None
                return r.status, time.perf_counter() - started, data, r.getheader("Retry-After")
            except (OSError, http.client.HTTPException):
                if self.c:
                    self.c.close()
                self.c = None
                if attempt:
                    return 0, 0.0, b"", None


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def add_accounts(exe, data, env, ids):
    for name in ACCOUNTS:
        subprocess.run([exe, "user", "add", name, "--password", shelf.PASSWORD, "--data-dir", data], env=env,
                       check=True, capture_output=True)
    import sqlite3
    db = sqlite3.connect(os.path.join(data, "folioark.db"))
    with db:
        for (uid,) in db.execute("SELECT id FROM users WHERE username IN (%s)" % ",".join("?" * len(ACCOUNTS)),
                                 ACCOUNTS).fetchall():
            db.execute("INSERT OR IGNORE INTO user_library_mapping (user_id, library_id) VALUES (?, 1)", (uid,))
        db.execute("UPDATE user_permissions SET permission_access_opds = 1, permission_sync_koreader = 1")
    db.close()


def tally(statuses):
    return " ".join(f"{s}x{n}" for s, n in sorted(statuses.items()))


def guess_from(port, net, seconds):
    """One /24's guessers (run in a process of their own, so the right sign-ins are timed apart
    from them): 170 connections, half naming "victim", half names no account has."""
    stop_flag, lock, flood = threading.Event(), threading.Lock(), {}

    def guesser(i):
        source = f"127.{net}.0.{1 + i % 250}"
        name = "victim" if i % 2 == 0 else f"nobody-{net}-{i}"
        c = Conn(port, source, basic(name, f"wrong-{i}"), timeout=30)
        while not stop_flag.is_set():
            status = c.request("GET", "/api/v1/opds/")[0]
            with lock:
                flood[status] = flood.get(status, 0) + 1

    threads = [threading.Thread(target=guesser, args=(i,), daemon=True) for i in range(170)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop_flag.set()
    for t in threads:
        t.join(timeout=60)
    print(json.dumps(flood), flush=True)


def right_sign_ins(port, seconds):
    right, worst = {}, {}
    key = hashlib.md5(shelf.PASSWORD.encode()).hexdigest()
    roads = [("sign-in", lambda c: c.request("POST", "/api/v1/auth/login",
                                             {"username": "victim", "password": shelf.PASSWORD})),
             ("opds", lambda c: c.request("GET", "/api/v1/opds/", headers=basic("victim-opds", OPDS_PASS))),
             ("koreader", lambda c: c.request("GET", "/api/koreader/users/auth",
                                              headers={"x-auth-user": "victim-ko", "x-auth-key": key}))]
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        name, send = roads[n % len(roads)]
        status, took, _, _ = send(Conn(port, "127.30.0.1", timeout=30))
        right.setdefault(name, {}).setdefault(status, 0)
        right[name][status] += 1
        worst[name] = max(worst.get(name, 0), took)
        n += 1
    return right, worst


def flood_phase(port, seconds, log_path):
    right, worst = right_sign_ins(port, 3)
    for name in right:
        print(f"flood: right {name:<8} alone: {tally(right[name])}, slowest {worst[name]:.2f} s", flush=True)
    guessers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--guess", str(port), str(net),
                                  str(seconds + 4)], stdout=subprocess.PIPE, text=True) for net in (10, 20)]
    time.sleep(2)  # the flood at full strength first
    right, worst = right_sign_ins(port, seconds)
    flood = {}
    for g in guessers:
        for status, n in json.loads(g.communicate(timeout=120)[0].strip().splitlines()[-1]).items():
            flood[int(status)] = flood.get(int(status), 0) + n
    with open(log_path, errors="replace") as f:
        log = f.read()
    locked = len(re.findall(r"Login failed client=127\.30\.0\.1 \S+ \S+ reason=locked", log))
    ok = all(set(s) == {200} for s in right.values()) and all(w < 3 for w in worst.values()) and locked == 0
    failed_lines = log.count("Login failed client=")
    busy_lines = len(re.findall(r"^.*busy.*$", log, re.M))
    print(f"flood: guessers answered {tally(flood)}; the log has {failed_lines} failed-login lines and {busy_lines}"
          " lines telling of a busy server", flush=True)
    for name in right:
        print(f"flood: right {name:<8} from a third /24: {tally(right[name])}, slowest {worst[name]:.2f} s", flush=True)
    print(f"flood: lines logging the third address locked: {locked} (target all 200 within 3 s, none locked: "
          f"{'met' if ok else 'NOT met'})", flush=True)
    return ok


def group_phase(port):
    answers, first_429 = [], None
    c = Conn(port, "127.0.0.1", timeout=30)
    for net in range(1, 13):
        for k in range(10):
            status = c.request("POST", "/api/v1/auth/login", {"username": "acct1", "password": f"wrong-{net}-{k}"},
                               headers={"X-Forwarded-For": f"2001:db8:77:{net:x}::{k + 1}"})[0]
            answers.append(status)
            if status == 429 and first_429 is None:
                first_429 = len(answers)
    other = Conn(port, "127.40.0.1").request("POST", "/api/v1/auth/login",
                                             {"username": "acct1", "password": shelf.PASSWORD})[0]
    same = c.request("POST", "/api/v1/auth/login", {"username": "acct1", "password": shelf.PASSWORD},
                     headers={"X-Forwarded-For": "2001:db8:77:99::1"})[0]
    ok = first_429 is not None and first_429 <= 21 and other == 200
    print(f"group: 10 wrong passwords from each of 12 /64s of one /48: {tally({s: answers.count(s) for s in answers})},"
          f" first 429 at attempt {first_429}; the right password from the /48 then {same}, from another network"
          f" {other} (target locked by the 21st, the other network 200: {'met' if ok else 'NOT met'})", flush=True)
    return ok


def keep_in_flight(port, tokens, per_account, method, path, body, stop_flag, seen, lock):
    def run(token):
        c = Conn(port, "127.0.0.1", {"Authorization": f"Bearer {token}"}, timeout=120)
        while not stop_flag.is_set():
            status = c.request(method, path, body)[0]
            with lock:
                seen[status] = seen.get(status, 0) + 1
    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in tokens for _ in range(per_account)]
    for t in threads:
        t.start()
    return threads


def newcomer_rounds(port, token, method, path, body, rounds):
    c = Conn(port, "127.0.0.1", {"Authorization": f"Bearer {token}"}, timeout=120)
    return [c.request(method, path, body)[:2] for _ in range(rounds)]


def heavy_phase(port, token):
    path = "/api/v1/books/page?size=50&sort=title"
    alone = newcomer_rounds(port, token["newcomer"], "GET", path, None, 3)
    print(f"heavy: the newcomer's list alone {[f'{s} {t:.2f}s' for s, t in alone]}", flush=True)
    ok = True
    for n in (1, 2, 4, 8):
        stop_flag, lock, seen = threading.Event(), threading.Lock(), {}
        threads = keep_in_flight(port, [token[f"acct{i}"] for i in range(1, n + 1)], 17, "GET", path, None,
                                 stop_flag, seen, lock)
        time.sleep(3)
        got = newcomer_rounds(port, token["newcomer"], "GET", path, None, 5)
        stop_flag.set()
        for t in threads:
            t.join(timeout=120)
        round_ok = all(s == 200 for s, _ in got)
        ok = ok and round_ok
        print(f"heavy: {n} account(s) x 17 in flight ({tally(seen)}); the newcomer's list "
              f"{[f'{s} {t:.2f}s' for s, t in got]} (target 200 in its turn: {'met' if round_ok else 'NOT met'})",
              flush=True)
    return ok


class SlowProvider(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class SlowHandler(http.server.BaseHTTPRequestHandler):
    delay = 3.0

    def do_GET(self):  # noqa: N802
        time.sleep(self.delay)
        body = b'{"results": []}' if "/i.js" in self.path else b'<html>vqd="1-2345"</html>'
        self.send_response(200)
        self.send_header("Content-Type", "application/json" if "/i.js" in self.path else "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def outward_phase(port, token):
    path, body = "/api/v1/books/1/metadata/covers", {"title": "Book 1 of the river"}
    alone = newcomer_rounds(port, token["newcomer"], "POST", path, body, 1)
    print(f"outward: the newcomer's cover search alone {[f'{s} {t:.2f}s' for s, t in alone]}", flush=True)
    stop_flag, lock, seen = threading.Event(), threading.Lock(), {}
    threads = keep_in_flight(port, [token[f"acct{i}"] for i in range(1, 9)], 12, "POST", path, body, stop_flag,
                             seen, lock)
    time.sleep(4)
    got = newcomer_rounds(port, token["newcomer"], "POST", path, body, 3)
    stop_flag.set()
    for t in threads:
        t.join(timeout=120)
    ok = all(s == 200 for s, _ in got) and all(t < 2 * alone[0][1] for _, t in got)
    print(f"outward: 8 accounts x 12 in flight ({tally(seen)}); the newcomer's search "
          f"{[f'{s} {t:.2f}s' for s, t in got]} (target 200 in its turn: {'met' if ok else 'NOT met'})", flush=True)
    return ok


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--guess":
        return guess_from(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    books = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    work = tempfile.mkdtemp(prefix="folioark-places-attack-bench-")
    data = os.path.join(work, "data")
    provider = SlowProvider(("127.0.0.1", 0), SlowHandler)
    threading.Thread(target=provider.serve_forever, daemon=True).start()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work,
           "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "NO_COLOR": "1", "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
           "CACHE_DIR": os.path.join(work, "cache"), "TRUSTED_PROXIES": "127.0.0.1",
           "FOLIOARK__METADATA__ENDPOINTS__DUCKDUCKGO": f"http://127.0.0.1:{provider.server_address[1]}",
           "JWT_SECRET": "places-attack-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"}
    server = None
    log_path = os.path.join(work, "server.log")
    try:
        started = time.monotonic()
        ids = shelf.make_catalogue(exe, data, books, env)
        add_accounts(exe, data, env, ids)
        print(f"catalogue: {books} books (written in {time.monotonic() - started:.0f} s)", flush=True)
        with open(log_path, "w") as log:
            server = subprocess.Popen(["taskset", "-c", "0,1", exe, "serve", "--port", "0", "--data-dir", data],
                                      env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT)
            port = listening_port(server, 600)
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/api/v1/health/live", timeout=600)
        token = {n: post_json(f"{base}/api/v1/auth/login", {"username": n, "password": shelf.PASSWORD})["accessToken"]
                 for n in ACCOUNTS}
        victim = Conn(port, headers={"Authorization": f"Bearer {token['victim']}"})
        print("accounts:", victim.request("POST", "/api/v2/opds-users", {"username": "victim-opds", "password": OPDS_PASS})[0],
              victim.request("PUT", "/api/v1/koreader-users/me", {"username": "victim-ko", "password": shelf.PASSWORD})[0],
              flush=True)
        results = [flood_phase(port, seconds, log_path), group_phase(port), heavy_phase(port, token),
                   outward_phase(port, token)]
        print("places attack: " + ("within targets" if all(results) else "OVER TARGET"), flush=True)
        return 0 if all(results) else 1
    finally:
        if server:
            stop(server)
        provider.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
