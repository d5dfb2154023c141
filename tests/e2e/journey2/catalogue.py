"""The administrator's catalogue work: a book's title, series and authors fixed through the metadata
API and seen in the file (our EPUB reader, the OPF read with zipfile, epubcheck), in the sidecar and
in the OPDS feed; then a metadata search against the loopback volumes fixture, and a fetched
proposal reviewed and accepted.
"""

import io
import json
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import served
from opds_walk import Walk

OPF_NS = {"opf": "http://www.idpf.org/2007/opf", "dc": "http://purl.org/dc/elements/1.1/"}
FIXED = {"title": "The Lantern Keeper", "seriesName": "Harbour Lights", "seriesNumber": 2,
         "authors": ["Maeve Fenwick", "Olu Fenwick"]}
OPDS_PASSWORD = "opds-second-hour"


def opf_of(epub_bytes):
    """The package document of an EPUB: its title, creators and series as written in the file."""
    with zipfile.ZipFile(io.BytesIO(epub_bytes)) as z:
        container = ET.fromstring(z.read("META-INF/container.xml"))
        rootfile = container.find(".//{urn:oasis:names:tc:opendocument:xmlns:container}rootfile").get("full-path")
        package = ET.fromstring(z.read(rootfile))
    meta = package.find("opf:metadata", OPF_NS)
    series = None
    for m in meta.findall("opf:meta", OPF_NS):
        if m.get("property") == "belongs-to-collection" or m.get("name") == "calibre:series":
            series = (m.text or m.get("content") or "").strip()
    return {"title": meta.findtext("dc:title", namespaces=OPF_NS),
            "creators": [c.text for c in meta.findall("dc:creator", OPF_NS)],
            "series": series}


EPUBCHECK = "/usr/share/java/epubcheck.jar"


def epubcheck(j, path):
    if not shutil.which("java") or not os.path.exists(EPUBCHECK):
        served.missing("epubcheck is not installed: run scripts/setup")
    # A run of seconds: the JIT's first tier and the serial collector do it on half the CPU of
    # the JVM's defaults, which compile and collect on every core.
    proc = subprocess.run(["java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", EPUBCHECK, "-q", path],
                          capture_output=True, text=True, timeout=240)
    j.check(proc.returncode == 0, f"epubcheck of {path}: {proc.stdout[-1500:]} {proc.stderr[-1500:]}")


def opds_account(j, account):
    """An OPDS account of this user (created once), for e-reader apps and the Komga API alike."""
    name = f"{account.username}-reader"
    listed = j.expect(200, "GET", "/api/v2/opds-users", account)
    if not any(u.get("username") == name for u in listed):
        j.expect((200, 201), "POST", "/api/v2/opds-users", account, {"username": name, "password": OPDS_PASSWORD})
    return name, OPDS_PASSWORD


def opds_walk(j, account):
    user, password = opds_account(j, account)
    return Walk(j.base + "/api/v1/opds", user, password).crawl()


def enable_reading_apps(j):
    """The catalogue for e-readers and the Komga API are off until an administrator turns them on."""
    j.expect(200, "PUT", "/api/v1/settings", j.admin,
             [{"name": "OPDS_SERVER_ENABLED", "value": True}, {"name": "KOMGA_API_ENABLED", "value": True}])


