#!/usr/bin/env python3
"""Import rate of `folioark import` next to calibre's `calibredb add`, in the same run.

usage: import_bench.py /path/to/folioark [N ...]     (default: 1000 10000)

For each N it generates N small distinct EPUBs with a 600x900 JPEG cover (make_epubs.py),
imports them into an empty catalogue on the local store, then adds the same files to an empty
calibre library, and prints files per second for both, the ratio and the import's peak RSS.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(argv, **kwargs):
    """Wall time and peak RSS (KiB) of one child process."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        if "cwd" in kwargs:
            os.chdir(kwargs["cwd"])
        env = kwargs.get("env", os.environ)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        if kwargs.get("quiet_stderr"):
            os.dup2(devnull, 2)
        os.execvpe(argv[0], argv, env)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_maxrss


def run_once(exe, n, work):
    books = os.path.join(work, "books")
    cover = os.path.join(work, "cover.jpg")
    subprocess.run(["convert", "-size", "600x900", "plasma:fractal", "-seed", "7", cover], check=True)
    subprocess.run([sys.executable, os.path.join(HERE, "make_epubs.py"), books, str(n), "--cover", cover], check=True)

    data = os.path.join(work, "data")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "NO_COLOR": "1",
           "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn"}
    subprocess.run([exe, "db", "migrate", "--data-dir", data], check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["sqlite3", os.path.join(data, "folioark.db"),
                    "INSERT INTO library (id, name, icon) VALUES (1, 'Bench', 'book');"
                    "INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/bench');"], check=True)
    ours, rss = timed([exe, "import", books, "--library", "1", "--data-dir", data], env=env, cwd=work)
    count = subprocess.run(["sqlite3", os.path.join(data, "folioark.db"), "SELECT COUNT(*) FROM book"],
                           capture_output=True, text=True, check=True).stdout.strip()
    if int(count) != n:
        sys.exit(f"folioark imported {count} of {n} books")

    library = os.path.join(work, "calibre")
    os.makedirs(library)
    peer_env = dict(os.environ, HOME=work, CALIBRE_CONFIG_DIRECTORY=os.path.join(work, "calibre-config"))
    theirs, _ = timed(["calibredb", "add", "--with-library", library, "-r", books], env=peer_env, quiet_stderr=True)

    print(f"N={n}: folioark import {n / ours:.1f} files/s ({ours:.1f} s, peak RSS {rss / 1024:.0f} MiB); "
          f"calibredb add {n / theirs:.1f} files/s ({theirs:.1f} s); ratio {theirs / ours:.1f}x", flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]] or [1000, 10000]
    for n in sizes:
        work = tempfile.mkdtemp(prefix="folioark-import-bench-")
        try:
            run_once(exe, n, work)
        finally:
            shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
