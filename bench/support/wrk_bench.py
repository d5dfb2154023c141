"""What the HTTP benchmarks share: the port a server they start with `--port 0` chose (the
tests' own road, tests/e2e/support/listening.py), a loopback port for a peer that must be given
one, the environment of a server they start, waiting for it, a JSON POST, the bench library,
the peak resident size and the CPU time of a process, a percentile, and one wrk run read as
requests/s, p50 and p99."""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "support"))
from listening import listening_port  # noqa: E402,F401


def free_port():
    """A port for a peer that cannot choose its own (ours is started with `--port 0`)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def server_env(work, name, log_level="error"):
    """The environment of a server a benchmark starts in its own work folder, on loopback."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work,
            "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "NO_COLOR": "1", "LOG_LEVEL": log_level,
            "ROOT_LOG_LEVEL": log_level, "CACHE_DIR": os.path.join(work, "cache"),
            "JWT_SECRET": f"{name}-bench-secret-0123456789abcdefghijklmnopqrstuvwxyz"}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def rss_kib(pid):
    """The resident set of process `pid` in KiB, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system CPU time process `pid` has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(url, headers=None, timeout=120):
    """The body of the first 200 answer of `url`; ends the run when none comes in `timeout` s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=120) as r:
                if r.status == 200:
                    return r.read()
        except (OSError, urllib.error.URLError):
            pass
        time.sleep(0.3)
    sys.exit(f"{url} never answered")


def post_json(url, body, headers=None):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"{}")


class RssSampler(threading.Thread):
    """Samples a process's resident size every 100 ms; `peak` is in KiB."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.peak = max(self.peak, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.1)


def to_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk_figures(out):
    """(requests/s, p50 ms, p99 ms) from wrk's --latency report; a report without them ends the run."""
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p50 = re.search(r"(?m)^\s*50%\s+([\d.]+(?:us|ms|s|m))\b", out)
    p99 = re.search(r"(?m)^\s*99%\s+([\d.]+(?:us|ms|s|m))\b", out)
    if not (rate and p50 and p99):
        sys.exit(f"wrk gave no figures:\n{out}")
    return float(rate.group(1)), to_ms(p50.group(1)), to_ms(p99.group(1))


def wrk(url, seconds, headers=(), cpus="2,3", connections=16):
    """(requests/s, p50 ms, p99 ms) of wrk on `cpus`; any failed response ends the run."""
    argv = ["taskset", "-c", cpus, "wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency"]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [url], capture_output=True, text=True, check=True).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit(f"{url}: {errors.group(1)} failed responses\n{out}")
    return wrk_figures(out)


def add_bench_library(db_path, opds=False):
    """Library 1 ("Bench", at /bench) in a migrated catalogue, with the OPDS server switched on if asked."""
    sql = ("INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book');"
           "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench');")
    if opds:
        sql += "INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true');"
    subprocess.run(["sqlite3", db_path, sql], check=True)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