def fix_metadata(j):
    book = j.books["epub"]
    enable_reading_apps(j)
    # Edits go back into the EPUB (on by default) and, once turned on, into a sidecar.
    j.expect(200, "PUT", "/api/v1/settings", j.admin, [{"name": "METADATA_PERSISTENCE_SETTINGS", "value": {
        "saveToOriginalFile": {"epub": {"enabled": True, "maxFileSizeInMb": 100}},
        "sidecarSettings": {"enabled": True, "writeOnUpdate": True, "writeOnScan": False, "includeCoverFile": False}}}])
    status, _, original = j.whole_download(book.id, j.admin)
    j.check(status == 200 and opf_of(original)["title"] == book.title, f"the EPUB before the edit: {status}")

    answer = j.expect(200, "PUT", f"/api/v1/books/{book.id}/metadata", j.admin, {"metadata": FIXED})
    got = answer.get("metadata", answer)
    j.check((got.get("title"), got.get("seriesName"), got.get("seriesNumber"), got.get("authors")) ==
            (FIXED["title"], FIXED["seriesName"], FIXED["seriesNumber"], FIXED["authors"]),
            f"the update's answer: {answer}")
    book.title = FIXED["title"]

    j.step("the fix in the file, read back by our reader and epubcheck")

    def rewritten():
        # A download overlapping the write-back's rewrite of the object on s3rver is cut by the
        # server's check: not yet.
        got = j.download(book.id, j.admin)
        if got is None:
            return None
        status, _, raw = got
        return raw if status == 200 and raw != original and opf_of(raw)["title"] == FIXED["title"] else None

    written = j.wait_for("the metadata written back into the EPUB", rewritten)
    opf = opf_of(written)
    j.check(opf["creators"] == FIXED["authors"] and opf["series"] == FIXED["seriesName"], f"the file's OPF: {opf}")
    path = f"{j.work}/fixed.epub"
    with open(path, "wb") as f:
        f.write(written)
    epubcheck(j, path)
    info = j.expect(200, "GET", f"/api/v1/epub/{book.id}/info", j.adult)
    j.check(info["metadata"]["title"] == FIXED["title"], f"our reader's view of the file: {info['metadata']}")
    detail = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.adult)
    j.check(detail["metadata"]["title"] == FIXED["title"] and detail["metadata"]["authors"] == FIXED["authors"],
            f"the book as the adult sees it: {detail['metadata']}")

    j.step("the fix in the sidecar")
    sidecar = j.wait_for("the sidecar", lambda: sidecar_of(j, book.id))
    meta = sidecar.get("metadata", {})
    j.check(meta.get("title") == FIXED["title"] and meta.get("authors") == FIXED["authors"]
            and (meta.get("series") or {}).get("name") == FIXED["seriesName"], f"the sidecar: {sidecar}")
    # Each version of a sidecar goes under a key of its own: "{file}.metadata.v{32 hex}.json".
    j.check(any(f"sidecars/{book.id}/" in key and ".metadata." in key and key.endswith(".json")
                for key in j.store_snapshot()),
            "no sidecar object in the store")

    j.step("the fix in the OPDS feed")
    walk = opds_walk(j, j.adult)
    entry = next((e for e in walk.entries if e["title"] == FIXED["title"]), None)
    j.check(entry is not None, f"OPDS titles: {walk.titles()}")
    j.check(sorted(entry["authors"]) == sorted(FIXED["authors"]), f"OPDS authors: {entry['authors']}")
    j.check("The Lanturn Keper" not in walk.titles(), "the old title is still in the feed")
    epub_link = next(href for title, href, kind in walk.acquisitions() if title == FIXED["title"] and "epub" in kind)
    status, _, body = walk.fetch(epub_link)
    j.check(status == 200 and opf_of(body)["title"] == FIXED["title"], f"the OPDS download: {status}")


def sidecar_of(j, book_id):
    """The book's sidecar document once it carries the fix."""
    status, body = j.api("GET", f"/api/v1/books/{book_id}/sidecar", j.admin)
    document = body.get("data") if status == 200 and isinstance(body, dict) else None
    if document and document.get("metadata", {}).get("title") == FIXED["title"]:
        return document
    return None


def sse_events(raw):
    """The data fields of a text/event-stream body, one JSON value each."""
    out = []
    for block in raw.decode().replace("\r\n", "\n").split("\n\n"):
        data = "\n".join(line[5:].lstrip() for line in block.split("\n") if line.startswith("data:"))
        if data:
            out.append(json.loads(data))
    return out


POND = {"id": "pond-vol-1", "title": "Pond Life", "subtitle": "A Year at the Water's Edge", "authors": ["Noor Reed"],
        "isbn13": "9781914420108", "publisher": "Reedbank Press", "publishedDate": "2019-04-02",
        "description": "Newts, dragonflies and herons through the four seasons of one pond.",
        "pageCount": 48, "categories": ["Nature"], "language": "en"}


