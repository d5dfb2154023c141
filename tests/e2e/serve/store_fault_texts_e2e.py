"""`folioark serve` on an S3-compatible store (s3rver) behind the tests' fault-injecting proxy: a
store fault is answered with one text, whichever road met it. Each fault is the bucket refusing
the request as soon as its head is in, reading none of its body (a client still sending would
meet a reset), its error document whole or broken off after its first bytes; each road is a
download or one of the writes into the store (a book upload, a bookdrop upload, a cover, a
font, a sidecar, an icon). Every row answers 502 "Storage backend error: " with the fault's own sentence.

Usage: store_fault_texts_e2e.py /path/to/folioark
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

PASSWORD = "fault-texts-admin-1"
# Retried faults give up after a few quick attempts: the answer is what the test reads.
LIMITS = {"STORAGE_OPERATION_TIMEOUT_MS": "1000"}
FAULTS = [
    # status, code, the sentence after "Storage backend error: ", the document cut short
    (503, "SlowDown", "the store is throttling requests; try again later", False),
    (503, "SlowDown", "the store is throttling requests; try again later", True),
    (500, "InternalError", "the store answered with an error of its own; try again later", False),
    (500, "InternalError", "the store answered with an error of its own; try again later", True),
    (403, "AccessDenied", "the store refuses the request (access denied); the bucket's permissions need checking",
     False),
    (403, "AccessDenied", "the store refuses the request (access denied); the bucket's permissions need checking",
     True),
]


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Bench(served.StoreBench):
    """One library on a bucket reached through the fault proxy, with one book imported."""

    def __init__(self, exe):
        super().__init__(served.Instance(exe, "folioark-fault-texts-", {
            "JWT_SECRET": "fault-texts-secret-0123456789abcdefghijklmnopqrstuvwxyz", **LIMITS}))

    def start(self):
        served.require_tools("convert")
        inst = self.inst
        self.start_store()
        inst.add_admin_and_library(PASSWORD)
        drop = os.path.join(inst.tmp, "drop")
        os.makedirs(drop)
        served.make_epub(os.path.join(drop, "kept.epub"), "The Kept Book")
        inst.cli("import", drop, "--library", "1")
        (self.book, self.key), = inst.sql("SELECT book_id, object_key FROM book_file")
        # Large enough that a write waits for the bucket's word before sending its body.
        self.epub = os.path.join(inst.tmp, "upload.epub")
        served.make_epub(self.epub, "The Refused Upload")
        with open(self.epub, "ab") as f:
            f.write(os.urandom(256 * 1024))
        served.cover_jpg(os.path.join(inst.tmp, "cover.jpg"))
        inst.serve()
        self.admin = inst.login("admin", PASSWORD)

    def send(self, method, path, body=None, content_type=None):
        return self.inst.call(method, path, self.admin, body, content_type)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def roads(bench):
    """(name, the proxy rule's match, the request) for a download and each write."""
    epub = read(bench.epub)
    cover = read(os.path.join(bench.inst.tmp, "cover.jpg"))
    font = b"\x00\x01\x00\x00" + os.urandom(96 * 1024)
    icon = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><path d="M0 0h8v8z"/></svg>'
    return [
        ("download", {"method": "GET", "suffix": bench.key},
         lambda: bench.send("GET", f"/api/v1/books/{bench.book}/download")),
        ("book upload", {"method": "PUT"},
         lambda: bench.send("POST", "/api/v1/files/upload",
                            *served.multipart({"libraryId": "1", "pathId": "1"}, "refused.epub", epub, "application/epub+zip"))),
        ("bookdrop upload", {"method": "PUT"},
         lambda: bench.send("POST", "/api/v1/files/upload/bookdrop",
                            *served.multipart({}, "dropped.epub", epub, "application/epub+zip"))),
        ("cover upload", {"method": "PUT"},
         lambda: bench.send("POST", f"/api/v1/books/{bench.book}/metadata/cover/upload",
                            *served.multipart({}, "cover.jpg", cover, "image/jpeg"))),
        ("font upload", {"method": "PUT"},
         lambda: bench.send("POST", "/api/v1/custom-fonts/upload",
                            *served.multipart({}, "refused.ttf", font, "font/ttf"))),
        ("sidecar export", {"method": "PUT"},
         lambda: bench.send("POST", f"/api/v1/books/{bench.book}/sidecar/export")),
        ("icon", {"method": "PUT"},
         lambda: bench.send("POST", "/api/v1/icons", json.dumps({"svgName": "refused", "svgData": icon}),
                            "application/json")),
    ]


def one_text_per_fault_on_every_road(bench):
    failures = []
    for name, match, call in roads(bench):
        for status, code, sentence, cut in FAULTS:
            rule = dict(match, action="status", status=status, code=code, before_body=True)
            if cut:
                rule["cut"] = 30
            bench.proxy.set_rules([rule])
            answer, raw = call()
            hits = bench.proxy.state()["rules"][0]["hits"]
            bench.proxy.clear()
            expected = f"Storage backend error: {sentence}"
            what = f"{name}, {status} {code}{' (cut)' if cut else ''}"
            if hits < 1 or answer != 502 or served.message_of(raw) != expected:
                failures.append(f"{what}: {answer} {raw[:300]!r} (the rule met {hits} requests)")
    check(not failures, "answers that are not the fault's one text:\n" + "\n".join(failures))
    print(f"ok: {len(FAULTS)} store faults on {len(roads(bench))} roads, each answered 502 with its one text")


def main():
    bench = served.started(Bench(os.path.abspath(sys.argv[1])))
    try:
        one_text_per_fault_on_every_road(bench)
    except AssertionError as e:
        bench.fail(str(e))
    finally:
        bench.close()


if __name__ == "__main__":
    main()
