"""What clients send, held to its range where it comes in, and what the bookdrop shows, on one
running `folioark serve`:

- personal ratings, reading sessions, reading positions, a Kobo's reading state and metadata
  numbers out of their range answer 400 and store nothing, while values in range are stored;
- the bookdrop upload refuses a file the upload into a library refuses (a `.md`), and the
  review of a dropped EPUB, uploaded or put into the store's bookdrop/ by hand, starts from the
  title and author of its package document, not from its file name;
- a library sync task that completes ends at 100 %.

Usage: refused_values_e2e.py /path/to/folioark
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402

PASSWORD = "values-pass-123"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def multipart_upload(inst, token, path, route, fields=()):
    form = []
    for name, value in fields:
        form += ["-F", f"{name}={value}"]
    done = subprocess.run(
        ["curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "-H", f"Authorization: Bearer {token}",
         "-F", f"file=@{path}", *form, f"http://{served.LOOPBACK}:{inst.port}{route}"],
        capture_output=True, text=True, timeout=90)
    body, _, code = done.stdout.rpartition("\n")
    return int(code), json.loads(body) if body.strip() else None


def refused_values(inst, token, book):
    """Each case: a request out of range (400, nothing stored) beside one in range (stored)."""
    def rating(value):
        return inst.api("PUT", "/api/v1/books/personal-rating", {"bookIds": [book], "rating": value}, token=token)

    for value in (99, -5, 0, 11):
        status, body = rating(value)
        check(status == 400 and "rating must be a whole number from 1 to 10" in body["message"], f"rating {value}: {status} {body}")
    check(inst.sql("SELECT COUNT(*) FROM user_book_progress WHERE personal_rating IS NOT NULL")[0][0] == 0,
          "a refused rating was stored")
    check(rating(8)[0] == 200, "rating 8")
    check(inst.sql("SELECT personal_rating FROM user_book_progress WHERE book_id = ?", (book,)) == [(8,)], "rating kept")

    session = {"bookId": book, "bookType": "EPUB", "startTime": "2026-01-02T10:00:00Z",
               "endTime": "2026-01-02T10:30:00Z", "durationSeconds": 1800}
    cases = [
        ({"durationSeconds": 999999999}, "durationSeconds must be at most 86400 (one day)"),
        ({"durationSeconds": -1}, "durationSeconds must not be negative"),
        ({"startProgress": 150}, "startProgress must be a number from 0 to 100"),
        ({"endProgress": -0.5}, "endProgress must be a number from 0 to 100"),
        ({"progressDelta": 250}, "progressDelta must be a number from -100 to 100"),
    ]
    for change, message in cases:
        status, body = inst.api("POST", "/api/v1/reading-sessions", {**session, **change}, token=token)
        check(status == 400 and body["message"] == message, f"session {change}: {status} {body}")
    check(inst.sql("SELECT COUNT(*) FROM reading_sessions")[0][0] == 0, "a refused session was stored")
    status, body = inst.api("POST", "/api/v1/reading-sessions", {**session, "endProgress": 42.5}, token=token)
    check(status == 202, f"a session in range: {status} {body}")

    file_id = inst.sql("SELECT id FROM book_file WHERE book_id = ?", (book,))[0][0]
    for percent in (101, -1):
        status, body = inst.api("POST", "/api/v1/books/progress",
                                {"bookId": book, "fileProgress": {"bookFileId": file_id, "progressPercent": percent}},
                                token=token)
        check(status == 400 and body["message"] == "progressPercent must be a number from 0 to 100", f"{percent}: {body}")
    check(inst.sql("SELECT COUNT(*) FROM user_book_file_progress")[0][0] == 0, "a refused position was stored")

    for field, value, message in (("amazonRating", 12, "amazonRating must be a number from 0 to 10"),
                                  ("pageCount", -3, "pageCount must not be negative"),
                                  ("ageRating", 99, "ageRating must be an age from 0 to 21")):
        status, body = inst.api("PUT", f"/api/v1/books/{book}/metadata", {"metadata": {field: value}}, token=token)
        check(status == 400 and body["message"] == message, f"metadata {field}={value}: {status} {body}")
    check(inst.sql("SELECT amazon_rating, page_count, age_rating FROM book_metadata WHERE book_id = ?", (book,))
          == [(None, None, None)], "a refused metadata number was stored")
    print("ok: values out of range are refused with 400 and nothing is stored")


def kobo_state(inst, token, book):
    status, settings = inst.api("PUT", "/api/v1/kobo-settings", {"syncEnabled": True}, token=token)
    check(status == 200, settings)
    path = f"/api/kobo/{settings['token']}/v1/library/{book}/state"
    for percent in (150, -2):
        state = {"ReadingStates": [{"EntitlementId": str(book), "LastModified": "2026-12-29T10:00:00Z",
                                    "CurrentBookmark": {"LastModified": "2026-12-29T10:00:00Z",
                                                        "ProgressPercent": percent}}]}
        status, body = inst.api("PUT", path, state)
        check(status == 400 and "ProgressPercent must be a number from 0 to 100" in json.dumps(body), f"{percent}: {body}")
    check(inst.sql("SELECT COUNT(*) FROM kobo_reading_state")[0][0] == 0, "a refused Kobo state was kept")
    print("ok: a Kobo reading state out of range is refused")


def bookdrop(inst, token, store):
    work = os.path.join(inst.tmp, "drop")
    os.makedirs(work)
    notes = os.path.join(work, "notes.md")
    with open(notes, "w") as f:
        f.write("# not a book\n")
    code, body = multipart_upload(inst, token, notes, "/api/v1/files/upload/bookdrop")
    check(code == 400 and body["message"] == "Unsupported file format: .md", f"a .md into the bookdrop: {code} {body}")
    check(inst.sql("SELECT COUNT(*) FROM bookdrop_file")[0][0] == 0, "a row for the refused file")
    check(not os.path.exists(os.path.join(store, "bookdrop", "notes.md")), "the refused file was stored")

    uploaded = os.path.join(work, "some-file-name.epub")
    served.make_epub(uploaded, "Real Title In The OPF", author="Opal Author")
    code, body = multipart_upload(inst, token, uploaded, "/api/v1/files/upload/bookdrop")
    check(code == 200, f"bookdrop upload: {code} {body}")
    # Put into the store's bookdrop/ by other means: the scan reads it the same way.
    by_hand = os.path.join(store, "bookdrop", "dropped-by-hand.epub")
    served.make_epub(by_hand, "Another Real Title", author="Basil Writer")
    status, body = inst.api("POST", "/api/v1/bookdrop/rescan", token=token)
    check(status == 200 and body["message"].startswith("Bookdrop scan: 1 new files"), f"rescan: {status} {body}")
    status, page = inst.api("GET", "/api/v1/bookdrop/files?size=50", token=token)
    check(status == 200, page)
    listed = {f["fileName"]: f["originalMetadata"] for f in page["content"]}
    check(listed.get("some-file-name.epub", {}).get("title") == "Real Title In The OPF"
          and listed["some-file-name.epub"].get("authors") == ["Opal Author"]
          and listed["some-file-name.epub"].get("format") == "EPUB", listed)
    check(listed.get("dropped-by-hand.epub", {}).get("title") == "Another Real Title"
          and listed["dropped-by-hand.epub"].get("authors") == ["Basil Writer"], listed)
    uploads = os.path.join(inst.env["CACHE_DIR"], "uploads")
    left = [n for n in os.listdir(uploads) if "spool" in n] if os.path.isdir(uploads) else []
    check(left == [], f"spool copies left behind: {left}")
    print("ok: the bookdrop refuses what an upload refuses and shows what the file says")


def sync_task_ends_at_100(inst, token):
    status, body = inst.api("POST", "/api/v1/tasks/start", {"taskType": "SYNC_LIBRARY_FILES"}, token=token)
    check(status in (200, 202), f"task start: {status} {body}")
    task = body["taskId"]
    check(served.eventually(lambda: inst.sql("SELECT status FROM task_history WHERE id = ?", (task,)) != [], 120),
          "the sync did not end")
    check(inst.sql("SELECT status, progress_percentage FROM task_history WHERE id = ?", (task,)) == [("COMPLETED", 100)],
          inst.sql("SELECT status, progress_percentage, message FROM task_history WHERE id = ?", (task,)))
    print("ok: a completed library sync ends at 100 %")


def main():
    exe = os.path.abspath(sys.argv[1])
    served.require_tools("curl")
    inst = served.Instance(exe, "folioark-values-", {"JWT_SECRET": "v" * 40})
    try:
        store = os.path.join(inst.tmp, "store")
        inst.env["STORAGE_LOCAL_ROOT"] = store
        inst.add_admin_and_library(PASSWORD)
        shelf = os.path.join(inst.tmp, "books")
        os.makedirs(shelf)
        served.make_epub(os.path.join(shelf, "rated.epub"), "A Rated Book")
        inst.cli("import", shelf, "--library", "1")
        book = inst.sql("SELECT book_id FROM book_metadata WHERE title = 'A Rated Book'")[0][0]
        inst.serve()
        token = inst.login("admin", PASSWORD)
        refused_values(inst, token, book)
        kobo_state(inst, token, book)
        bookdrop(inst, token, store)
        sync_task_ends_at_100(inst, token)
        inst.stop_server()
    finally:
        inst.close()


if __name__ == "__main__":
    main()