def metadata_search(j):
    book = j.books["pdf"]
    j.volumes.add_volume(POND["id"], POND["title"], POND["authors"], isbn13=POND["isbn13"],
                         **{k: v for k, v in POND.items() if k not in ("id", "title", "authors", "isbn13")})
    j.volumes.add_volume("other-vol", "Mountain Life", ["Someone Else"], publisher="Elsewhere")
    j.volumes.take_requests()
    status, headers, raw = j.request("POST", f"/api/v1/books/{book.id}/metadata/prospective", j.admin,
                                     json={"providers": ["Google"], "title": "Pond Life", "author": "Noor Reed"},
                                     timeout=120)
    j.check(status == 200 and headers.get("content-type", "").startswith("text/event-stream"),
            f"metadata search: {status} {headers} {raw[:300]!r}")
    candidates = sse_events(raw)
    found = [c for c in candidates if c.get("title") == "Pond Life"]
    j.check(len(found) == 1, f"candidates: {candidates}")
    candidate = found[0]
    j.check((candidate.get("provider"), candidate.get("googleId"), candidate.get("isbn13"), candidate.get("publisher"))
            == ("Google", POND["id"], POND["isbn13"], POND["publisher"]), f"the candidate: {candidate}")
    j.check(all(c.get("title") != "Mountain Life" for c in candidates), "a volume that does not match was offered")
    asked = j.volumes.take_requests()
    j.check(asked and all(r["path"] == "/books/v1/volumes" for r in asked)
            and any("Pond Life" in r["query"]["q"] for r in asked), f"what the server asked the catalogue: {asked}")

    j.step("a fetched proposal, reviewed and accepted")
    task = j.expect((200, 202), "POST", "/api/v1/tasks/start", j.admin, {
        "taskType": "REFRESH_METADATA_MANUAL", "triggeredByCron": False,
        "options": {"bookIds": [book.id], "refreshType": "BOOKS",
                    "refreshOptions": {"reviewBeforeApply": True, "refreshCovers": False, "providers": ["Google"],
                                       "replaceMode": "REPLACE_ALL"}}})
    j.check(task.get("taskId"), f"the refresh task: {task}")

    def proposals():
        # The review job has an id of its own; the administrator finds it among the jobs.
        for job in j.expect(200, "GET", "/api/metadata/tasks/active", j.admin):
            if job.get("status") == "COMPLETED":
                found = j.expect(200, "GET", f"/api/metadata/tasks/{job['taskId']}", j.admin)
                return found.get("task", found).get("proposals")
        return None

    listed = j.wait_for("the refresh task's proposal", proposals, seconds=60)
    j.check(len(listed) == 1 and listed[0].get("bookId") == book.id, f"proposals: {listed}")
    proposal = listed[0]
    before = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.admin)["metadata"]
    j.check(before.get("publisher") != POND["publisher"], "a proposal under review was applied already")
    task_id = proposal["taskId"]
    j.expect(200, "POST", f"/api/metadata/tasks/{task_id}/proposals/{proposal['proposalId']}/status?status=ACCEPTED",
             j.admin)
    fetched = proposal["metadataJson"]
    if isinstance(fetched, str):
        fetched = json.loads(fetched)
    # Accepting applies what was fetched, as the review screen does with the accepted proposal.
    j.expect(200, "PUT", f"/api/v1/books/{book.id}/metadata", j.admin, {"metadata": {
        k: fetched.get(k) for k in ("title", "subtitle", "publisher", "publishedDate", "description", "isbn13",
                                    "pageCount", "language", "authors", "categories", "googleId")}})
    after = j.expect(200, "GET", f"/api/v1/books/{book.id}", j.admin)["metadata"]
    j.check((after.get("subtitle"), after.get("publisher"), after.get("isbn13"), after.get("googleId")) ==
            (POND["subtitle"], POND["publisher"], POND["isbn13"], POND["id"]), f"the accepted proposal: {after}")
    job = j.expect(200, "GET", f"/api/metadata/tasks/{task_id}", j.admin)
    j.check(job.get("task", job).get("proposals") == [], f"the reviewed task still offers proposals: {job}")
    j.check(j.sql("SELECT status, reviewer_user_id FROM metadata_fetch_proposals WHERE proposal_id = ?",
                  (proposal["proposalId"],)) == [("ACCEPTED", j.admin.user_id)], "the proposal is not marked accepted")
