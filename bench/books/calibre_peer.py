#!/usr/bin/env python3
"""calibre's content server over a library of N generated books, as the peer of the books benchmark.

usage: calibre_peer.py WORK N CPUS

Makes N small distinct EPUBs (bench/ingest/make_epubs.py) and adds them to a calibre library in
WORK through calibre's own library interface (bench/opds/calibre_load.py), unless WORK already
holds that library. Then starts calibre-server on it, pinned to CPUS with taskset, and prints one
line, "PORT PATH": the path is the server's JSON book list of 50 (the first page its web client
loads: the ids of the newest 50 books, the total and each book's metadata). It stops the server
when its standard input closes.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from wrk_bench import free_port, stop, wait_for  # noqa: E402

PAGE = 50


def as_peer_user(argv, work):
    """argv run as the unprivileged user nobody when we are root. calibre refuses to start while
    another calibre program of the same user runs on the machine (another benchmark's calibredb,
    say); as its own user the peer starts whatever else runs, and writes only to its work
    directory."""
    if os.geteuid() != 0:
        return argv
    subprocess.run(["chown", "-R", "nobody:nogroup", work], check=True)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]


def prepare(work, n, env):
    library = os.path.join(work, "calibre")
    done = os.path.join(work, f"prepared-{n}")
    if os.path.exists(done):
        return library
    books = os.path.join(work, "books")
    subprocess.run([sys.executable, os.path.join(HERE, "..", "ingest", "make_epubs.py"), books, str(n)], check=True,
                   stdout=subprocess.DEVNULL)
    os.makedirs(library, exist_ok=True)
    loader = ["calibre-debug", "-e", os.path.join(HERE, "..", "opds", "calibre_load.py"), "--", library, books]
    subprocess.run(as_peer_user(loader, work), env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    open(done, "w").close()
    return library


def main(work, n, cpus):
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, HOME=work, CALIBRE_CONFIG_DIRECTORY=os.path.join(work, "calibre-config"))
    library = prepare(work, n, env)
    port = free_port()
    server = subprocess.Popen(as_peer_user(["taskset", "-c", cpus, "calibre-server", "--listen-on", "127.0.0.1", "--port",
                                            str(port), library], work),
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        path = f"/interface-data/books-init?library_id=calibre&num={PAGE}"
        wait_for(f"http://127.0.0.1:{port}{path}")
        print(port, path, flush=True)
        sys.stdin.read()
    finally:
        stop(server)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
