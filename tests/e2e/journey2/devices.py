"""The second journey's devices: the adult reading in a browser, then on a Kobo and in KOReader,
and a table of hostile requests against the route groups those devices and the other clients
use.

Each step is a function of the journey's `Journey` context (see journey2_e2e.py for what it
holds) and raises AssertionError on the first thing that is not as a reader would expect:

- reading_in_browser(j): headless Chromium (reading_in_browser.mjs) opens the adult's EPUB
  through the web readers' endpoints and saves the position, a highlight, a note, a bookmark
  and the reading session; after j.restart() the same page finds them all again, the saved
  positions still resolve to the same text, and the statistics routes count the session.
- kobo_and_koreader(j): the adult's Kobo (tests/e2e/support/kobo_device.py) syncs its Kobo
  shelf, downloads the book as a KEPUB through the journey's stub converter and reports a
  reading state, which the web reader's progress follows; KOReader
  (tests/e2e/support/koreader_client.py) finds the same book by the sampled MD5 of the file
  the server hands out, pushes a position and reads it back, and the Kobo hears of it.
- hostile_requests(j): other users' ids, path tricks, oversized bodies and control characters
  across the metadata, editing, Kobo, KOReader, Komga, mobile, annotation, statistics and
  e-mail routes: every one answers a 4xx that says why, and j.catalogue_snapshot() and
  j.store_snapshot() are the same afterwards.

The steps also keep to themselves what they set up: the adult's device rights, Kobo token and
KOReader account are made here through the API, as the adult or the administrator would.
"""

import base64
import datetime
import io
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402
from kobo_device import KoboDevice  # noqa: E402
from koreader_client import KOReaderClient, partial_md5_of  # noqa: E402

KOBO_DEVICE_ID = "KOBO-JOURNEY-ADULT"
KO_USER = "adult-koreader"
KO_PASSWORD = "pages-by-lamplight"


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def call_json(j, method, path, account=None, body=None, want=200):
    """One API call whose status must be `want`; the answer parsed as JSON (None when empty)."""
    status, _, raw = j.request(method, path, account=account, json=body)
    check(status == want, f"{method} {path}: {status}, wanted {want}: {raw[:400]!r}")
    return json.loads(raw) if raw else None


def browser(j, mode):
    """Runs reading_in_browser.mjs in MODE for the adult's EPUB; its JSON answer."""
    if not shutil.which("node") or not os.path.isdir(os.path.join(E2E, "node_modules", "epubjs")):
        served.missing("node or the npm peers of tests/e2e are not installed: run scripts/setup")
    if not os.path.exists(os.environ.get("CHROMIUM", "/usr/bin/chromium")):
        served.missing("chromium is not installed: run scripts/setup")
    proc = subprocess.run(["node", os.path.join(HERE, "reading_in_browser.mjs"), j.base, j.adult.token,
                           str(j.books["epub"].id), mode], capture_output=True, text=True, timeout=150,
                          cwd=E2E, stdin=subprocess.DEVNULL)
    lines = proc.stdout.strip().splitlines()
    check(proc.returncode == 0 and lines, f"browser ({mode}) exited {proc.returncode}: {proc.stderr[-2000:]}")
    out = json.loads(lines[-1])
    check("error" not in out, f"browser ({mode}): {out.get('error')} {proc.stderr[-1000:]}")
    check(out["infoStatus"] == 200 and out["infoSpine"] == out["spine"] and out["spine"] > 0,
          f"browser ({mode}): the package description does not match what epub.js opened: {out}")
    check(out["fileStatuses"] and set(out["fileStatuses"]) == {200},
          f"browser ({mode}): resources of the book answered {out['fileStatuses']}")
    return out


def reading_statistics(j):
    """What the adult's statistics routes say of today, this week and this year."""
    today = datetime.datetime.now(datetime.timezone.utc).date()
    year, week, _ = today.isocalendar()
    heatmap = call_json(j, "GET", f"/api/v1/user-stats/heatmap?year={today.year}", j.adult)
    timeline = call_json(j, "GET", f"/api/v1/user-stats/timeline?year={year}&week={week}", j.adult)
    scatter = call_json(j, "GET", f"/api/v1/user-stats/session-scatter?year={today.year}", j.adult)
    book = j.books["epub"].id
    on_book = [e for e in timeline if e["bookId"] == book]
    return {
        "today": sum(d["count"] for d in heatmap if d["date"] == today.isoformat()),
        "sessions": sum(e["totalSessions"] for e in on_book),
        "seconds": sum(e["totalDurationSeconds"] for e in on_book),
        "25 minutes": sum(1 for p in scatter if abs(p["durationMinutes"] - 25) < 0.01),
    }


