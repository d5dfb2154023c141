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

What the devices need beyond the household (the adult's Kobo token and shelf, the KOReader
account) is made here through the API, as the adult would make it.
"""

import base64
import datetime
import http.client
import io
import json
import os
import posixpath
import re
import shutil
import subprocess
import sys
import time
import zipfile
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(E2E, "support"))
sys.path.insert(0, HERE)
import served  # noqa: E402
from catalogue import enable_reading_apps, opds_account  # noqa: E402
from kobo_device import KoboDevice  # noqa: E402
from koreader_client import KOReaderClient, partial_md5_of  # noqa: E402

KOBO_DEVICE_ID = "KOBO-JOURNEY-ADULT"
KO_USER = "adult-koreader"
KO_PASSWORD = "pages-by-lamplight"
CHILD_KO_USER = "child-koreader"
CHILD_KO_PASSWORD = "pages-by-torchlight"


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
    j.check(proc.returncode == 0 and lines, f"browser ({mode}) exited {proc.returncode}: {proc.stderr[-2000:]}")
    out = json.loads(lines[-1])
    j.check("error" not in out, f"browser ({mode}): {out.get('error')} {proc.stderr[-1000:]}")
    j.check(out["infoStatus"] == 200 and out["infoSpine"] == out["spine"] and out["spine"] > 0,
            f"browser ({mode}): the package description does not match what epub.js opened: {out}")
    # What epub.js fetched with the token (the chapter frame's own style sheet link carries none).
    fetched = [r for r in out["fileStatuses"] if r["kind"] in ("xhr", "fetch")]
    j.check(fetched and all(r["status"] == 200 for r in fetched),
            f"browser ({mode}): resources of the book answered {out['fileStatuses']}")
    return out


def session_day():
    """The UTC day the browser's session starts on: it began 25 minutes before it was saved."""
    return (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=25)).date()


def reading_statistics(j):
    """What the adult's statistics routes say of the session's day, week and year."""
    day = session_day()
    year, week, _ = day.isocalendar()
    heatmap = j.expect(200, "GET", f"/api/v1/user-stats/heatmap?year={day.year}", j.adult)
    timeline = j.expect(200, "GET", f"/api/v1/user-stats/timeline?year={year}&week={week}", j.adult)
    scatter = j.expect(200, "GET", f"/api/v1/user-stats/session-scatter?year={day.year}", j.adult)
    book = j.books["epub"].id
    on_book = [e for e in timeline if e["bookId"] == book]
    return {
        "day": sum(d["count"] for d in heatmap if d["date"] == day.isoformat()),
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
    j.check(saved["progress"]["status"] in (200, 204), f"saving the position: {saved['progress']}")
    for what, want in (("highlight", 200), ("note", 200), ("bookmark", 200), ("session", 202)):
        j.check(saved[what]["status"] == want, f"saving the {what}: {saved[what]}")
    j.check(len(read["selected"]) == 12 and read["selected"].strip() == read["selected"],
            f"the selection is not the paragraph's first twelve characters: {read['selected']!r}")
    j.check(read["positionCfi"].startswith("epubcfi(") and read["rangeCfi"].startswith("epubcfi("), read)
    highlight = saved["highlight"]["body"]
    j.check((highlight["bookId"], highlight["cfi"], highlight["text"], highlight["userId"]) ==
            (book.id, read["rangeCfi"], read["selected"], j.adult.user_id), f"the highlight as stored: {highlight}")

    record = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.adult)
    j.check(record["epubProgress"]["cfi"] == read["positionCfi"],
            f"the position before the restart: {record['epubProgress']}")

    j.restart()
    j.step("after the restart the browser finds everything again")
    back = browser(j, "resume")
    j.check(back["progress"]["cfi"] == read["positionCfi"] and
            abs(back["progress"]["percentage"] - read["percent"]) < 0.01,
            f"the position after the restart: {back['progress']}, saved {read['positionCfi']} at {read['percent']}%")
    j.check(back["progress"].get("href") == read["href"], f"the chapter of the position: {back['progress']}")
    j.check(back["resumedHref"] == read["href"], f"the reader resumed in {back['resumedHref']}, not {read['href']}")
    j.check(back["highlightText"] == read["selected"],
            f"the highlight's position names {back['highlightText']!r}, not {read['selected']!r}")
    mine = [h for h in back["highlights"] if h["id"] == highlight["id"]]
    j.check(len(mine) == 1 and (mine[0]["note"], mine[0]["chapterTitle"], mine[0]["color"]) ==
            ("the first words", read["chapterTitle"], "#FACC15"), f"the highlight: {back['highlights']}")
    notes = [n for n in back["notes"] if n["id"] == saved["note"]["body"]["id"]]
    j.check(len(notes) == 1 and (notes[0]["cfi"], notes[0]["noteContent"], notes[0]["selectedText"]) ==
            (read["rangeCfi"], "Read this again.", read["selected"]), f"the note: {back['notes']}")
    marks = [b for b in back["bookmarks"] if b["id"] == saved["bookmark"]["body"]["id"]]
    j.check(len(marks) == 1 and (marks[0]["cfi"], marks[0]["title"]) == (read["positionCfi"], read["chapterTitle"]),
            f"the bookmark: {back['bookmarks']}")

    after = reading_statistics(j)
    wanted = {"day": before["day"] + 1, "sessions": before["sessions"] + 1,
              "seconds": before["seconds"] + 1500, "25 minutes": before["25 minutes"] + 1}
    j.check(after == wanted, f"the statistics after the session: {after}, wanted {wanted}")
    # Nobody else's statistics count it.
    year, week, _ = session_day().isocalendar()
    child = j.expect(200, "GET", f"/api/v1/user-stats/timeline?year={year}&week={week}", j.child)
    j.check(all(e["bookId"] != book.id for e in child), f"the child's timeline shows the adult's session: {child}")


