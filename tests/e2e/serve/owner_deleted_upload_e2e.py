"""`folioark serve` on an S3-compatible store (s3rver) behind the tests' fault-injecting proxy: an
upload whose first PUT is held while its owner is deleted, an author's photo while the author is
deleted and a font while the font is deleted. Each upload answers 404 as the route does for a
missing id, and neither a record nor an object of the owner's names is left: no collection
would ever take them, as no deletion is left to come.

The test waits for conditions (the proxy's held requests, the answers), bounded, never for a
guessed time.

Usage: owner_deleted_upload_e2e.py /path/to/folioark
"""

import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

PASSWORD = "owner-deleted-admin-1"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Bench(served.StoreBench):
    def __init__(self, exe):
        super().__init__(served.Instance(exe, "folioark-owner-deleted-", {
            "JWT_SECRET": "owner-deleted-secret-0123456789abcdefghijklmnopqrstuvwxyz"}))

    def start(self):
        served.require_tools("convert", "aws")
        inst = self.inst
        self.start_store()
        inst.add_admin_and_library(PASSWORD)
        served.cover_jpg(os.path.join(inst.tmp, "photo.jpg"))
        inst.serve()
        self.admin = inst.login("admin", PASSWORD)

    def send(self, method, path, body=None, content_type=None):
        return self.inst.call(method, path, self.admin, body, content_type)

    def stored_keys(self, prefix):
        listed = self.s3.s3api("list-objects-v2", "--bucket", self.s3.bucket, "--prefix", prefix)
        return sorted(item["Key"] for item in listed.get("Contents", []))

    def records(self, prefix):
        return self.inst.sql("SELECT object_key FROM stored_object WHERE substr(object_key, 1, length(?)) = ?",
                             (prefix, prefix))

    def held_upload(self, put_key, upload, delete_owner):
        """Runs `upload` with its first PUT under `put_key` held, deletes the owner meanwhile,
        lets the PUT go and returns the upload's answer."""
        self.proxy.set_rules([{"method": "PUT", "key": put_key, "action": "stall", "times": 1}])
        answer = {}
        worker = threading.Thread(target=lambda: answer.update(got=upload()))
        worker.start()
        try:
            self.proxy.wait_stalled(1, limit=60)
            status, raw = delete_owner()
            check(status == 200, f"the owner's deletion: {status} {raw[:300]!r}")
        finally:
            self.proxy.clear()
            worker.join(timeout=120)
        check("got" in answer, "the upload did not answer")
        return answer["got"]


def a_photo_uploaded_while_its_author_is_deleted(bench):
    (author,), = bench.inst.sql("INSERT INTO author (name) VALUES ('Gone Author') RETURNING id")
    with open(os.path.join(bench.inst.tmp, "photo.jpg"), "rb") as f:
        photo = f.read()
    status, raw = bench.held_upload(
        "authors/",
        lambda: bench.send("POST", f"/api/v1/authors/{author}/photo/upload",
                           *served.multipart({}, "photo.jpg", photo, "image/jpeg")),
        lambda: bench.send("DELETE", "/api/v1/authors", f"[{author}]", "application/json"))
    check(status == 404 and served.message_of(raw) == "Author not found", f"the upload answered {status} {raw[:300]!r}")
    for prefix in (f"authors/{author}.", f"authors/{author}_thumb."):
        check(bench.records(prefix) == [], f"records left under {prefix}: {bench.records(prefix)}")
        check(bench.stored_keys(prefix) == [], f"objects left under {prefix}: {bench.stored_keys(prefix)}")


def a_font_uploaded_while_it_is_deleted(bench):
    font = b"\x00\x01\x00\x00" + os.urandom(32 * 1024)

    def delete_font():
        (font_id,), = bench.inst.sql("SELECT max(id) FROM custom_font")
        return bench.send("DELETE", f"/api/v1/custom-fonts/{font_id}")

    status, raw = bench.held_upload(
        "fonts/",
        lambda: bench.send("POST", "/api/v1/custom-fonts/upload", *served.multipart({}, "gone.ttf", font, "font/ttf")),
        delete_font)
    check(status == 404 and served.message_of(raw) == "Font not found", f"the upload answered {status} {raw[:300]!r}")
    check(bench.inst.sql("SELECT id FROM custom_font") == [], "a font row is left")
    check(bench.records("fonts/") == [], f"font records left: {bench.records('fonts/')}")
    check(bench.stored_keys("fonts/") == [], f"font objects left: {bench.stored_keys('fonts/')}")


def main():
    bench = served.started(Bench(os.path.abspath(sys.argv[1])))
    try:
        a_photo_uploaded_while_its_author_is_deleted(bench)
        a_font_uploaded_while_it_is_deleted(bench)
    except AssertionError as e:
        bench.fail(str(e))
    finally:
        bench.close()
    print("owner deleted during an upload: ok")


if __name__ == "__main__":
    main()
