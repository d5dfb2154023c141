"""The Komga-compatible API of a served instance, as a comic reader app walks it.

Comics are CBZ archives made here with ImageMagick pages and a ComicInfo.xml, zipped by
`zip`, and imported by `folioark import`. The client below speaks the protocol with
http.client and HTTP Basic credentials of an OPDS account: it reads the account, lists
libraries, pages through series, opens a series with its thumbnail and books, opens a book,
its page list, a page image and its file, and checks the protocol's paths that this server
does not offer.
"""

import base64
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import served  # noqa: E402

EXE = None
PASSWORD = "komga-secret-1"
SERIES = "Harbor Tales: Deep"
ISSUES = 3


class KomgaClient:
    """What a reader app needs of the protocol: JSON GETs with Basic credentials, raw bytes."""

    def __init__(self, port, user, password):
        self.port = port
        self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    def raw(self, path, method="GET", headers=None, auth=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            h = dict(headers or {})
            if auth:
                h["Authorization"] = self.auth
            conn.request(method, "/komga/api" + path, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def get(self, path, **kw):
        status, headers, body = self.raw(path, **kw)
        return status, headers, (json.loads(body) if body else None)

    def me(self):
        return self.get("/v2/users/me")[2]

    def libraries(self):
        return self.get("/v1/libraries")[2]

    def series_page(self, library_id, page, size=20):
        return self.get(f"/v1/series?library_id={library_id}&page={page}&size={size}")[2]

    def all_series(self, library_id, size):
        page, out = 0, []
        while True:
            p = self.series_page(library_id, page, size)
            out.extend(p["content"])
            if p["last"]:
                return out, p
            page += 1


class Served(served.Instance):
    def __init__(self):
        super().__init__(EXE, "folioark-komga-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "komga-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"})
        self.sources = {}

    def make_comic(self, directory, name, series, number, title, colour):
        work = os.path.join(self.tmp, "work-" + name)
        os.makedirs(work)
        for page in (1, 2):
            subprocess.run(["convert", "-size", "240x360", f"gradient:{colour}-white",
                            os.path.join(work, f"page{page:02d}.jpg")], check=True, timeout=120)
        with open(os.path.join(work, "ComicInfo.xml"), "w") as f:
            f.write(f"<?xml version=\"1.0\"?>\n<ComicInfo><Title>{title}</Title><Series>{series}</Series>"
                    f"<Number>{number}</Number><Writer>Ada Quill</Writer></ComicInfo>\n")
        target = os.path.join(directory, name + ".cbz")
        subprocess.run(["zip", "-q", "-X", target, "ComicInfo.xml", "page01.jpg", "page02.jpg"], cwd=work, check=True,
                       timeout=120)
        with open(target, "rb") as f:
            self.sources[name + ".cbz"] = f.read()

    def start(self):
        comics = os.path.join(self.tmp, "comics")
        os.makedirs(comics)
        colours = ["navy", "maroon", "olive", "teal"]
        for n in range(1, ISSUES + 1):
            self.make_comic(comics, f"harbor-{n}", SERIES, n, f"Harbor Tales {n}", colours[n % 4])
        self.make_comic(comics, "lone", "Lone Gull", 1, "Lone Gull", "purple")
        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Comics', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/comics')")
        self.sql("INSERT INTO library (id, name, icon) VALUES (2, 'Elsewhere', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (2, 2, '/elsewhere')")
        self.cli("import", comics, "--library", "1")
        self.cli("user", "add", "admin", "--password", "admin-pass-1", "--admin")
        self.cli("user", "add", "reader", "--password", "reader-pass-1")
        self.sql("UPDATE user_permissions SET permission_access_opds = 1")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) SELECT id, 1 FROM users WHERE username = 'reader'")
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('komga', 'komga_api_enabled', 'true')")
        self.serve()
        self.clients = {}
        for user in ("admin", "reader"):
            token = self.login(user, f"{user}-pass-1")
            status, body = self.api("POST", "/api/v2/opds-users", {"username": f"{user}-app", "password": PASSWORD},
                                    token)
            assert status in (200, 201), body
            self.clients[user] = KomgaClient(self.port, f"{user}-app", PASSWORD)

    def stop(self):
        self.close()


SERVED = None


def setUpModule():
    global SERVED
    served.require_tools("convert", "zip")
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


# The date-time members of the protocol's records, wherever they sit in an answer.
TIME_KEYS = {"created", "lastModified", "fileLastModified", "createdDate", "lastModifiedDate", "readDate"}
# RFC 3339: full-date "T" full-time with a required offset. Python's own ISO reader alone would
# take a space for the "T" and a missing offset, which the apps' strict readers refuse.
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})")


