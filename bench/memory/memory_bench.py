#!/usr/bin/env python3
"""Resident memory of `folioark serve` under rounds of concurrent reads of large EPUB chapters.

usage: memory_bench.py FOLIOARK_BIN [rounds=50] [concurrency=60]

One generated EPUB (Python's zipfile) holds three chapters that each inflate to tens of
megabytes from a few hundred kilobytes: "long" (12 MiB of text, under the 50 MiB whole-entry
cap, read to its end), "over" (60 MiB, past the cap) and "liar" (60 MiB that declares 1000
bytes). It is imported with `folioark import`; then each round sends CONCURRENCY requests at
once for the reader's resource route (GET /api/v1/epub/1/file/OEBPS/NAME.xhtml), a third for
each chapter, each read to its end. After the first round and after the last one, with two
seconds of rest, the resident set (VmRSS) is read from /proc; the peak is the highest VmRSS
sampled every 50 ms during the run. The targets: RSS after the last round within 64 MiB of
RSS after the first, and the peak under 512 MiB.
"""

import http.client
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wrk_bench import listening_port, rss_kib  # noqa: E402

CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')
OPF = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
       '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">memory-bench</dc:identifier>'
       '<dc:title>Memory Bench</dc:title><dc:creator>Bench Author</dc:creator><dc:language>en</dc:language></metadata>'
       '<manifest>{items}</manifest><spine>{refs}</spine></package>')
CHAPTERS = {"long": 12 << 20, "over": 60 << 20, "liar": 60 << 20}


def make_epub(path):
    names = list(CHAPTERS)
    items = "".join(f'<item id="{n}" href="{n}.xhtml" media-type="application/xhtml+xml"/>' for n in names)
    refs = "".join(f'<itemref idref="{n}"/>' for n in names)
    line = b"<p>The lighthouse keeper counted the ships that passed in the night.</p>\n"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", CONTAINER)
        z.writestr("OEBPS/content.opf", OPF.format(items=items, refs=refs))
        for name, size in CHAPTERS.items():
            z.writestr(f"OEBPS/{name}.xhtml", (line * (size // len(line) + 1))[:size])
    # The liar declares 1000 bytes in its local and central headers.
    data = bytearray(open(path, "rb").read())
    target = b"OEBPS/liar.xhtml"
    for signature, size_at, name_at in ((b"PK\x03\x04", 22, 30), (b"PK\x01\x02", 24, 46)):
        at = data.find(signature)
        while at >= 0:
            if data[at + name_at:at + name_at + len(target)] == target:
                struct.pack_into("<I", data, at + size_at, 1000)
            at = data.find(signature, at + 4)
    open(path, "wb").write(bytes(data))


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(0.05)


def request(port, method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        n = 0
        while True:
            piece = r.read(1 << 20)
            if not piece:
                break
            n += len(piece)
        return r.status, n
    except (http.client.HTTPException, OSError):
        return 0, 0  # an answer cut short (the liar's stream ends at the cap)
    finally:
        c.close()


def wait_for(port):
    for _ in range(300):
        try:
            if request(port, "GET", "/api/v1/health/live")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("the server did not answer")


def main():
    exe = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    concurrency = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    work = tempfile.mkdtemp(prefix="folioark-memory-bench-")
    server = None
    try:
        books, data = os.path.join(work, "books"), os.path.join(work, "data")
        os.makedirs(books)
        make_epub(os.path.join(books, "memory.epub"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "NO_COLOR": "1",
               "FOLIOARK_LISTEN_ADDRESS": "127.0.0.1", "LOG_LEVEL": "error", "ROOT_LOG_LEVEL": "error",
               "CACHE_DIR": os.path.join(work, "cache"), "JWT_SECRET": "memory-bench-secret-0123456789abcdefghijklmnop"}
        cli = lambda *args: subprocess.run([exe, *args, "--data-dir", data], check=True, env=env, cwd=work,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cli("db", "migrate")
        subprocess.run(["sqlite3", os.path.join(data, "folioark.db"),
                        "INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book');"
                        "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench');"], check=True)
        cli("import", books, "--library", "1")
        cli("user", "add", "bench", "--password", "bench-pass-1", "--admin")

        server = subprocess.Popen([exe, "serve", "--port", "0", "--data-dir", data], env=env, cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port = listening_port(server, 600)
        wait_for(port)
        status, _ = request(port, "GET", "/api/v1/health/live")
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "bench", "password": "bench-pass-1"}),
                  headers={"Content-Type": "application/json"})
        token = json.loads(c.getresponse().read())["accessToken"]
        c.close()
        auth = {"Authorization": f"Bearer {token}"}
        names = list(CHAPTERS)
        start_rss = rss_kib(server.pid)
        sampler = Sampler(server.pid)
        sampler.start()
        after_first = None
        outcomes = {}
        started = time.monotonic()
        for r in range(rounds):
            results = [None] * concurrency

            def one(i):
                name = names[i % len(names)]
                results[i] = (name,) + request(port, "GET", f"/api/v1/epub/1/file/OEBPS/{name}.xhtml", headers=auth)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(concurrency)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for name, status, size in results:
                key = (name, status, size)
                outcomes[key] = outcomes.get(key, 0) + 1
            if r == 0:
                time.sleep(2)
                after_first = rss_kib(server.pid)
            print(f"round {r + 1}: rss_mib={rss_kib(server.pid) / 1024:.0f} peak_mib={sampler.peak / 1024:.0f} "
                  f"elapsed={time.monotonic() - started:.0f}s", flush=True)
        elapsed = time.monotonic() - started
        time.sleep(2)
        after_last = rss_kib(server.pid)
        sampler.running = False
        sampler.join()
        mib = lambda kib: kib / 1024
        print(f"rounds={rounds} concurrency={concurrency} elapsed={elapsed:.1f}s")
        for (name, status, size), count in sorted(outcomes.items()):
            print(f"  {name}: status {status}, {size} bytes read, {count} times")
        print(f"rss_start_mib={mib(start_rss):.0f} rss_after_first_mib={mib(after_first):.0f} "
              f"rss_after_last_mib={mib(after_last):.0f} peak_mib={mib(sampler.peak):.0f}")
        growth = mib(after_last - after_first)
        ok = growth <= 64 and mib(sampler.peak) < 512
        print(f"growth_mib={growth:.0f} (target <= 64) peak under 512 MiB: {mib(sampler.peak) < 512}")
        print("memory: " + ("within targets" if ok else "OVER TARGET"))
        return 0 if ok else 1
    finally:
        if server:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    sys.exit(main())
