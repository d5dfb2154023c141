#!/usr/bin/env python3
"""Import rate of `folioark import` next to calibre's `calibredb add`, in the same run.

usage: import_bench.py /path/to/folioark [N ...] [options]     (default N: 2000 10000)

For each N it generates N small distinct EPUBs (make_epubs.py) with 600x900 JPEG covers,
imports them into an empty catalogue on the local store, then adds the same files to an empty
calibre library, both pinned to the same CPUs, and prints files per second for both, the
ratio, the import's peak RSS, the CPU set and the load average.

The import writes each cover's JPEG cover and thumbnail and leaves their lossless WebP
companions to the server's start-up pass: the figure is the time until the command exits.

Covers: "painted" (the default) are 16 different pictures of smooth colour fields with a title
and an author line, about 40 KB as JPEG, like the illustrated covers of real books; "noise" is
one fractal-noise picture of about 230 KB, the worst case for the lossless WebP encoder and
far from a real cover (report it as the worst case, not as the typical rate).

options:
  --covers painted|noise   the cover pictures (default painted)
  --books DIR              use (or, when missing, generate and keep) the books in DIR
  --peer-timeout SECONDS   stop calibredb after this long; its rate is then the books its
                           library holds at that moment over the time taken
  --only ours|peer         run one side only (e.g. the long peer run in the background,
                           ours on the same files later)
  --cpus LIST              the CPUs both sides run on (taskset -c; default 0-3)
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv, timeout=None, cpus=None, **kwargs):
    """Wall time, peak RSS (KiB) and whether it finished, of one child process."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if "cwd" in kwargs:
            os.chdir(kwargs["cwd"])
        env = kwargs.get("env", os.environ)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        if kwargs.get("quiet_stderr"):
            os.dup2(devnull, 2)
        if cpus:
            os.sched_setaffinity(0, cpus)
        os.execvpe(argv[0], argv, env)
    finished = True
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        if timeout is not None and time.monotonic() - start > timeout:
            os.killpg(pid, signal.SIGTERM)
            _, status, usage = os.wait4(pid, 0)
            finished = False
            break
        time.sleep(0.2)
    elapsed = time.monotonic() - start
    if finished and os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_maxrss, finished


def parse_cpus(text):
    """The CPU numbers of a taskset-style list such as "0-3" or "0,2,4-5"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def make_covers(kind, work):
    covers = []
    if kind == "noise":
        path = os.path.join(work, "cover.jpg")
        subprocess.run(["convert", "-size", "600x900", "plasma:fractal", "-seed", "7", path], check=True)
        return [path]
    tops = ["#1e3c5a", "#502020", "#1e4632", "#32204a", "#46321a", "#14283c", "#3c1a32", "#233723"]
    bottoms = ["#c8783c", "#e6c896", "#78b48c", "#b48cdc", "#dca05a", "#8cb4dc", "#dc8cb4", "#c8dca0"]
    for i in range(16):
        path = os.path.join(work, f"cover{i:02d}.jpg")
        subprocess.run(["convert", "-size", "600x900", f"gradient:{tops[i % 8]}-{bottoms[(i * 3) % 8]}",
                        "(", "-size", "600x900", "-seed", str(i + 1), "plasma:fractal", "-blur", "0x2", ")",
                        "-compose", "overlay", "-composite", "-compose", "over", "-fill", "#f0f0e6",
                        "-gravity", "north", "-pointsize", "52", "-annotate", "+0+90", f"The Book of {i + 1}",
                        "-gravity", "south", "-pointsize", "30", "-annotate", "+0+70", f"Author Name {i + 1}",
                        "-quality", "85", path], check=True)
        covers.append(path)
    return covers


def ensure_books(books, n, kind, work):
    if os.path.isdir(books) and len([f for f in os.listdir(books) if f.endswith(".epub")]) == n:
        return
    shutil.rmtree(books, True)
    argv = [sys.executable, os.path.join(HERE, "make_epubs.py"), books, str(n)]
    for cover in make_covers(kind, work):
        argv += ["--cover", cover]
    subprocess.run(argv, check=True)


def run_ours(exe, n, books, work, cpus):
    data = os.path.join(work, "data")
    shutil.rmtree(data, True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "NO_COLOR": "1",
           "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn"}
    subprocess.run([exe, "db", "migrate", "--data-dir", data], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["sqlite3", os.path.join(data, "folioark.db"),
                    "INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book');"
                    "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench');"], check=True)
    seconds, rss, _ = timed([exe, "import", books, "--library", "1", "--data-dir", data], env=env, cwd=work, cpus=cpus)
    count = subprocess.run(["sqlite3", os.path.join(data, "folioark.db"), "SELECT COUNT(*) FROM book"],
                           capture_output=True, text=True, check=True).stdout.strip()
    if int(count) != n:
        sys.exit(f"folioark imported {count} of {n} books")
    rate = n / seconds
    print(f"N={n}: folioark import {rate:.1f} files/s ({seconds:.1f} s, peak RSS {rss / 1024:.0f} MiB, "
          f"load average {os.getloadavg()[0]:.1f})", flush=True)
    shutil.rmtree(data, True)
    return rate


def run_peer(n, books, work, timeout, cpus):
    library = os.path.join(work, "calibre")
    shutil.rmtree(library, True)
    os.makedirs(library)
    peer_env = dict(os.environ, HOME=work, CALIBRE_CONFIG_DIRECTORY=os.path.join(work, "calibre-config"))
    seconds, _, finished = timed(["calibredb", "add", "--with-library", library, "-r", books], timeout=timeout,
                                 env=peer_env, quiet_stderr=True, cpus=cpus)
    added = n
    if not finished:
        added = int(subprocess.run(["sqlite3", os.path.join(library, "metadata.db"), "SELECT COUNT(*) FROM books"],
                                   capture_output=True, text=True, check=True).stdout.strip() or 0)
    rate = added / seconds
    note = "" if finished else f", stopped after {seconds:.0f} s with {added} of {n} added"
    print(f"N={n}: calibredb add {rate:.1f} files/s ({seconds:.1f} s{note}, load average {os.getloadavg()[0]:.1f})",
          flush=True)
    shutil.rmtree(library, True)
    return rate


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("exe")
    ap.add_argument("sizes", nargs="*", type=int)
    ap.add_argument("--covers", choices=["painted", "noise"], default="painted")
    ap.add_argument("--books")
    ap.add_argument("--peer-timeout", type=float)
    ap.add_argument("--only", choices=["ours", "peer"])
    ap.add_argument("--cpus", default="0-3")
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    cpus = parse_cpus(args.cpus)
    for n in args.sizes or [2000, 10000]:
        work = tempfile.mkdtemp(prefix="folioark-import-bench-")
        try:
            books = os.path.abspath(args.books) if args.books else os.path.join(work, "books")
            ensure_books(books, n, args.covers, work)
            print(f"N={n}: {args.covers} covers, both sides on CPUs {args.cpus} ({len(cpus)} of {os.cpu_count()}), "
                  f"load average {os.getloadavg()[0]:.1f}", flush=True)
            ours = run_ours(exe, n, books, work, cpus) if args.only != "peer" else None
            theirs = run_peer(n, books, work, args.peer_timeout, cpus) if args.only != "ours" else None
            if ours and theirs:
                print(f"N={n}: ratio {ours / theirs:.1f}x", flush=True)
        finally:
            shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
