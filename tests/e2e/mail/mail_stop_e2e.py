"""`folioark serve` sending books by e-mail to mail servers that never finish, then stopped:

- a 12 MiB book going out to a relay that reads the message 4 KiB a second, another send to a
  relay that accepts and never says a word, and a third waiting for its turn behind them; SIGTERM
  ends the server with status 0 long before either relay would have let go, every relay's
  connection is closed, and each send is recorded as ended by the stop (its record, and an
  EMAIL_FAILED audit row with the reason);
- a send under way when the server is killed (SIGKILL) is recorded as failed, with its audit row,
  when the server starts again.

The relays are the tests' SMTP peer written from RFC 5321 (tests/support/mail_peers). The test
waits for conditions (the relays' counts, the catalogue's rows), never for a guessed time; the
stop is given a bound far past what a sound server needs and short of what a relay holds a
server that waits for it (a minute per reply, and the book at 4 KiB a second).

Usage: mail_stop_e2e.py /path/to/folioark
"""

import json
import os
import random
import signal
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
ROOT = os.path.abspath(os.path.join(E2E, "..", ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

PASSWORD = "mail-stop-admin-1"
RELAY = os.path.join(ROOT, "tests", "support", "mail_peers", "stalling_smtp_peer.py")
# Far past what ending the sends takes, and short of the minute a silent relay holds a server
# that waits for its reply.
STOP_BOUND = 45
STOPPED_DURING = "The server stopped during the send"
STOPPED_BEFORE = "The server stopped before the send began"
UNFINISHED = "The server stopped before the send ended (found unfinished at the next start)"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Relay:
    """The stalling SMTP peer in one of its modes, asked for its counts over JSON lines."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([sys.executable, RELAY, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def counts(self):
        self.proc.stdin.write("{}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        served.end_process(self.proc)


def big_epub(path, title, size):
    """A small EPUB with a stored resource of `size` random bytes beside its chapter."""
    served.make_epub(path, title)
    noise = random.Random(7).randbytes(size)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr(zipfile.ZipInfo("OEBPS/noise.bin"), noise, compress_type=zipfile.ZIP_STORED)


class Bench:
    def __init__(self, exe):
        self.inst = served.Instance(exe, "folioark-mail-stop-", {
            "JWT_SECRET": "mail-stop-secret-0123456789abcdefghijklmnopqrstuvwxyz"})
        self.relays = []
        self.token = None
        self.book = None

    def start(self):
        inst = self.inst
        inst.add_admin_and_library(PASSWORD)
        drop = os.path.join(inst.tmp, "drop")
        os.makedirs(drop)
        big_epub(os.path.join(drop, "large.epub"), "The Large Book", 12 * 1024 * 1024)
        inst.cli("import", drop, "--library", "1")
        (self.book,), = inst.sql("SELECT id FROM book")
        self.slow = self.relay("slow_data")
        self.silent = self.relay("silent")
        inst.serve()
        self.token = inst.login("admin", PASSWORD)
        # The administrator's own mail servers, which may be on the local network.
        self.slow_provider = self.provider("Slow relay", self.slow.port)
        self.silent_provider = self.provider("Silent relay", self.silent.port)
        status, body = inst.api("POST", "/api/v2/email/recipients", {"email": "reader@kindle.example", "name": "Reader"},
                                token=self.token)
        check(status == 201, f"recipient: {status} {body}")

    def relay(self, mode):
        r = Relay(mode)
        self.relays.append(r)
        return r

    def provider(self, name, port):
        status, body = self.inst.api("POST", "/api/v2/email/providers", {
            "name": name, "host": "127.0.0.1", "port": port, "username": "library@home.example",
            "password": "relay password"}, token=self.token)
        check(status == 201, f"provider {name}: {status} {body}")
        return body["id"]

    def send(self, provider):
        status, body = self.inst.api("POST", "/api/v2/email/book",
                                     {"bookId": self.book, "providerId": provider}, token=self.token)
        check(status == 204, f"send through {provider}: {status} {body}")

    def statuses(self):
        return dict(self.inst.sql("SELECT status, COUNT(*) FROM email_send GROUP BY status"))

    def stop(self):
        self.inst.stop_server()
        for r in self.relays:
            r.stop()

    def fail(self, what):
        raise AssertionError(f"{what}\n--- server log (tail)\n{self.inst.server_log()[-6000:]}")


def the_stop_ends_every_send(b):
    inst = b.inst
    b.send(b.slow_provider)
    check(served.eventually(lambda: b.slow.counts()["data_bytes"] > 0), "the large book never began to go out")
    b.send(b.silent_provider)
    check(served.eventually(lambda: b.silent.counts()["connections"] == 1), "the silent relay was never reached")
    b.send(b.silent_provider)
    check(served.eventually(lambda: b.statuses() == {"SENDING": 2, "WAITING": 1}), f"sends: {b.statuses()}")

    inst.server.send_signal(signal.SIGTERM)
    try:
        status = inst.server.wait(timeout=STOP_BOUND)
    except subprocess.TimeoutExpired:
        b.fail(f"the server was still running {STOP_BOUND} s after SIGTERM")
    inst.server = None
    check(status == 0, f"exit status after SIGTERM: {status}")
    check(served.eventually(lambda: b.silent.counts()["closed"] == 1), f"the silent relay's connection: {b.silent.counts()}")
    check(b.slow.counts()["data_bytes"] < 12 * 1024 * 1024, "the slow relay got the whole book")
    rows = inst.sql("SELECT provider_id, status, reason FROM email_send ORDER BY id")
    check(rows == [(b.slow_provider, "FAILED", STOPPED_DURING), (b.silent_provider, "FAILED", STOPPED_DURING),
                   (b.silent_provider, "FAILED", STOPPED_BEFORE)], f"the sends' records: {rows}")
    audited = [d for (d,) in inst.sql("SELECT description FROM audit_log WHERE action = 'EMAIL_FAILED' ORDER BY id")]
    want = [f"Email failed: 'The Large Book' to reader@kindle.example - {reason}" for reason in
            (STOPPED_DURING, STOPPED_DURING, STOPPED_BEFORE)]
    check(sorted(audited) == sorted(want), f"the audit rows: {audited}")
    print("ok: SIGTERM ends the sends under way and the waiting one, each recorded")


def a_send_a_crash_cut_is_recorded_at_the_next_start(b):
    inst = b.inst
    inst.serve()
    b.token = inst.login("admin", PASSWORD)
    check("Marking email sends an earlier run left unfinished" not in inst.server_log(),
          "a clean stop left a send unfinished")
    b.send(b.silent_provider)
    check(served.eventually(lambda: b.statuses().get("SENDING") == 1), f"sends: {b.statuses()}")
    inst.kill_server()
    check(b.statuses().get("SENDING") == 1, "the killed send is no longer marked as under way")
    inst.serve()
    check(b.statuses() == {"FAILED": 4}, f"sends after the restart: {b.statuses()}")
    (reason,), = inst.sql("SELECT reason FROM email_send ORDER BY id DESC LIMIT 1")
    check(reason == UNFINISHED, f"the cut send's reason: {reason}")
    check(served.eventually(lambda: inst.sql(
        "SELECT COUNT(*) FROM audit_log WHERE action = 'EMAIL_FAILED' AND description = ?",
        (f"Email failed: 'The Large Book' to reader@kindle.example - {UNFINISHED}",))[0][0] == 1),
        "no EMAIL_FAILED row for the send the crash cut")
    check("Marking email sends an earlier run left unfinished as FAILED count=1" in inst.server_log(),
          "the start did not say what it found")
    print("ok: a send a crash cut is recorded as failed at the next start")


def main():
    exe = sys.argv[1]
    b = served.started(Bench(exe))
    try:
        the_stop_ends_every_send(b)
        a_send_a_crash_cut_is_recorded_at_the_next_start(b)
    finally:
        b.stop()
        b.inst.close()
    print("e2e mail stop: ok")


if __name__ == "__main__":
    main()
