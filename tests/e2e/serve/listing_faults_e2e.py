"""`folioark gc` and `folioark scan` on an s3rver bucket behind the tests' fault proxy, whose
listings and deletions misbehave:

- every DELETE refused: gc deletes nothing, prints "GC failed: …" naming how many orphans stayed
  and ends with status 1 (a dry run still passes);
- the claim's HEAD answered 503: gc deletes nothing and ends with status 1, saying why;
- every listing padded with the keys of other prefixes (a store that ignores the prefix asked
  for): gc ends with status 0 and every object of the live book is still stored;
- every listing page truncated with the same continuation token: gc and scan end (bounded by
  the test's own time limit), with status 1 and the reason. (A new token on every page is ended
  by the page bound, which the store tests lower; at its real size it takes minutes.)

Usage: listing_faults_e2e.py /path/to/folioark
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

LIVE = ["books/1/1.epub", "sidecars/1/1.metadata.json", "covers/1.jpg", "covers/1.webp", "thumbnails/1.jpg"]
ORPHAN = "books/9/9.epub"
LISTINGS = {"method": "GET", "query": "list-type=2"}


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main(exe):
    inst = served.Instance(exe, "folioark-listing-faults-", {"STORAGE_OPERATION_TIMEOUT_MS": "20000"})
    s3 = proxy = None
    try:
        s3 = served.S3rver(E2E, os.path.join(inst.tmp, "s3"))
        proxy = served.FaultProxy(s3, os.path.join(inst.tmp, "proxy"))
        inst.env.update(proxy.env())
        inst.cli("db", "migrate")
        inst.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Books', 'book')")
        inst.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/books')")
        # A book whose covers are stored records them (its cover hash).
        inst.sql("INSERT INTO book (id, library_id, library_path_id, book_cover_hash) VALUES (1, 1, 1, 'h')")
        inst.sql("INSERT INTO book_file (id, book_id, file_name, file_sub_path, book_type, is_book, object_key, added_on) "
                 "VALUES (1, 1, 'b.epub', '', 'EPUB', 1, 'books/1/1.epub', datetime('now', '-2 days'))")
        body = os.path.join(inst.tmp, "object")
        with open(body, "wb") as f:
            f.write(b"stored object")
        for key in LIVE + [ORPHAN]:
            s3.s3api("put-object", "--bucket", s3.bucket, "--key", key, "--body", body)

        def gc(*args):
            return subprocess.run([exe, "gc", *args, "--data-dir", inst.data], cwd=inst.tmp, env=inst.env,
                                  capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)

        def held(key):
            try:
                s3.s3api("head-object", "--bucket", s3.bucket, "--key", key)
                return True
            except AssertionError:
                return False

        # Refused deletions: s3rver's objects are dated old in the listings, so the orphan is due.
        proxy.set_rules([dict(LISTINGS, action="age_listing"), {"method": "DELETE", "action": "status", "status": 403}])
        dry = gc("--dry-run")
        check(dry.returncode == 0, f"gc --dry-run with refused deletes: {dry.returncode} {dry.stderr[-2000:]}")
        run = gc()
        check(run.returncode == 1, f"gc with refused deletes ended with {run.returncode}: {run.stdout} {run.stderr[-2000:]}")
        check("GC failed: " in run.stderr and "1 of 1 orphans could not be deleted" in run.stderr,
              f"gc with refused deletes said: {run.stderr[-2000:]}")
        proxy.clear()
        check(held(ORPHAN), "the refused orphan is gone")

        # The claim's HEAD answered 503: gc cannot tell whose the store is, so it deletes nothing
        # and fails.
        proxy.set_rules([dict(LISTINGS, action="age_listing"),
                         {"method": "HEAD", "key": "folioark-catalogue", "action": "status", "status": 503,
                          "code": "SlowDown"}])
        run = gc()
        proxy.clear()
        check(run.returncode == 1, f"gc with its claim unread ended with {run.returncode}: {run.stderr[-2000:]}")
        check("Could not check which catalogue the store belongs to" in run.stderr,
              f"gc with its claim unread said: {run.stderr[-2000:]}")
        check(held(ORPHAN), "gc deleted an orphan without reading its claim")

        # Keys of other prefixes in every listing, dated old.
        proxy.set_rules([dict(LISTINGS, action="foreign_keys", keys=LIVE)])
        run = gc()
        proxy.clear()
        check(run.returncode == 0, f"gc with foreign keys: {run.returncode} {run.stderr[-2000:]}")
        for key in LIVE:
            check(held(key), f"gc deleted the live object {key}")

        # Listings that never end.
        proxy.set_rules([dict(LISTINGS, action="loop_token")])
        for args in (["gc", "--dry-run"], ["scan", "--all"]):
            proc = subprocess.run([exe, *args, "--data-dir", inst.data], cwd=inst.tmp, env=inst.env,
                                  capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
            check(proc.returncode == 1, f"{args} on a looping listing ended with {proc.returncode}: {proc.stderr[-2000:]}")
            check("repeated the continuation token" in proc.stderr, f"{args} on a looping listing said: {proc.stderr[-2000:]}")
        pages = proxy.state()["rules"][0]["hits"]
        # Two pages for each prefix gc walks (seven) and for the scan's listing.
        check(pages <= 16, f"the looping listings took {pages} pages")
        proxy.clear()
        for key in LIVE:
            check(held(key), f"{key} is gone after the looping listings")
    finally:
        if proxy:
            proxy.stop()
        if s3:
            s3.stop()
        inst.close()
    print("listing faults: ok")


if __name__ == "__main__":
    main(sys.argv[1])
