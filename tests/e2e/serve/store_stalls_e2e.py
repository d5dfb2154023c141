"""`folioark serve` and `folioark health` on an S3-compatible store (s3rver) that misbehaves, with
the tests' fault-injecting proxy in between and small time limits of the test's own:

- a start against a store that stalls every request, resets every connection or refuses every
  write: the server still listens, `/healthcheck` says DOWN with the library's problem,
  `/api/v1/libraries/health` says the library is unhealthy, and `timeout 30 folioark health`
  prints its report and ends with status 1;
- uploads whose PUTs the store leaves hanging: while they hang, another user's download of an
  existing book, its cover and both health routes answer; the uploads then fail with the kind
  of store failure named, and leave no row and no object behind.

Every stall is held by the proxy and ended by the server's own limits (set small below); the
test waits for conditions (the proxy's counts, the answers), never for a guessed time.

Usage: store_stalls_e2e.py /path/to/folioark
"""

import json
import os
import subprocess
import sys
import threading
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

PASSWORD = "store-stalls-admin-1"
READER_PASSWORD = "store-stalls-reader-1"
# Four permits, so the writes' share is two; the probe has one second in all. A permit is waited
# for two seconds. The other limits are long at start, so that only the probe's own limit can
# let the server listen in time; for uploads an answer is waited for ten seconds and no retry
# begins past ten seconds (ample for two uploads sent together to hang at once).
MAX_CONCURRENCY = 4
WRITE_SHARE = MAX_CONCURRENCY // 2
# What one user's writes may hold of the writes (the store-writes row): a quarter, one at least.
USER_WRITE_SHARE = max(1, WRITE_SHARE // 4)
LIMITS = {
    "STORAGE_MAX_CONCURRENCY": str(MAX_CONCURRENCY),
    "STORAGE_PROBE_TIMEOUT_MS": "1000",
    "STORAGE_PERMIT_TIMEOUT_MS": "2000",
    "STORAGE_CONNECT_TIMEOUT_MS": "2000",
}
LONG_LIMITS = {"STORAGE_FIRST_BYTE_TIMEOUT_MS": "120000", "STORAGE_IDLE_TIMEOUT_MS": "120000",
               "STORAGE_OPERATION_TIMEOUT_MS": "120000"}
UPLOAD_LIMITS = {"STORAGE_FIRST_BYTE_TIMEOUT_MS": "10000", "STORAGE_IDLE_TIMEOUT_MS": "10000",
                 "STORAGE_OPERATION_TIMEOUT_MS": "10000"}
TIMED_OUT_TEXT = "Storage backend error: the store did not answer in time; try again later"
BUSY_TEXT = "Storage backend error: too many store requests are waiting; try again later"

# A start against a store that misbehaves so: the problem every health answer names.
START_CASES = [
    ("every request stalls", [{"action": "stall"}], "slow"),
    ("every connection is reset", [{"action": "reset"}], "unreachable"),
    ("every write is refused", [{"method": "PUT", "action": "status", "status": 403}], "refused"),
]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Bench(served.StoreBench):
    """One data directory with one library on a bucket reached through the fault proxy, an
    administrator, a reader of the library, and one imported book with a cover."""

    def __init__(self, exe):
        self.exe = exe
        super().__init__(served.Instance(exe, "folioark-store-stalls-", {
            "JWT_SECRET": "store-stalls-secret-0123456789abcdefghijklmnopqrstuvwxyz", **LIMITS, **UPLOAD_LIMITS}))
        self.book_id = None
        self.book_bytes = None

    def start(self):
        served.require_tools("aws", "pandoc", "convert", "timeout")
        inst = self.inst
        self.start_store()
        inst.add_admin_and_library(PASSWORD)

        make = os.path.join(inst.tmp, "make")
        drop = os.path.join(inst.tmp, "drop")
        os.makedirs(make)
        os.makedirs(drop)
        served.cover_jpg("cover.jpg", cwd=make)
        md = os.path.join(make, "book.md")
        with open(md, "w") as f:
            f.write("---\ntitle: The Held Lantern\nauthor: Ann Author\nlang: en\n---\n\n# One\n\nIt waited.\n")
        book = os.path.join(drop, "held lantern.epub")
        subprocess.run(["pandoc", md, "-o", book, "--epub-cover-image", "cover.jpg"], cwd=make, check=True,
                       timeout=120, capture_output=True)
        inst.cli("import", drop, "--library", "1")
        with open(book, "rb") as f:
            self.book_bytes = f.read()
        (self.book_id,), = inst.sql("SELECT id FROM book")

        # The reader is registered on a sound store, so that its requests later are reads only.
        inst.serve()
        admin = inst.login("admin", PASSWORD)
        reader = inst.register_reader(admin, READER_PASSWORD)
        status, _, raw = inst.http("GET", f"/api/v1/books/{self.book_id}/download",
                                   headers={"Authorization": "Bearer " + reader})
        check(status == 200 and raw == self.book_bytes, f"download on a sound store: {status} {len(raw)} bytes")
        inst.stop_server()

    def bucket_keys(self):
        """The keys in the bucket, read from s3rver itself (not through the proxy)."""
        listed = self.s3.s3api("list-objects-v2", "--bucket", self.s3.bucket)
        return sorted(o["Key"] for o in listed.get("Contents", []))

    def health_cli(self, *flags):
        """`timeout 30 folioark health`: it must end by itself, with its report."""
        return subprocess.run(["timeout", "30", self.exe, "health", *flags, "--data-dir", self.inst.data],
                              cwd=self.inst.tmp, env=dict(self.inst.env, LOG_LEVEL="error", ROOT_LOG_LEVEL="error"),
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def assert_unhealthy(self, token, problem, what):
        """Both health routes and the health command say library 1 is unhealthy, naming `problem`."""
        inst = self.inst
        status, report = inst.api("GET", "/healthcheck")
        if status != 200 or report.get("status") != "DOWN" or report["database"]["status"] != "UP" or \
                report.get("libraries") != {"1": {"healthy": False, "problem": problem}}:
            self.fail(f"{what}: /healthcheck answered {status} {report}")
        status, health = inst.api("GET", "/api/v1/libraries/health", token=token)
        if status != 200 or health != {"1": False}:
            self.fail(f"{what}: /api/v1/libraries/health answered {status} {health}")

        text = self.health_cli()
        check(text.returncode == 1 and text.stdout == (
            f"Data directory: {os.path.realpath(self.inst.data)}\nDatabase: HEALTHY\nCache directory: HEALTHY\nLibraries:\n  Library 1: UNHEALTHY (store {problem})\n\nOverall: UNHEALTHY\n"),
            f"{what}: health: {text.returncode} {text.stdout!r} {text.stderr!r}")
        as_json = self.health_cli("--json")
        check(as_json.returncode == 1, f"{what}: health --json: {as_json.returncode} {as_json.stderr!r}")
        check(json.loads(as_json.stdout) == {"status": "DOWN", "database": "UP", "cache": "UP", "libraries": {"1": False}},
              f"{what}: health --json: {as_json.stdout!r}")


def starts_on_a_misbehaving_store(bench):
    inst = bench.inst
    inst.env.update(LONG_LIMITS)
    for name, rules, problem in START_CASES:
        bench.proxy.set_rules(rules)
        try:
            try:
                inst.serve()
            except AssertionError as e:
                bench.fail(f"{name}: {e}")
            log = inst.server_log()
            check("Spaces backend unreachable at startup" in log and f"problem={problem}" in log,
                  f"{name}: the start did not log the store's problem: {log[-3000:]}")
            reader = inst.login("reader", READER_PASSWORD)
            bench.assert_unhealthy(reader, problem, name)
        finally:
            status = inst.stop_server()
            bench.proxy.clear()
        # Requests still hanging at the store do not keep it from stopping.
        check(status == 0, f"{name}: exit status after SIGTERM: {status}")
        print(f"ok: a start on a store where {name} listens and every health answer says {problem!r}")


def multipart(fields, file_name, payload):
    boundary = "folioark-" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{file_name}"\r\n'
                 f"Content-Type: application/epub+zip\r\n\r\n".encode() + payload + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def post_upload(inst, body, content_type, token):
    status, _, raw = inst.http("POST", "/api/v1/files/upload", body,
                               {"Content-Type": content_type, "Authorization": "Bearer " + token}, timeout=120)
    try:
        return status, (json.loads(raw) if raw else None)
    except ValueError:
        return status, raw.decode(errors="replace")


def stalled_uploads_hold_no_reader(bench):
    inst = bench.inst
    inst.env.update(UPLOAD_LIMITS)
    # Every PUT hangs; those of book payloads are counted apart, so that the wait below is for
    # uploads and not for the health probe's own write.
    bench.proxy.set_rules([{"method": "PUT", "key": "books/", "action": "stall"},
                           {"method": "PUT", "action": "stall"}])
    try:
        inst.serve()
        admin = inst.login("admin", PASSWORD)
        reader = inst.login("reader", READER_PASSWORD)
        keys_before = bench.bucket_keys()
        rows_before = inst.sql("SELECT (SELECT COUNT(*) FROM book), (SELECT COUNT(*) FROM book_file)")

        # As many uploads as there are permits in all: without a share of their own, writes
        # that hang would hold every one of them.
        answers = [None] * MAX_CONCURRENCY

        def upload(i):
            served.make_epub(os.path.join(inst.tmp, f"new-{i}.epub"), f"Stalled Upload {i}")
            with open(os.path.join(inst.tmp, f"new-{i}.epub"), "rb") as f:
                body, content_type = multipart({"libraryId": "1", "pathId": "1"}, f"stalled {i}.epub", f.read())
            try:
                answers[i] = post_upload(inst, body, content_type, admin)
            except Exception as e:  # noqa: BLE001 - reported below with the others
                answers[i] = ("error", repr(e))

        threads = [threading.Thread(target=upload, args=(i,), daemon=True) for i in range(MAX_CONCURRENCY)]
        for t in threads:
            t.start()
        bench.proxy.wait_hits(0, USER_WRITE_SHARE)
        bench.proxy.wait_stalled(USER_WRITE_SHARE)

        auth = {"Authorization": "Bearer " + reader}
        status, _, raw = inst.http("GET", f"/api/v1/books/{bench.book_id}/download", headers=auth)
        if status != 200 or raw != bench.book_bytes:
            bench.fail(f"download while uploads hang: {status}, {len(raw)} of {len(bench.book_bytes)} bytes: "
                       f"{raw[:300]!r}")
        status, headers, raw = inst.http("GET", f"/api/v1/media/book/{bench.book_id}/cover",
                                         headers=dict(auth, Accept="image/jpeg"))
        if status != 200 or not headers.get("content-type", "").startswith("image/") or not raw:
            bench.fail(f"cover while uploads hang: {status} {headers} {raw[:300]!r}")
        bench.assert_unhealthy(reader, "slow", "while uploads hang")

        for t in threads:
            t.join(timeout=120)
        check(not any(t.is_alive() for t in threads), "an upload never ended")
        texts = []
        for answer in answers:
            status, body = answer
            if status != 502 or not isinstance(body, dict) or body.get("message") not in (TIMED_OUT_TEXT, BUSY_TEXT):
                bench.fail(f"a stalled upload answered {status} {body}")
            texts.append(body["message"])
        # The uploads whose PUTs hung (one user's share of the writes) ran out of time; the others
        # may have found no permit.
        check(texts.count(TIMED_OUT_TEXT) >= USER_WRITE_SHARE, f"uploads: {texts}")
        rows_after = inst.sql("SELECT (SELECT COUNT(*) FROM book), (SELECT COUNT(*) FROM book_file)")
        check(rows_after == rows_before, f"rows left by failed uploads: {rows_before} -> {rows_after}")
        keys_after = bench.bucket_keys()
        check(keys_after == keys_before, f"objects left by failed uploads: {keys_before} -> {keys_after}")
    finally:
        status = inst.stop_server()
        bench.proxy.clear()
    check(status == 0, f"exit status after SIGTERM: {status}")
    print(f"ok: {MAX_CONCURRENCY} uploads hanging at the store leave downloads, covers and health answering, "
          f"and fail leaving nothing behind ({texts.count(TIMED_OUT_TEXT)} timed out, "
          f"{texts.count(BUSY_TEXT)} found no permit)")


def main():
    bench = served.started(Bench(os.path.abspath(sys.argv[1])))
    try:
        starts_on_a_misbehaving_store(bench)
        stalled_uploads_hold_no_reader(bench)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
