"""Upload spools of servers sharing one cache directory, as several servers of one machine do.

A server killed in the middle of an upload leaves its spool file. A later start on the same cache,
while another server still runs there and so the transient directories cannot be emptied whole,
removes that file (its process holds nothing any more) and leaves the running server's spool of
an upload under way, which then ends as it should.

    spool_sweep_e2e.py FOLIOARK_BIN
"""

import glob
import os
import shutil
import socket
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

PASSWORD = "spool-admin-pass-1"
BOUNDARY = "folioark-spool-sweep"
FILE_BYTES = 4 * 1024 * 1024


def check(ok, what):
    if not ok:
        raise AssertionError(what)


class Upload:
    """An upload of a book sent in two parts: the head and the first part at once, the rest when
    asked, so that its spool file stays open in the server in between."""

    def __init__(self, inst, token):
        self.inst = inst
        path = os.path.join(inst.tmp, "upload.epub")
        served.make_epub(path, "Half Way There")
        with open(path, "rb") as f:
            book = f.read()
        # Padded after the archive's end, where a ZIP reader never looks, to be large enough to
        # send in parts.
        book += b"\0" * (FILE_BYTES - len(book))
        head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"libraryId\"\r\n\r\n1\r\n"
                f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"pathId\"\r\n\r\n1\r\n"
                f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.epub\"\r\n"
                "Content-Type: application/epub+zip\r\n\r\n").encode()
        body = head + book + f"\r\n--{BOUNDARY}--\r\n".encode()
        self.first, self.rest = body[:len(head) + 256 * 1024], body[len(head) + 256 * 1024:]
        self.sock = socket.create_connection((served.LOOPBACK, inst.port), timeout=60)
        self.sock.sendall((f"POST /api/v1/files/upload HTTP/1.1\r\nHost: {served.LOOPBACK}:{inst.port}\r\n"
                           f"Authorization: Bearer {token}\r\n"
                           f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + self.first)

    def finish(self):
        self.sock.sendall(self.rest)
        answer = b""
        while True:
            piece = self.sock.recv(65536)
            if not piece:
                break
            answer += piece
        self.sock.close()
        parts = answer.split(b" ", 2)
        check(len(parts) > 1, f"the held upload got no answer: {answer[:200]!r}")
        return int(parts[1])


def spool_files(cache):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(cache, "uploads", "*.spool")))


def wait_for_new_spool(cache, before):
    check(served.eventually(lambda: set(spool_files(cache)) - set(before), 60), "the upload was never spooled")
    (name,) = set(spool_files(cache)) - set(before)
    return name


def server(exe, root, name, cache):
    inst = served.Instance(exe, f"folioark-spool-{name}-", {
        "JWT_SECRET": "spool-sweep-e2e-secret-0123456789abcdefghijklmnopq"})
    inst.env["CACHE_DIR"] = cache
    inst.cli("db", "migrate")
    inst.add_admin_and_library(PASSWORD)
    return inst


def main(exe):
    root = tempfile.mkdtemp(prefix="folioark-spool-sweep-")
    cache = os.path.join(root, "cache")
    started = []
    try:
        running = server(exe, root, "running", cache)
        started.append(running)
        running.serve()
        killed = server(exe, root, "killed", cache)
        started.append(killed)
        killed.serve()

        # The server that will be killed takes an upload half way, and dies with its spool open.
        before = spool_files(cache)
        cut_short = Upload(killed, killed.login("admin", PASSWORD))
        left = wait_for_new_spool(cache, before)
        killed.kill_server()
        cut_short.sock.close()
        # The later start's catalogue is made first, so that only its start falls within the
        # held upload (the running server ends a body that makes no progress for two minutes).
        later = server(exe, root, "later", cache)
        started.append(later)
        # The running server takes an upload half way too, and holds it.
        before = spool_files(cache)
        held = Upload(running, running.login("admin", PASSWORD))
        open_spool = wait_for_new_spool(cache, before)
        check(left.split(".")[0] != open_spool.split(".")[0], f"two servers named their spools alike: {left} {open_spool}")

        # A start on the shared cache while the running server lives.
        later.serve()
        log = later.server_log()
        check("Another process uses the cache" in log, "the later start did not see the running server")
        check("Swept the transient cache entries of processes that have ended removed=1" in log, log[-3000:])
        remaining = spool_files(cache)
        check(left not in remaining, f"the killed server's spool file was left: {remaining}")
        check(open_spool in remaining, f"the running upload's spool file was taken: {remaining}")

        status = held.finish()
        check(status == 204, f"the upload held across the start answered {status}: {running.server_log()[-2000:]}")
        check(served.eventually(lambda: open_spool not in spool_files(cache), 60), "the finished upload left its spool")
        print("ok: a start on a shared cache removes a killed server's spool and keeps a running one's")
    finally:
        for inst in started:
            inst.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]))
