#!/usr/bin/env python3
"""A browsing user's mix of authenticated reads over many keep-alive connections.

usage: mix_bench.py /path/to/folioark [N] [SECONDS] [CONNECTIONS]   (defaults: 10000 books, 30 s, 500)
       MIX_BENCH_WORK=DIR keeps the generated books and the catalogue in DIR for the next run.
       MIX_SERVER_CPUS, MIX_WRK_CPUS: the CPU sets of the server and of wrk (default 4-7 and 2-3;
       "0-7" and "" give the server all eight and leave wrk unpinned).

Generates N small distinct EPUBs with JPEG covers (bench/ingest/make_epubs.py), imports them with
`folioark import`, and makes two accounts: an administrator and a reader whose content
restriction hides one subject in thirteen; the reader also has OPDS credentials. wrk then runs
a Lua script (mix.lua beside this file) over CONNECTIONS keep-alive connections; each request
picks one kind by weight and a signed-in account:

  thumbnail 40   GET /api/v1/media/book/{id}/thumbnail       a grid of cards shows many covers
  page      18   GET /api/v1/books/page?page=P&size=50       browsing, one of four sorts
  details   18   GET /api/v1/books/{id}
  search     8   GET /api/v1/search?q=...                    an author or a title word
  facets     6   GET /api/v1/books/facets[?facet=...]        the filter panel, warm and cold
  cover      4   GET /api/v1/media/book/{id}/cover
  opds       6   GET /api/v1/opds/recent|catalog?page=P&size=50   (Basic credentials)

Books asked for by the reader are drawn from the ones it may see (its own /books/ids), so every
answer is a 200; any other status ends the run. The server's RSS is printed after start, after a
warm-up, and at the end of the measured run, with its peak during the run.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_EPUBS = os.path.join(HERE, "..", "ingest", "make_epubs.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import RssSampler, add_bench_library, cpu_seconds, listening_port, post_json, stop, to_ms, wait_for  # noqa: E402

SERVER_CPUS = os.environ.get("MIX_SERVER_CPUS", "4-7")
WRK_CPUS = os.environ.get("MIX_WRK_CPUS", "2,3")
ADMIN = ("bench", "bench-pass-1")
READER = ("reader", "reader-pass-1")
OPDS = ("opds-reader", "opds-pass-1")
HIDDEN_SUBJECT = "Subject 3"


def cpus_in(spec):
    count = 0
    for part in spec.split(","):
        if "-" in part:
            a, b = part.split("-")
            count += int(b) - int(a) + 1
        elif part:
            count += 1
    return count


def make_covers(work):
    covers = []
    for i, (top, bottom) in enumerate([("navy", "gold"), ("darkred", "wheat"), ("darkgreen", "khaki"), ("purple", "pink")]):
        path = os.path.join(work, f"cover{i}.jpg")
        subprocess.run(["convert", "-size", "600x900", f"gradient:{top}-{bottom}", "-quality", "85", path], check=True)
        covers.append(path)
    return covers


def prepare(exe, n, work, data, env):
    books = os.path.join(work, "books")
    shutil.rmtree(data, True)
    if not os.path.isdir(books) or len(os.listdir(books)) != n:
        shutil.rmtree(books, True)
        argv = [sys.executable, MAKE_EPUBS, books, str(n)]
        for cover in make_covers(work):
            argv += ["--cover", cover]
        subprocess.run(argv, check=True)
    cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], check=True, env=env, cwd=work,
                                       stdout=subprocess.DEVNULL)
    cli("db", "migrate")
    add_bench_library(os.path.join(data, "folioark.db"), opds=True)
    started = time.monotonic()
    cli("import", books, "--library", "1")
    print(f"folioark import of {n} books with covers: {time.monotonic() - started:.0f} s", flush=True)
    cli("user", "add", ADMIN[0], "--password", ADMIN[1], "--admin")
    shutil.rmtree(books, True)
    open(os.path.join(work, "prepared"), "w").close()


def get_json(url, headers):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=120) as r:
        return json.loads(r.read())


def make_accounts(base):
    """Bearer tokens of the administrator and the restricted reader, and the reader's visible ids."""
    admin = post_json(f"{base}/api/v1/auth/login", {"username": ADMIN[0], "password": ADMIN[1]})["accessToken"]
    as_admin = {"Authorization": f"Bearer {admin}"}
    users = get_json(f"{base}/api/v1/users", as_admin)
    reader = next((u for u in users if u["username"] == READER[0]), None)
    if reader is None:
        post_json(f"{base}/api/v1/auth/register",
                  {"username": READER[0], "password": READER[1], "name": "Reader", "email": "reader@example.org",
                   "permissionDownload": True, "permissionAccessOpds": True, "selectedLibraries": [1]}, as_admin)
        reader = next(u for u in get_json(f"{base}/api/v1/users", as_admin) if u["username"] == READER[0])
        post_json(f"{base}/api/v1/users/{reader['id']}/content-restrictions",
                  {"restrictionType": "CATEGORY", "mode": "EXCLUDE", "value": HIDDEN_SUBJECT}, as_admin)
        post_json(f"{base}/api/v2/opds-users", {"username": OPDS[0], "password": OPDS[1]}, as_admin)
    token = post_json(f"{base}/api/v1/auth/login", {"username": READER[0], "password": READER[1]})["accessToken"]
    return admin, token