# ---- a Kobo and KOReader ------------------------------------------------------------------------

def spine_documents(z):
    """The archive paths of an EPUB's spine documents, in reading order."""
    container = ElementTree.fromstring(z.read("META-INF/container.xml"))
    opf_path = container.find(".//{*}rootfile").get("full-path")
    opf = ElementTree.fromstring(z.read(opf_path))
    hrefs = {item.get("id"): item.get("href") for item in opf.find("{*}manifest")}
    return [posixpath.normpath(posixpath.join(posixpath.dirname(opf_path), hrefs[ref.get("idref")]))
            for ref in opf.find("{*}spine")]


def kobo_span(kepub):
    """Where a Kobo reader stands who is one chapter short of the end of the converted book: the
    first koboSpan of the last but one spine document holding any (of the only one when just one
    does), and that document."""
    found = []
    with zipfile.ZipFile(io.BytesIO(kepub)) as z:
        for name in spine_documents(z):
            span = re.search(r'<span class="koboSpan" id="(kobo\.\d+\.\d+)"', z.read(name).decode("utf-8", "replace"))
            if span:
                found.append((span.group(1), name))
    if not found:
        raise AssertionError("the downloaded book has no koboSpan: it was not converted")
    return found[-2] if len(found) > 1 else found[0]


def koreader_position(epub):
    """Where a KOReader reader stands in this EPUB, in KOReader's own notation: an XPointer to the
    fifth character of the first paragraph of the last spine document holding one, and the path
    of that document in the archive."""
    xhtml = "{http://www.w3.org/1999/xhtml}"
    with zipfile.ZipFile(io.BytesIO(epub)) as z:
        spine = spine_documents(z)
        for index in range(len(spine), 0, -1):
            root = ElementTree.fromstring(z.read(spine[index - 1]))
            parents = {child: parent for parent in root.iter() for child in parent}
            para = next((p for p in root.iter(xhtml + "p") if (p.text or "").strip()), None)
            if para is None:
                continue
            steps = []
            node = para
            while node.tag != xhtml + "html":
                parent = parents[node]
                same = [c for c in parent if c.tag == node.tag]
                name = node.tag[len(xhtml):]
                steps.append(f"{name}[{same.index(node) + 1}]" if len(same) > 1 else name)
                node = parent
            # KOReader names the spine document by its place, then the path inside its body.
            path = "/".join(reversed(steps[:-1]))
            return f"/body/DocFragment[{index}]/body/{path}/text().4", spine[index - 1]
    raise AssertionError("no paragraph in any spine document")