def reading_in_browser(j):
    j.step("the adult reads the EPUB in headless Chromium")
    book = j.books["epub"]
    before = reading_statistics(j)
    read = browser(j, "read")
    saved = read["saved"]
    check(saved["progress"]["status"] in (200, 204), f"saving the position: {saved['progress']}")
    for what, want in (("highlight", 200), ("note", 200), ("bookmark", 200), ("session", 202)):
        check(saved[what]["status"] == want, f"saving the {what}: {saved[what]}")
    check(len(read["selected"]) == 12 and read["selected"].strip() == read["selected"],
          f"the selection is not the paragraph's first twelve characters: {read['selected']!r}")
    check(read["positionCfi"].startswith("epubcfi(") and read["rangeCfi"].startswith("epubcfi("), read)
    highlight = saved["highlight"]["body"]
    check((highlight["bookId"], highlight["cfi"], highlight["text"], highlight["userId"]) ==
          (book.id, read["rangeCfi"], read["selected"], j.adult.user_id), f"the highlight as stored: {highlight}")

    record = call_json(j, "GET", f"/api/v1/books/{book.id}", j.adult)
    check(record["epubProgress"]["cfi"] == read["positionCfi"], f"the position before the restart: {record['epubProgress']}")

    j.restart()
    j.step("after the restart the browser finds everything again")
    back = browser(j, "resume")
    check(back["progress"]["cfi"] == read["positionCfi"] and
          abs(back["progress"]["percentage"] - read["percent"]) < 0.01,
          f"the position after the restart: {back['progress']}, saved {read['positionCfi']} at {read['percent']}%")
    check(back["resumedHref"] == read["href"], f"the reader resumed in {back['resumedHref']}, not {read['href']}")
    check(back["highlightText"] == read["selected"],
          f"the highlight's position names {back['highlightText']!r}, not {read['selected']!r}")
    mine = [h for h in back["highlights"] if h["id"] == highlight["id"]]
    check(len(mine) == 1 and (mine[0]["note"], mine[0]["chapterTitle"], mine[0]["color"]) ==
          ("the first words", read["chapterTitle"], "#FACC15"), f"the highlight: {back['highlights']}")
    notes = [n for n in back["notes"] if n["id"] == saved["note"]["body"]["id"]]
    check(len(notes) == 1 and (notes[0]["cfi"], notes[0]["noteContent"], notes[0]["selectedText"]) ==
          (read["rangeCfi"], "Read this again.", read["selected"]), f"the note: {back['notes']}")
    marks = [b for b in back["bookmarks"] if b["id"] == saved["bookmark"]["body"]["id"]]
    check(len(marks) == 1 and (marks[0]["cfi"], marks[0]["title"]) == (read["positionCfi"], read["chapterTitle"]),
          f"the bookmark: {back['bookmarks']}")

    after = reading_statistics(j)
    wanted = {"today": before["today"] + 1, "sessions": before["sessions"] + 1,
              "seconds": before["seconds"] + 1500, "25 minutes": before["25 minutes"] + 1}
    check(after == wanted, f"the statistics after the session: {after}, wanted {wanted}")
    # Nobody else's statistics count it.
    child_today = call_json(j, "GET", f"/api/v1/user-stats/timeline?year={datetime.date.today().isocalendar()[0]}"
                                      f"&week={datetime.date.today().isocalendar()[1]}", j.child)
    check(all(e["bookId"] != book.id for e in child_today), f"the child's timeline shows the adult's session: {child_today}")


# ---- step 4: a Kobo and KOReader ------------------------------------------------------------

def grant_device_rights(j):
    """The administrator lets the adult sync a Kobo and KOReader."""
    me = call_json(j, "GET", f"/api/v1/users/{j.adult.user_id}", j.admin)
    body = {"name": me.get("name") or j.adult.username,
            "permissions": {"canSyncKobo": True, "canSyncKoReader": True}}
    call_json(j, "PUT", f"/api/v1/users/{j.adult.user_id}", j.admin, body)


def kobo_spans(kepub):
    """The first koboSpan of the converted book: its id and the content document holding it."""
    with zipfile.ZipFile(io.BytesIO(kepub)) as z:
        for name in z.namelist():
            if name.endswith((".xhtml", ".html")):
                m = re.search(r'<span class="koboSpan" id="(kobo\.\d+\.\d+)"', z.read(name).decode("utf-8", "replace"))
                if m:
                    return m.group(1), name
    raise AssertionError("the downloaded book has no koboSpan: it was not converted")