def visible_ids(base, token):
    body = get_json(f"{base}/api/v1/books/ids", {"Authorization": f"Bearer {token}"})
    ids = body if isinstance(body, list) else body.get("ids", body.get("content", []))
    return [int(i) for i in ids]


def lua_list(values):
    return "{" + ",".join(str(v) for v in values) + "}"


def write_script(path, admin, reader, admin_ids, reader_ids, pages):
    template = open(os.path.join(HERE, "mix.lua")).read()
    opds = base64.b64encode(f"{OPDS[0]}:{OPDS[1]}".encode()).decode()
    head = (f'ADMIN_TOKEN = "{admin}"\nREADER_TOKEN = "{reader}"\nOPDS_BASIC = "{opds}"\n'
            f"ADMIN_IDS = {lua_list(admin_ids)}\nREADER_IDS = {lua_list(reader_ids)}\nPAGES = {pages}\n")
    with open(path, "w") as f:
        f.write(head + template)


def wrk_mix(url, script, seconds, connections, threads):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s", "--latency", "-s", script, url]
    if WRK_CPUS:
        argv = ["taskset", "-c", WRK_CPUS] + argv
    run = subprocess.run(argv, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"wrk failed:\n{run.stdout}{run.stderr}")
    out = run.stdout
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    latency = lambda q: re.search(rf"{q}%\s+([\d.]+(?:us|ms|s|m))\b", out)
    if not latency(50) or not latency(99):
        sys.exit(f"wrk gave no latency distribution:\n{out}")
    p50, p99 = to_ms(latency(50).group(1)), to_ms(latency(99).group(1))
    kinds = re.search(r"kinds: (.*)", out)
    return rate, p50, p99, (failed.group(1) if failed else "0"), (errors.group(1) if errors else "none"), \
        (kinds.group(1) if kinds else "")