def downloaded(j, book_id, account):
    """The EPUB as the server hands it out (after the journey's edits), as a device holds it."""
    status, _, epub = j.whole_download(book_id, account)
    j.check(status == 200 and epub[:2] == b"PK", f"downloading the EPUB of book {book_id}: {status}")
    return epub


def koreader_account(j, account, user, password):
    """The account's KOReader sync account, switched on and mirrored into the web reader."""
    for method, path, body in (("PUT", "/api/v1/koreader-users/me", {"username": user, "password": password}),
                               ("PATCH", "/api/v1/koreader-users/me/sync", {"enabled": True}),
                               ("PATCH", "/api/v1/koreader-users/me/sync-progress-with-folioark", {"enabled": True})):
        status, _, raw = j.request(method, path, account=account, json=body)
        j.check(status in (200, 204), f"{method} {path} as {account}: {status} {raw[:300]!r}")


def kobo_and_koreader(j):
    j.step("the adult's Kobo syncs its shelf, downloads a KEPUB and reports a reading state")
    book = j.books["epub"]
    settings = j.expect(200, "PUT", "/api/v1/kobo-settings", j.adult, {"syncEnabled": True, "twoWayProgressSync": True})
    j.check(settings["syncEnabled"] and settings["twoWayProgressSync"], f"Kobo settings: {settings}")
    shelves = j.expect(200, "GET", "/api/v1/shelves", j.adult)
    kobo_shelf = [s for s in shelves if s["name"] == "Kobo"]
    j.check(len(kobo_shelf) == 1, f"the adult's shelves: {shelves}")
    status, _, raw = j.request("POST", "/api/v1/books/shelves", account=j.adult,
                               json={"bookIds": [book.id], "shelvesToAssign": [kobo_shelf[0]["id"]]})
    j.check(status in (200, 204), f"putting the book on the Kobo shelf: {status} {raw[:300]!r}")

    port = int(j.base.rsplit(":", 1)[1])
    device = KoboDevice(port, settings["token"], KOBO_DEVICE_ID)
    pages, _ = device.full_sync()
    entitlements = [i["NewEntitlement"] for items, _ in pages for i in items if "NewEntitlement" in i]
    ours = [e for e in entitlements if e["BookEntitlement"]["Id"] == str(book.id)]
    listed = [e["BookEntitlement"]["Id"] for e in entitlements]
    j.check(len(ours) == 1, f"the Kobo shelf's book is not synced once: {listed}")
    j.check(all(i == str(book.id) for i in listed if i.isdigit()), f"the Kobo lists books not on its shelf: {listed}")
    metadata = ours[0]["BookMetadata"]
    url = metadata["DownloadUrls"][0]["Url"]
    j.check(metadata["DownloadUrls"][0]["Format"] == "KEPUB", metadata["DownloadUrls"])
    path = "/" + url.split("/", 3)[3]
    j.check(path.startswith(f"/api/kobo/{settings['token']}/v1/books/{book.id}/"), f"download address {url}")

    status, headers, kepub = device.call("GET", path[len(f"/api/kobo/{settings['token']}/v1"):], timeout=120)
    j.check(status == 200, f"the Kobo download: {status} {kepub[:300]!r}")
    j.check(".kepub.epub" in headers.get("content-disposition", ""), f"not a KEPUB: {headers}")
    span, source = kobo_span(kepub)
    with open(os.path.join(j.kepub_dir, "stub.json")) as f:
        runs_log = json.load(f)["log"]
    with open(runs_log) as f:
        conversions = [line for line in f if '"-o"' in line]
    j.check(len(conversions) == 1, f"the converter ran {len(conversions)} times for one download")

    state = {"EntitlementId": str(book.id),
             "CurrentBookmark": {"LastModified": now_kobo(), "ProgressPercent": 63, "ContentSourceProgressPercent": 40,
                                 "Location": {"Value": span, "Type": "KoboSpan", "Source": source}},
             "Statistics": {"LastModified": now_kobo(), "SpentReadingMinutes": 12},
             "StatusInfo": {"LastModified": now_kobo(), "Status": "Reading"}}
    status, answer = device.put_state(book.id, [state])
    j.check(status == 200 and answer["RequestResult"] == "Success", f"the reading state: {status} {answer}")
    status, states = device.get_state(book.id)
    j.check(status == 200 and states[0]["CurrentBookmark"]["ProgressPercent"] == 63, f"the state read back: {states}")

    record = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.adult)
    progress = record.get("epubProgress") or {}
    j.check(progress.get("percentage") == 63, f"the web reader's progress does not follow the Kobo: {progress}")
    j.check(record.get("readStatus") == "READING", f"read status after the Kobo state: {record.get('readStatus')}")

    j.step("KOReader finds the same book by its sampled MD5 and reads the position back")
    koreader_account(j, j.adult, KO_USER, KO_PASSWORD)
    epub = downloaded(j, book.id, j.adult)
    document = partial_md5_of(epub)
    koreader = KOReaderClient(port, KO_USER, KO_PASSWORD)
    # A later second than the Kobo's report: positions are compared by their times, to the second.
    time.sleep(1.1)
    status, _, raw = koreader.authorize()
    j.check(status == 200, f"KOReader authorisation: {status} {raw!r}")
    status, _, raw = koreader.pull(document)
    j.check(status == 200 and json.loads(raw)["document"] == document, f"KOReader's first pull: {status} {raw!r}")
    xpointer, chapter = koreader_position(epub)
    j.check(chapter != source, f"the Kobo and KOReader should stand in different chapters, both are in {chapter}")
    status, _, raw = koreader.push(document, xpointer, 0.71, device="Journey KOReader", device_id="KO-J2")
    j.check(status == 200, f"KOReader's push: {status} {raw!r}")
    status, _, raw = koreader.pull(document)
    answer = json.loads(raw)
    j.check(status == 200 and (answer["document"], answer["progress"], answer["percentage"], answer["device"]) ==
            (document, xpointer, 0.71, "Journey KOReader"), f"KOReader reads back {status} {answer}")
    record = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.adult)
    j.check(abs((record.get("epubProgress") or {}).get("percentage", -1) - 71) < 0.01,
            f"the web reader's progress does not follow KOReader: {record.get('epubProgress')}")
    j.check(record["epubProgress"]["cfi"].startswith("epubcfi("),
            f"KOReader's position did not become the web reader's: {record['epubProgress']}")
    # With two-way sync the Kobo's next look at the book hears of the newer position, as a place
    # in the chapter KOReader stands in (the last; the Kobo had stopped one before).
    status, states = device.get_state(book.id)
    bookmark = states[0]["CurrentBookmark"] if status == 200 and states else {}
    j.check(bookmark.get("ProgressPercent") == 71 and bookmark.get("Location", {}).get("Source") == chapter,
            f"the Kobo does not hear of KOReader's position in {chapter}: {status} {states}")