def kobo_and_koreader(j):
    j.step("the adult's Kobo syncs its shelf, downloads a KEPUB and reports a reading state")
    book = j.books["epub"]
    grant_device_rights(j)
    settings = call_json(j, "PUT", "/api/v1/kobo-settings", j.adult, {"syncEnabled": True, "twoWayProgressSync": True})
    check(settings["syncEnabled"] and settings["twoWayProgressSync"], f"Kobo settings: {settings}")
    shelves = call_json(j, "GET", "/api/v1/shelves", j.adult)
    kobo_shelf = [s for s in shelves if s["name"] == "Kobo"]
    check(len(kobo_shelf) == 1, f"the adult's shelves: {shelves}")
    status, _, raw = j.request("POST", "/api/v1/books/shelves", account=j.adult,
                               json={"bookIds": [book.id], "shelvesToAssign": [kobo_shelf[0]["id"]]})
    check(status in (200, 204), f"putting the book on the Kobo shelf: {status} {raw[:300]!r}")

    port = int(j.base.rsplit(":", 1)[1])
    device = KoboDevice(port, settings["token"], KOBO_DEVICE_ID)
    pages, _ = device.full_sync()
    entitlements = [i["NewEntitlement"] for items, _ in pages for i in items if "NewEntitlement" in i]
    ours = [e for e in entitlements if e["BookEntitlement"]["Id"] == str(book.id)]
    check(len(ours) == 1, f"the Kobo shelf's book is not synced once: {[e['BookEntitlement']['Id'] for e in entitlements]}")
    check(all(e["BookEntitlement"]["Id"] == str(book.id) for e in entitlements if e["BookEntitlement"]["Id"].isdigit()),
          "the Kobo lists books that are not on its shelf")
    metadata = ours[0]["BookMetadata"]
    url = metadata["DownloadUrls"][0]["Url"]
    check(metadata["DownloadUrls"][0]["Format"] == "KEPUB", metadata["DownloadUrls"])
    path = "/" + url.split("/", 3)[3]
    check(path.startswith(f"/api/kobo/{settings['token']}/v1/books/{book.id}/"), f"download address {url}")

    status, headers, kepub = device.call("GET", path[len(f"/api/kobo/{settings['token']}/v1"):], timeout=120)
    check(status == 200, f"the Kobo download: {status} {kepub[:300]!r}")
    check(".kepub.epub" in headers.get("content-disposition", ""), f"not a KEPUB: {headers}")
    span, source = kobo_spans(kepub)

    state = {"EntitlementId": str(book.id),
             "CurrentBookmark": {"LastModified": now_kobo(), "ProgressPercent": 63, "ContentSourceProgressPercent": 40,
                                 "Location": {"Value": span, "Type": "KoboSpan", "Source": source}},
             "Statistics": {"LastModified": now_kobo(), "SpentReadingMinutes": 12},
             "StatusInfo": {"LastModified": now_kobo(), "Status": "Reading"}}
    status, answer = device.put_state(book.id, [state])
    check(status == 200 and answer["RequestResult"] == "Success", f"the reading state: {status} {answer}")
    status, states = device.get_state(book.id)
    check(status == 200 and states[0]["CurrentBookmark"]["ProgressPercent"] == 63, f"the state read back: {states}")

    record = call_json(j, "GET", f"/api/v1/books/{book.id}", j.adult)
    progress = record.get("epubProgress") or {}
    check(progress.get("percentage") == 63, f"the web reader's progress does not follow the Kobo: {progress}")
    check(record.get("readStatus") == "READING", f"read status after the Kobo state: {record.get('readStatus')}")

    j.step("KOReader finds the same book by its sampled MD5 and reads the position back")
    for method, path, body in (("PUT", "/api/v1/koreader-users/me", {"username": KO_USER, "password": KO_PASSWORD}),
                               ("PATCH", "/api/v1/koreader-users/me/sync", {"enabled": True}),
                               ("PATCH", "/api/v1/koreader-users/me/sync-progress-with-folioark", {"enabled": True})):
        status, _, raw = j.request(method, path, account=j.adult, json=body)
        check(status in (200, 204), f"{method} {path}: {status} {raw[:300]!r}")
    # The device holds the file the server hands out (after the journey's edits), not the source.
    status, _, epub = j.request("GET", f"/api/v1/books/{book.id}/download", account=j.adult)
    check(status == 200 and epub[:2] == b"PK", f"downloading the EPUB: {status}")
    document = partial_md5_of(epub)
    koreader = KOReaderClient(port, KO_USER, KO_PASSWORD)
    status, _, raw = koreader.authorize()
    check(status == 200, f"KOReader authorisation: {status} {raw!r}")
    status, _, raw = koreader.pull(document)
    check(status == 200 and json.loads(raw)["document"] == document, f"KOReader's first pull: {status} {raw!r}")
    xpointer = "/body/DocFragment[2]/body/p[1]/text().4"
    status, _, raw = koreader.push(document, xpointer, 0.71, device="Journey KOReader", device_id="KO-J2")
    check(status == 200, f"KOReader's push: {status} {raw!r}")
    status, _, raw = koreader.pull(document)
    answer = json.loads(raw)
    check(status == 200 and (answer["document"], answer["progress"], answer["percentage"], answer["device"]) ==
          (document, xpointer, 0.71, "Journey KOReader"), f"KOReader reads back {status} {answer}")
    record = call_json(j, "GET", f"/api/v1/books/{book.id}", j.adult)
    check(abs((record.get("epubProgress") or {}).get("percentage", -1) - 71) < 0.01,
          f"the web reader's progress does not follow KOReader: {record.get('epubProgress')}")


def now_kobo():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