def rss_mib(pid, key="VmRSS:"):
    """The resident size in MiB; key "RssAnon:" gives the anonymous part (heap and stacks)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024
    return 0.0


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
    return total


def measure(exe, seconds, connections, work, data, env):
    argv = [exe, "serve", "--port", "0", "--data-dir", data]
    if SERVER_CPUS:
        argv = ["taskset", "-c", SERVER_CPUS] + argv
    server = subprocess.Popen(argv, env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = listening_port(server, 600)
    try:
        base = f"http://127.0.0.1:{port}"
        wait_for(f"{base}/api/v1/health/live", timeout=600)
        rss_start = rss_mib(server.pid)
        admin, reader = make_accounts(base)
        admin_ids = visible_ids(base, admin)
        reader_ids = visible_ids(base, reader)
        if not reader_ids or len(reader_ids) >= len(admin_ids):
            sys.exit(f"the reader's restriction hides nothing ({len(reader_ids)} of {len(admin_ids)} books)")
        script = os.path.join(work, "mix-run.lua")
        write_script(script, admin, reader, admin_ids, reader_ids, max(1, len(reader_ids) // 50))
        threads = max(1, cpus_in(WRK_CPUS) if WRK_CPUS else 2)
        warm = wrk_mix(base, script, 5, connections, threads)
        if warm[3] != "0":
            sys.exit(f"warm-up: {warm[3]} failed responses")
        rss_warm = rss_mib(server.pid)
        anon_warm = rss_mib(server.pid, "RssAnon:")
        switches = context_switches(server.pid)
        cpu = cpu_seconds(server.pid)
        sampler = RssSampler(server.pid)
        sampler.start()
        ours = wrk_mix(base, script, seconds, connections, threads)
        sampler.running = False
        sampler.join()
        switches = context_switches(server.pid) - switches
        cpu = cpu_seconds(server.pid) - cpu
        rss_end = rss_mib(server.pid)
        anon_end = rss_mib(server.pid, "RssAnon:")
        threads_now = len(os.listdir(f"/proc/{server.pid}/task"))
    finally:
        stop(server)
    if ours[3] != "0":
        sys.exit(f"{ours[3]} failed responses")
    print(f"N={len(admin_ids)} books ({len(reader_ids)} visible to the restricted reader), "
          f"wrk -t{threads} -c{connections} -d{seconds}s, server on cpus {SERVER_CPUS or 'all'}, "
          f"wrk on cpus {WRK_CPUS or 'all'}, load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"mix: {ours[0]:9.1f} requests/s  p50 {ours[1]:8.2f} ms  p99 {ours[2]:8.2f} ms  socket errors: {ours[4]}")
    print(f"requests by kind: {ours[5]}")
    # On a shared machine the server gets only part of its CPUs; the CPU time per answer does
    # not depend on that, and bounds what the given cores can serve when they are its own.
    per_request_ms = cpu * 1000 / max(ours[0] * seconds, 1)
    print(f"server CPU: {per_request_ms:.3f} ms per request ({cpu / seconds:.2f} CPUs busy of "
          f"{cpus_in(SERVER_CPUS) if SERVER_CPUS else os.cpu_count()}); CPU-bound ceiling on 8 cores of its own: "
          f"{8000 / per_request_ms:,.0f} requests/s")
    print(f"RSS: {rss_start:.1f} MiB after start, {rss_warm:.1f} MiB after warm-up, {rss_end:.1f} MiB at the end "
          f"(peak {sampler.peak / 1024:.1f} MiB); {threads_now} threads; "
          f"{switches / max(ours[0] * seconds, 1):.2f} context switches per request")
    # The rest of the resident size is the mapped database and executable, pages the kernel
    # shares with its file cache and can drop.
    print(f"RSS, anonymous: {anon_warm:.1f} MiB after warm-up, {anon_end:.1f} MiB at the end; file-backed: "
          f"{rss_warm - anon_warm:.1f} MiB, {rss_end - anon_end:.1f} MiB")
    print(f"target: >= 6,000 requests/s, p99 <= 150 ms, RSS flat: "
          f"{'met' if ours[0] >= 6000 and ours[2] <= 150 else 'not met'} "
          f"(RSS end - warm-up {rss_end - rss_warm:+.1f} MiB)")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    connections = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    keep = os.environ.get("MIX_BENCH_WORK")
    work = keep or tempfile.mkdtemp(prefix="folioark-mix-bench-")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "data")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work,
           # Every wrk connection comes from 127.0.0.1: lift the per-address share.
           "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "FOLIOARK_MAX_CONNECTIONS_PER_ADDRESS": "0", "NO_COLOR": "1",
           "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
           "CACHE_DIR": os.path.join(work, "cache"), "JWT_SECRET": "mix-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"}
    try:
        if not os.path.exists(os.path.join(work, "prepared")):
            prepare(exe, n, work, data, env)
        measure(exe, seconds, connections, work, data, env)
    finally:
        if not keep:
            shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