def now_kobo():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# ---- hostile requests ---------------------------------------------------------------------------

OVERSIZED = 17 * 1024 * 1024  # past every body limit of the API


def send_oversized(j, method, path, token=None, headers=None):
    """A JSON body of 17 MiB sent as a client would, which may stop reading it early: the status, or
    None when the connection was dropped without one."""
    port = int(j.base.rsplit(":", 1)[1])
    conn = http.client.HTTPConnection(served.LOOPBACK, port, timeout=60)
    try:
        conn.putrequest(method, path)
        sent = {"Content-Type": "application/json", "Content-Length": str(OVERSIZED), **(headers or {})}
        if token:
            sent["Authorization"] = "Bearer " + token
        for k, v in sent.items():
            conn.putheader(k, v)
        conn.endheaders()
        chunk = b'{"name":"' + b"x" * (1024 * 1024 - 9)
        try:
            conn.send(chunk)
            filler = b"x" * (1024 * 1024)
            for _ in range(OVERSIZED // len(filler) - 1):
                conn.send(filler)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole body was read: the answer is already there
        try:
            resp = conn.getresponse()
            return resp.status, resp.read()
        except (ConnectionResetError, http.client.RemoteDisconnected):
            return None, b""
    finally:
        conn.close()


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode("latin-1")).decode()}


def says_why(raw):
    """A refusal must say why: a JSON message, or a plain-text one."""
    try:
        body = json.loads(raw)
    except ValueError:
        return bool(re.search(rb"[A-Za-z]{3}", raw))
    if isinstance(body, dict):
        return any(isinstance(body.get(k), str) and body[k].strip() for k in ("message", "error", "detail"))
    return False


def bare(status):
    """A refusal whose protocol gives it no body."""
    return ("bare", status)


