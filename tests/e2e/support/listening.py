"""The port a server the tests started listens on, when it chose one itself (`serve --port 0`).

A port taken from the system, closed and handed to a server may be taken by another program in
between, on a machine where other work runs; the server's own choice cannot be. The port is read
from what the kernel says the process holds (its socket inodes against /proc/net/tcp and tcp6),
so it does not depend on the log level a test sets, and a port another program listens on is
never taken for the server's.

As a script, for the shell tests: `listening.py PID [SECONDS]` prints the port, or exits 1 with
why on standard error.
"""

import os
import sys
import time

# The TCP state of a listening socket in /proc/net/tcp.
LISTEN = "0A"


def _socket_inodes(pid):
    inodes = set()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    return inodes


def _family(pid):
    """The process and its descendants (a wrapper such as taskset or prlimit may stand between)."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            tasks = os.listdir(f"/proc/{current}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo.extend(int(child) for child in f.read().split())
            except OSError:
                pass
    return found


def port_of(pid):
    """The port a socket of `pid` (or of one of its descendants) listens on; None while none does."""
    inodes = set()
    for member in _family(pid):
        inodes |= _socket_inodes(member)
    if not inodes:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == LISTEN and fields[9] in inodes:
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def listening_port(proc, seconds=60, what="the server", interval=0.05):
    """Waits, bounded, until the process `proc` (a Popen, or a pid) listens, and answers its port,
    looking every `interval` seconds. AssertionError when it ends first or does not listen within
    `seconds`."""
    pid = proc if isinstance(proc, int) else proc.pid
    deadline = time.monotonic() + seconds
    while True:
        port = port_of(pid)
        if port is not None:
            return port
        ended = (not os.path.exists(f"/proc/{pid}")) if isinstance(proc, int) else proc.poll() is not None
        if ended:
            raise AssertionError(f"{what} ended before it listened")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not listen within {seconds} s")
        time.sleep(interval)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        raise SystemExit("usage: listening.py PID [SECONDS]")
    try:
        print(listening_port(int(sys.argv[1]), float(sys.argv[2]) if len(sys.argv) == 3 else 60))
    except AssertionError as e:
        print(e, file=sys.stderr)
        raise SystemExit(1)