def date_times(answer):
    """(key, value) of every date-time member of a JSON answer, walked with a stack."""
    out, stack = [], [answer]
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            for key, member in value.items():
                if key in TIME_KEYS:
                    out.append((key, member))
                else:
                    stack.append(member)
        elif isinstance(value, list):
            stack.extend(value)
    return out


def parse_rfc3339(text):
    """The instant a strict ISO-8601 date-time names; ValueError for any other text."""
    if not isinstance(text, str) or not RFC3339.fullmatch(text):
        raise ValueError(f"not an RFC 3339 date-time: {text!r}")
    # Fields out of range (month 13, 24:00, February 30) fail here.
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


# What a reader app's decoder requires of every listing: each member present with its type, as
# a decoder with non-optional fields and unknown keys ignored reads the page.
PAGE_MEMBERS = {"content": list, "totalElements": int, "totalPages": int, "number": int, "size": int, "first": bool,
                "last": bool, "empty": bool, "numberOfElements": int, "pageable": dict, "sort": dict}
SORT_MEMBERS = {"empty": bool, "sorted": bool, "unsorted": bool}
PAGEABLE_MEMBERS = {"sort": dict, "offset": int, "pageNumber": int, "pageSize": int, "paged": bool, "unpaged": bool}


def decode_members(value, members, where):
    if not isinstance(value, dict):
        raise ValueError(f"{where}: expected an object, got {type(value).__name__}")
    for key, kind in members.items():
        if key not in value:
            raise ValueError(f"{where}: missing field {key!r}")
        # bool is an int in Python; the decoder keeps them apart.
        if not isinstance(value[key], kind) or (kind is int and isinstance(value[key], bool)):
            raise ValueError(f"{where}.{key}: expected {kind.__name__}, got {value[key]!r}")


def decode_page(answer):
    """The page as the app's decoder reads it, or ValueError where the decode fails."""
    decode_members(answer, PAGE_MEMBERS, "page")
    decode_members(answer["sort"], SORT_MEMBERS, "page.sort")
    decode_members(answer["pageable"], PAGEABLE_MEMBERS, "page.pageable")
    decode_members(answer["pageable"]["sort"], SORT_MEMBERS, "page.pageable.sort")
    return answer


def series_id(library_id, name):
    key = "".join(c if (c.isascii() and c.isalnum()) else "-" for c in name.lower())
    return f"{library_id}-{key}"