def shows_nothing(empty):
    """A request the route answers, as its rules say, with nothing of what was asked for."""
    return lambda status, raw: status == 200 and empty(json.loads(raw))


def first_id(j, path, account):
    rows = j.expect(200, "GET", path, account)
    j.check(rows, f"{path} lists nothing for {account}")
    return rows[0]["id"]


def ensure_recipient(j, account, email):
    """The account's saved recipient of that address (made once, before the table runs)."""
    for row in j.expect(200, "GET", "/api/v2/email/recipients", account):
        if row["email"] == email:
            return row["id"]
    return j.expect(201, "POST", "/api/v2/email/recipients", account, {"email": email, "name": account.username})["id"]


def ensure_provider(j, account, name):
    """The account's own (not shared) mail provider of that name."""
    for row in j.expect(200, "GET", "/api/v2/email/providers", account):
        if row["name"] == name and row["userId"] == account.user_id:
            return row["id"]
    body = {"name": name, "host": "127.0.0.1", "port": 1, "username": f"{account.username}@home.example",
            "password": "not-used-here", "shared": False}
    return j.expect(201, "POST", "/api/v2/email/providers", account, body)["id"]


def hostile_requests(j):
    j.step("hostile requests against the devices', readers', metadata, Komga, mobile and e-mail routes")
    epub, restricted, other = j.books["epub"].id, j.books["restricted"].id, j.books["other"].id
    # What other users own, made before the comparison starts: the adult's reading records come from
    # the browser step, his Kobo token and KOReader account from the devices' step.
    highlight = first_id(j, f"/api/v1/annotations/book/{epub}", j.adult)
    bookmark = first_id(j, f"/api/v1/bookmarks/book/{epub}", j.adult)
    note = first_id(j, f"/api/v2/book-notes/book/{epub}", j.adult)
    adult_kobo = j.expect(200, "GET", "/api/v1/kobo-settings", j.adult)["token"]
    child_kobo = (j.expect(200, "GET", "/api/v1/kobo-settings", j.child) or
                  j.expect(200, "PUT", "/api/v1/kobo-settings", j.child, {"syncEnabled": True}))["token"]
    adult_recipient = ensure_recipient(j, j.adult, "robin-reader@home.example")
    admin_recipient = ensure_recipient(j, j.admin, "admin-reader@home.example")
    admin_provider = ensure_provider(j, j.admin, "admin's own mail")
    adult_provider = ensure_provider(j, j.adult, "robin's own mail")
    file_id = j.expect(200, "GET", f"/api/v1/books/{epub}", j.adult)["primaryFile"]["id"]
    ko = {"x-auth-user": KO_USER, "x-auth-key": KOReaderClient(0, KO_USER, KO_PASSWORD).key}
    koreader_account(j, j.child, CHILD_KO_USER, CHILD_KO_PASSWORD)
    child_ko = {"x-auth-user": CHILD_KO_USER, "x-auth-key": KOReaderClient(0, CHILD_KO_USER, CHILD_KO_PASSWORD).key}
    hidden_document = partial_md5_of(downloaded(j, restricted, j.admin))
    other_document = partial_md5_of(downloaded(j, other, j.admin))
    enable_reading_apps(j)
    komga_user, komga_password = opds_account(j, j.child)
    komga = basic(komga_user, komga_password)
    year = datetime.date.today().year
    a, c, admin = j.adult, j.child, j.admin
    cfi = "epubcfi(/6/4!/4/2/1:0)"

    # (what, method, path, account, JSON body or raw bytes, extra headers, wanted: a status or "4xx"
    # with a message that says why, bare(status), or shows_nothing(test of the JSON answer))
    table = [
        # Other users' ids: the child reaches for the adult's reading records and mail settings.
        ("another's highlight", "GET", f"/api/v1/annotations/{highlight}", c, None, None, 404),
        ("changing another's highlight", "PUT", f"/api/v1/annotations/{highlight}", c, {"note": "mine now"}, None, 404),
        ("deleting another's highlight", "DELETE", f"/api/v1/annotations/{highlight}", c, None, None, 404),
        ("changing another's bookmark", "PUT", f"/api/v1/bookmarks/{bookmark}", c, {"title": "mine"}, None, 404),
        ("deleting another's bookmark", "DELETE", f"/api/v1/bookmarks/{bookmark}", c, None, None, 404),
        ("changing another's note", "PUT", f"/api/v2/book-notes/{note}", c, {"noteContent": "mine"}, None, 404),
        ("deleting another's note", "DELETE", f"/api/v2/book-notes/{note}", c, None, None, 404),
        ("another's recipient", "GET", f"/api/v2/email/recipients/{adult_recipient}", c, None, None, 403),
        ("changing another's recipient", "PUT", f"/api/v2/email/recipients/{adult_recipient}", c,
         {"email": "sam@home.example", "name": "Sam"}, None, 403),
        ("deleting another's recipient", "DELETE", f"/api/v2/email/recipients/{adult_recipient}", c, None, None, 403),
        ("another's recipient as default", "PATCH", f"/api/v2/email/recipients/{adult_recipient}/set-default", c,
         None, None, 403),
        ("changing another's provider", "PUT", f"/api/v2/email/providers/{adult_provider}", c,
         {"name": "x", "host": "127.0.0.1", "port": 2, "username": "u", "password": "p"}, None, 403),
        ("sending to another's recipient", "POST", "/api/v2/email/book", a,
         {"bookId": epub, "providerId": adult_provider, "recipientId": admin_recipient}, None, 403),
        ("sending through another's provider", "POST", "/api/v2/email/book", a,
         {"bookId": epub, "providerId": admin_provider, "recipientId": adult_recipient}, None, 403),
        ("sending another book's file", "POST", "/api/v2/email/book", a,
         {"bookId": other, "providerId": adult_provider, "recipientId": adult_recipient, "bookFileId": file_id},
         None, 404),
        ("taking another's KOReader name", "PUT", "/api/v1/koreader-users/me", c,
         {"username": KO_USER, "password": "sams-password"}, None, 409),
        # Books the child must not see, through every new route that names a book.
        ("a highlight on a hidden book", "POST", "/api/v1/annotations", c,
         {"bookId": restricted, "cfi": cfi, "text": "Hidden"}, None, "4xx"),
        ("a bookmark on a hidden book", "POST", "/api/v1/bookmarks", c, {"bookId": restricted, "cfi": cfi}, None,
         "4xx"),
        ("a note on a hidden book", "POST", "/api/v2/book-notes", c,
         {"bookId": restricted, "cfi": cfi, "noteContent": "Hidden"}, None, "4xx"),
        ("a session on a hidden book", "POST", "/api/v1/reading-sessions", c,
         {"bookId": restricted, "bookType": "EPUB", "startTime": "2026-01-01T10:00:00Z",
            "endTime": "2026-01-01T10:05:00Z", "durationSeconds": 300}, None, "4xx"),
        ("progress in a hidden book", "POST", "/api/v1/books/progress", c,
         {"bookId": restricted, "fileProgress": {"bookFileId": file_id, "progressPercent": 50}}, None, "4xx"),
        ("editing a hidden book without the right", "PUT", f"/api/v1/books/{restricted}/metadata", c,
         {"metadata": {"title": "Mine"}}, None, "4xx"),
        ("editing without the right", "PUT", f"/api/v1/books/{epub}/metadata", a,
         {"metadata": {"title": "Robin's"}}, None, 403),
        ("bulk editing a hidden book", "PUT", "/api/v1/books/bulk-edit-metadata", c,
         {"bookIds": [restricted], "fields": {"publisher": "Sam"}}, None, "4xx"),
        ("locking a hidden book", "PUT", "/api/v1/books/metadata/toggle-all-lock", c,
         {"bookIds": [restricted], "lock": True}, None, "4xx"),
        ("searching metadata for a hidden book", "POST", f"/api/v1/books/{restricted}/metadata/prospective", c,
         {}, None, "4xx"),
        ("merging names without the right", "POST", "/api/v1/books/metadata/manage/consolidate", c,
         {"metadataType": "authors", "targetValues": ["Sam"], "valuesToMerge": ["M. Fenwick"]}, None, "4xx"),
        ("deleting names without the right", "POST", "/api/v1/books/metadata/manage/delete", c,
         {"metadataType": "authors", "valuesToDelete": ["M. Fenwick"]}, None, "4xx"),
        ("mobile status of a hidden book", "PUT", f"/api/mobile/v1/books/{restricted}/status", c,
         {"status": "READ"}, None, "4xx"),
        ("mobile rating of a hidden book", "PUT", f"/api/mobile/v1/books/{restricted}/rating", c,
         {"rating": 5}, None, "4xx"),
        ("mobile record of a hidden book", "GET", f"/api/mobile/v1/books/{restricted}", c, None, None, "4xx"),
        ("mailing a hidden book", "POST", f"/api/v2/email/book/{restricted}", c, None, None, 403),
        ("KOReader position of a hidden book", "GET", f"/api/koreader/syncs/progress/{hidden_document}", None, None,
         child_ko, 404),
        ("KOReader push to a hidden book", "PUT", "/api/koreader/syncs/progress", None,
         {"document": hidden_document, "progress": "/body/DocFragment[1]/body/p", "percentage": 0.5}, child_ko, 404),
        ("KOReader push to the other library's book", "PUT", "/api/koreader/syncs/progress", None,
         {"document": other_document, "percentage": 0.5}, child_ko, 404),
        ("Kobo download of a hidden book", "GET", f"/api/kobo/{child_kobo}/v1/books/{restricted}/download", None,
         None, None, "4xx"),
        ("Kobo rating of a hidden book", "POST", f"/api/kobo/{child_kobo}/v1/products/{restricted}/rating/5", None,
         None, None, 404),
        ("Komga file of a hidden book", "GET", f"/komga/api/v1/books/{restricted}/file", None, None, komga, "4xx"),
        ("Komga page of a hidden book", "GET", f"/komga/api/v1/books/{restricted}/pages/1", None, None, komga,
         "4xx"),
        ("Komga book of the other library", "GET", f"/komga/api/v1/books/{other}", None, None, komga, "4xx"),
        ("Komga library not the child's", "GET", f"/komga/api/v1/libraries/{j.other_library_id}", None, None,
         komga, "4xx"),
        # A library the child may not see is no error there: it simply holds nothing for the child.
        ("statistics of a library not the child's", "GET",
         f"/api/v1/library-stats/summary?libraryId={j.other_library_id}", c, None, None,
         shows_nothing(lambda body: body["totalBooks"] == 0)),
        # Path tricks.
        ("a provider name that climbs", "GET", "/api/v1/books/metadata/detail/..%2f..%2f..%2fetc/passwd", admin,
         None, None, "4xx"),
        ("a Kobo download that climbs", "GET", f"/api/kobo/{adult_kobo}/v1/books/..%2f..%2f..%2fetc%2fpasswd/download",
         None, None, None, "4xx"),
        ("a Kobo token that climbs", "GET", "/api/kobo/..%2f..%2fv1/library/sync", None, None, None, "4xx"),
        ("a Kobo token with a NUL", "GET", f"/api/kobo/{adult_kobo}%00/v1/library/sync", None, None, None, 401),
        ("a KOReader document that climbs", "GET", "/api/koreader/syncs/progress/..%2f..%2f..%2fetc%2fpasswd", None,
         None, ko, 404),
        ("a Komga book id that climbs", "GET", f"/komga/api/v1/books/{epub}%2f..%2f{restricted}/file", None, None,
         komga, "4xx"),
        ("a Komga page number below zero", "GET", f"/komga/api/v1/books/{epub}/pages/-1", None, None, komga, "4xx"),
        ("a reader file outside the book", "GET", f"/api/v1/epub/{epub}/file/..%2f..%2f..%2fetc%2fpasswd", a, None,
         None, "4xx"),
        ("a mobile series name that climbs", "GET", "/api/mobile/v1/series/..%2f..%2fbooks/books", c, None, None,
         shows_nothing(lambda body: body["content"] == [])),
        ("an annotation id that is a path", "DELETE", f"/api/v1/annotations/{highlight}%2f..%2f1", a, None, None,
         "4xx"),
        # Control characters in names and addresses, as raw bytes in a JSON text (which JSON forbids)
        # and in the headers that carry names.
        ("a recipient address with a raw line break", "POST", "/api/v2/email/recipients", a,
         b'{"email":"kid@home.example\r\nBcc: all@elsewhere.example","name":"Kid"}', None, 400),
        ("a recipient name with a raw NUL", "POST", "/api/v2/email/recipients", a,
         b'{"email":"kid@home.example","name":"K\x00id"}', None, 400),
        ("a provider host with a raw line break", "POST", "/api/v2/email/providers", a,
         b'{"name":"n","host":"127.0.0.1\r\nRCPT TO:<x@y>","port":25,"username":"u","password":"p"}', None, 400),
        ("a KOReader name with a raw escape", "PUT", "/api/v1/koreader-users/me", a,
         b'{"username":"robin\x1b[2J","password":"p"}', None, 400),
        ("a highlight note with a raw bell", "POST", "/api/v1/annotations", a,
         b'{"bookId":%d,"cfi":"%s","text":"t","note":"ring\x07"}' % (epub, cfi.encode()), None, 400),
        ("a title with a raw control character", "PUT", f"/api/v1/books/{epub}/metadata", admin,
         b'{"metadata":{"title":"Lan\x01tern"}}', None, 400),
        # A control character in a header value is refused by the HTTP layer before any route.
        ("a KOReader user with a control character", "GET", "/api/koreader/users/auth", None, None,
         {**ko, "x-auth-user": KO_USER + "\x01"}, bare(400)),
        ("a Komga user with a control character", "GET", "/komga/api/v1/libraries", None, None,
         basic(komga_user + "\x01", komga_password), 401),
        # Malformed values in the new routes' queries and bodies.
        ("a week that is a word", "GET", f"/api/v1/user-stats/timeline?year={year}&week=last", a, None, None, 400),
        ("a year that is a word", "GET", "/api/v1/user-stats/heatmap?year=twenty", a, None, None, 400),
        ("a statistics scope that is a word", "GET", "/api/v1/library-stats/summary?libraryId=mine", a, None, None,
         "4xx"),
        ("a mobile status that is none", "PUT", f"/api/mobile/v1/books/{epub}/status", a, {"status": "DEVOURED"},
         None, "4xx"),
        ("a Kobo state that is no JSON", "PUT", f"/api/kobo/{adult_kobo}/v1/library/{epub}/state", None,
         b'{"ReadingStates":[', {"Content-Type": "application/json"}, 400),
        ("a KOReader push without a document", "PUT", "/api/koreader/syncs/progress", None,
         b'{"progress":"/body/DocFragment[1]","percentage":0.5}', {**ko, "Content-Type": "application/json"}, 422),
        ("a device creating an account", "POST", "/api/koreader/users/create", None,
         {"username": "intruder", "password": "x"}, ko, bare(403)),
    ]
    oversized = [
        ("PUT", f"/api/v1/books/{epub}/metadata", admin.token, None),
        ("POST", "/api/v1/annotations", a.token, None),
        ("POST", "/api/v2/email/recipients", a.token, None),
        ("PUT", f"/api/mobile/v1/books/{epub}/status", a.token, None),
        ("PUT", f"/api/kobo/{adult_kobo}/v1/library/{epub}/state", None, None),
        ("PUT", "/api/koreader/syncs/progress", None, ko),
    ]

    catalogue = j.settle()
    store = j.store_snapshot()
    failures = []
    for what, method, path, account, body, headers, want in table:
        if isinstance(body, bytes):
            h = {"Content-Type": "application/json", **(headers or {})}
            status, _, raw = j.request(method, path, account=account, body=body, headers=h)
        else:
            status, _, raw = j.request(method, path, account=account, json=body, headers=headers)
        if callable(want):
            ok = want(status, raw)
        elif isinstance(want, tuple):
            ok = status == want[1]
        else:
            ok = ((400 <= status < 500) if want == "4xx" else status == want) and says_why(raw)
        if not ok:
            failures.append(f"{what}: {method} {path} answered {status}, wanted {want}: {raw[:200]!r}")
    for method, path, token, headers in oversized:
        status, raw = send_oversized(j, method, path, token, headers)
        if status != 413:
            failures.append(f"a 17 MiB body: {method} {path} answered {status}: {raw[:200]!r}")

    from journey2_e2e import changed_tables
    changed = changed_tables(catalogue, j.catalogue_snapshot())
    if changed:
        failures.append(f"the catalogue changed: {changed}")
    if j.store_snapshot() != store:
        failures.append("the store changed")
    j.check(not failures, f"{len(failures)} hostile requests were not refused cleanly:\n  " + "\n  ".join(failures))