class ReaderAppWalk(unittest.TestCase):
    def test_walk_a_library_end_to_end(self):
        app = SERVED.clients["reader"]
        me = app.me()
        self.assertEqual(me["roles"], ["USER"])
        self.assertFalse(me["sharedAllLibraries"])
        self.assertEqual(me["sharedLibrariesIds"], ["1"])
        self.assertEqual(list(me), ["id", "email", "roles", "sharedAllLibraries", "sharedLibrariesIds", "labelsAllow",
                                    "labelsExclude"])

        libraries = app.libraries()
        self.assertEqual([(l["id"], l["name"], l["root"]) for l in libraries], [("1", "Comics", "/comics")])
        self.assertEqual(list(libraries[0]), sorted(libraries[0]), "keys in byte order")

        # Page through the series one at a time, as an app with a small page does.
        series, last_page = app.all_series("1", 1)
        self.assertEqual(last_page["totalElements"], 2)
        self.assertEqual(last_page["totalPages"], 2)
        by_id = {s["id"]: s for s in series}
        harbor = by_id[series_id(1, SERIES)]
        self.assertEqual(harbor["booksCount"], ISSUES)
        self.assertEqual(harbor["libraryId"], "1")
        self.assertEqual(harbor["booksMetadata"]["authors"][0], {"name": "Ada Quill", "role": "writer"})
        lone = by_id[series_id(1, "Lone Gull")]
        self.assertTrue(lone["oneshot"])

        status, _, detail = app.get(f"/v1/series/{harbor['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(detail["id"], harbor["id"])

        # The series thumbnail, revalidated only by its exact tag.
        status, headers, image = app.raw(f"/v1/series/{harbor['id']}/thumbnail")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "image/jpeg")
        self.assertEqual(image[:2], b"\xff\xd8")
        tag = headers["etag"]
        self.assertEqual(app.raw(f"/v1/series/{harbor['id']}/thumbnail", headers={"If-None-Match": tag})[0], 304)
        self.assertEqual(app.raw(f"/v1/series/{harbor['id']}/thumbnail", headers={"If-None-Match": "W/" + tag})[0], 200)
        self.assertEqual(app.raw(f"/v1/series/{harbor['id']}/thumbnail",
                                 headers={"If-None-Match": f"{tag}, \"other\""})[0], 200)

        status, _, books = app.get(f"/v1/series/{harbor['id']}/books?page=0&size=20")
        self.assertEqual(status, 200)
        self.assertEqual(books["totalElements"], ISSUES)
        self.assertEqual([b["number"] for b in books["content"]], [1, 2, 3])
        self.assertEqual([b["metadata"]["numberSort"] for b in books["content"]], [1.0, 2.0, 3.0])
        for b in books["content"]:
            self.assertEqual(b["seriesId"], harbor["id"])
            self.assertEqual(b["media"]["mediaType"], "application/x-cbz")
            self.assertEqual(b["media"]["pagesCount"], 1)
            self.assertNotIn("readProgress", b)

        first = books["content"][0]
        status, _, book = app.get(f"/v1/books/{first['id']}")
        self.assertEqual(status, 200)
        self.assertEqual(book["name"], "Harbor Tales 1")
        status, _, pages = app.get(f"/v1/books/{first['id']}/pages")
        self.assertEqual(status, 200)
        self.assertEqual(len(pages), 1)
        self.assertEqual(list(pages[0]),
                         ["number", "fileName", "mediaType", "width", "height", "fileSize", "sizeBytes", "size"])
        self.assertEqual(pages[0]["sizeBytes"], book["sizeBytes"])
        self.assertEqual(pages[0]["mediaType"], "application/x-cbz")
        status, headers, page_image = app.raw(f"/v1/books/{first['id']}/pages/1")
        self.assertEqual(status, 200)
        self.assertEqual(page_image[:2], b"\xff\xd8")

        # The whole file, Range or not; its bytes are the stored payload's.
        stored_hash = SERVED.sql("SELECT COALESCE(current_hash, initial_hash) FROM book_file WHERE book_id = ?",
                                 (int(first["id"]),))[0][0]
        for extra in ({}, {"Range": "bytes=0-9"}):
            status, headers, body = app.raw(f"/v1/books/{first['id']}/file", headers=extra)
            self.assertEqual(status, 200, extra)
            self.assertEqual(int(headers["content-length"]), len(body))
            self.assertTrue(headers["content-disposition"].startswith("attachment"))
            self.assertEqual(hashlib.sha256(body).hexdigest(), stored_hash)
        self.assertEqual(pages[0]["fileName"] in SERVED.sources, True)

        # HEAD on the GET routes answers the headers alone.
        for path in ("/v1/libraries", f"/v1/books/{first['id']}", f"/v1/books/{first['id']}/file"):
            status, _, body = app.raw(path, method="HEAD")
            self.assertEqual((status, body), (200, b""), path)

        # The home screen asks for what this server does not offer.
        for method, path in (("GET", "/v1/books/ondeck"), ("GET", "/v1/series/new"), ("GET", "/v1/series/updated"),
                             ("GET", "/v1/readlists"), ("POST", "/v1/books/list")):
            status, _, body = app.get(path, method=method)
            self.assertEqual(status, 501, path)
            self.assertEqual(body["message"], "Not Implemented")
            self.assertEqual(body["status"], 501)

    def test_the_app_opens_a_series_and_its_filters_unpaged(self):
        app = SERVED.clients["reader"]
        harbor = series_id(1, SERIES)
        # The requests the app makes when a series is opened, with the filters it adds.
        for path, count in ((f"/v1/series/{harbor}/books?unpaged=true&media_status=READY&deleted=false", ISSUES),
                            ("/v1/collections?unpaged=true", 0),
                            ("/v1/series?unpaged=true&library_id=1", 2)):
            status, _, answer = app.get(path)
            self.assertEqual(status, 200, path)
            try:
                page = decode_page(answer)
            except ValueError as e:
                self.fail(f"{path}: {e}")
            self.assertEqual(len(page["content"]), count, path)
            self.assertEqual((page["totalElements"], page["numberOfElements"]), (count, count), path)
            self.assertEqual((page["number"], page["totalPages"], page["first"], page["last"]), (0, 1, True, True), path)
            self.assertTrue(page["pageable"]["unpaged"], path)
        _, _, books = app.get(f"/v1/series/{harbor}/books?unpaged=true&media_status=READY&deleted=false")
        self.assertEqual([b["number"] for b in books["content"]], [1, 2, 3], "the chapters the app lists")

    def test_every_date_time_is_a_strict_iso_8601_utc_time(self):
        app = SERVED.clients["admin"]
        # A collection, as a magic shelf of the account's owner.
        owner = SERVED.sql("SELECT id FROM users WHERE username = 'admin'")[0][0]
        SERVED.sql("INSERT INTO magic_shelf (user_id, name, filter_json) VALUES (?, 'Picks', '{}')", (owner,))
        self.addCleanup(SERVED.sql, "DELETE FROM magic_shelf WHERE name = 'Picks'")
        (book_id, added_on), = SERVED.sql(
            "SELECT b.id, b.added_on FROM book b JOIN book_metadata m ON m.book_id = b.id WHERE m.title = 'Lone Gull'")
        harbor = series_id(1, SERIES)
        seen = {}
        for path in ("/v1/libraries", "/v1/libraries/1", "/v1/series?unpaged=true", f"/v1/series/{harbor}",
                     f"/v1/series/{harbor}/books", "/v1/books?size=50", f"/v1/books/{book_id}", "/v1/collections",
                     "/v1/collections?unpaged=true"):
            status, _, answer = app.get(path)
            self.assertEqual(status, 200, path)
            for key, value in date_times(answer):
                try:
                    instant = parse_rfc3339(value)
                except ValueError as e:
                    self.fail(f"{path}: {key}: {e}")
                self.assertEqual(instant.utcoffset(), timedelta(0), f"{path}: {key} = {value}")
                seen.setdefault(path, set()).add(key)
        for path in (f"/v1/series/{harbor}", "/v1/series?unpaged=true"):
            self.assertEqual(seen.get(path), {"created", "lastModified", "fileLastModified"}, path)
        for path in (f"/v1/books/{book_id}", "/v1/books?size=50", f"/v1/series/{harbor}/books"):
            self.assertEqual(seen.get(path), {"created", "lastModified", "fileLastModified"}, path)
        for path in ("/v1/collections", "/v1/collections?unpaged=true"):
            self.assertEqual(seen.get(path), {"createdDate", "lastModifiedDate"}, path)

        # The time is the stored one: the book's addition, a UTC time kept without a zone.
        _, _, book = app.get(f"/v1/books/{book_id}")
        stored = datetime.fromisoformat(added_on).replace(tzinfo=timezone.utc)
        for value in (book["created"], book["lastModified"], book["fileLastModified"], book["metadata"]["created"]):
            self.assertEqual(parse_rfc3339(value), stored, value)

    def test_listing_paging_edges(self):
        app = SERVED.clients["admin"]
        status, _, page = app.get("/v1/books?size=2&page=1")
        self.assertEqual(status, 200)
        self.assertEqual(page["totalElements"], ISSUES + 1)
        self.assertEqual((page["number"], page["size"], page["numberOfElements"]), (1, 2, 2))
        self.assertTrue(page["last"])
        self.assertFalse(page["first"])
        status, _, page = app.get("/v1/series?page=7&clean=true")
        self.assertNotIn("content", page)
        self.assertTrue(page["empty"])
        status, _, series = app.get("/v1/series?unpaged=true&clean=true")
        series = decode_page(series)
        self.assertFalse(any(k.endswith("Lock") for k in series["content"][0]["metadata"]))
        status, _, body = app.raw("/v1/series?page=1&page=2")
        self.assertEqual(status, 400)
        self.assertIn(b"duplicate field `page`", body)

    def test_credentials_and_switch(self):
        app = SERVED.clients["reader"]
        self.assertEqual(app.raw("/v1/libraries", auth=False)[0], 401)
        wrong = KomgaClient(SERVED.port, "reader-app", "wrong")
        status, _, body = wrong.get("/v1/libraries")
        self.assertEqual((status, body["message"]), (401, "Invalid OPDS credentials"))
        self.assertEqual(app.get("/v1/libraries/2")[0], 404)
        SERVED.sql("UPDATE app_settings SET val = 'false' WHERE category = 'komga'")
        try:
            status, _, body = app.get("/v1/libraries")
            self.assertEqual((status, body["message"]), (403, "Komga API is disabled"))
        finally:
            SERVED.sql("UPDATE app_settings SET val = 'true' WHERE category = 'komga'")
        self.assertEqual(app.get("/v1/libraries")[0], 200)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: komga_client_test.py FOLIOARK_EXECUTABLE")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
