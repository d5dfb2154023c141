"""The OPDS catalogue of a library of every format in an S3-compatible bucket, as the reading
apps of other projects meet it.

The books are made by outside tools and small writers: EPUBs by the shared EPUB writer (titles
kept exactly as typed, where pandoc would curl an apostrophe), a CBZ by `zip` and a CB7 by `7z` over
ImageMagick pages, an M4B with embedded cover art by ffmpeg, an FB2 written out as the format's
XML; `folioark import` puts them into an s3rver bucket. The checks speak as those readers do:
every feed is validated against the RFC 4287 grammar (atom_rfc4287.rng, not the project's own
relaxed schema), a file's acquisition type, its download's Content-Type and the bucket's object
type (read back with awscli) are one and the same registered type, searches are typed as
readers type names and titles, and covers are fetched as the entries link them.
"""

import base64
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(E2E, "support"))
import served  # noqa: E402

ATOM_SCHEMA = os.path.join(HERE, "atom_rfc4287.rng")
EXE = None
PASSWORD = "opds-formats-1"
ATOM = "{http://www.w3.org/2005/Atom}"
OPF = "{http://www.idpf.org/2007/opf}"
ACQUISITION = "http://opds-spec.org/acquisition"

# The registered or customary type of each format, by the file's extension.
TYPES = {"epub": "application/epub+zip", "cbz": "application/vnd.comicbook+zip", "cb7": "application/x-cb7",
         "m4b": "audio/mp4", "fb2": "application/x-fictionbook+xml"}
TITLES = ["Winter Lights", "Sci-Fi Harbour", "Jean-Luc Rides", "O'Brien at Sea", "C++ for Readers"]
# The author of the first title: a name only the folded search text holds, no title column.
FOLDED_AUTHOR = "Ida Sørensen"
# RFC 3339 date-time: "T" between date and time and a required offset.
RFC3339 = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Served(served.Instance):
    def __init__(self):
        super().__init__(EXE, "folioark-opds-formats-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "opds-formats-secret-0123456789abcdefghijklmnopqrstuvwxyz"})
        self.s3 = None

    def run(self, *args, cwd=None):
        subprocess.run(list(args), check=True, timeout=300, cwd=cwd, capture_output=True)

    def make_library(self):
        books = os.path.join(self.tmp, "books")
        work = os.path.join(self.tmp, "work")
        os.makedirs(books)
        os.makedirs(work)
        for n, title in enumerate(TITLES):
            served.make_epub(os.path.join(books, f"title-{n}.epub"), title, FOLDED_AUTHOR if n == 0 else "Ada Quill")
        for page in (1, 2):
            self.run("convert", "-size", "240x360", "gradient:teal-white", os.path.join(work, f"page{page:02d}.jpg"))
        with open(os.path.join(work, "ComicInfo.xml"), "w") as f:
            f.write("<?xml version=\"1.0\"?>\n<ComicInfo><Title>Harbor Tales 2</Title><Series>Harbor Tales</Series>"
                    "<Number>2</Number><Writer>Ada Quill</Writer></ComicInfo>\n")
        self.run("zip", "-q", "-X", os.path.join(books, "harbor-2.cbz"), "ComicInfo.xml", "page01.jpg", "page02.jpg",
                 cwd=work)
        self.run("7z", "a", "-bd", "-y", os.path.join(books, "gulls.cb7"), "page01.jpg", "page02.jpg", cwd=work)
        art = os.path.join(work, "art.jpg")
        self.run("convert", "-size", "300x300", "gradient:maroon-gold", art)
        self.run("ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                 "-i", art, "-map", "0:a", "-map", "1:v", "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v:0",
                 "attached_pic", "-metadata", "title=Tide Voices", "-metadata", "artist=Nell Reed",
                 "-f", "mp4", os.path.join(books, "tide-voices.m4b"))
        with open(os.path.join(books, "lantern.fb2"), "w", encoding="utf-8") as f:
            f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">"
                    "<description><title-info><genre>prose</genre><author><first-name>Ivo</first-name>"
                    "<last-name>Lamp</last-name></author><book-title>The Lantern</book-title><lang>en</lang>"
                    "</title-info></description><body><section><p>Light.</p></section></body></FictionBook>\n")
        return books

    def start(self):
        self.s3 = served.S3rver(E2E, os.path.join(self.tmp, "s3"))
        self.env.update(self.s3.env())
        books = self.make_library()
        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Main', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/lib1')")
        self.cli("import", books, "--library", "1")
        self.cli("user", "add", "admin", "--password", "admin-pass-1", "--admin")
        self.sql("UPDATE user_permissions SET permission_access_opds = 1")
        self.sql("DELETE FROM app_settings WHERE name = 'opds_server_enabled'")
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('opds', 'opds_server_enabled', 'true')")
        self.serve()
        self.token = self.login("admin", "admin-pass-1")
        status, body = self.api("POST", "/api/v2/opds-users", {"username": "admin-opds", "password": PASSWORD},
                                self.token)
        assert status in (200, 201), body
        self.auth = basic("admin-opds", PASSWORD)

    def opds(self, path, headers=None):
        return self.http("GET", path, headers={"Authorization": self.auth, **(headers or {})})

    def aws(self, *args):
        return self.s3.s3api(*args)

    def stop(self):
        self.stop_server()
        if self.s3:
            self.s3.stop()
        self.close()


SERVED = None


def setUpModule():
    global SERVED
    served.require_tools("xmllint", "convert", "zip", "7z", "ffmpeg", "aws")
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


def validate_atom(body):
    proc = subprocess.run(["xmllint", "--noout", "--relaxng", ATOM_SCHEMA, "-"], input=body, capture_output=True,
                          timeout=60)
    return proc.returncode, proc.stderr.decode(errors="replace")


def entries_by_title(path):
    status, _, body = SERVED.opds(path)
    assert status == 200, (path, status, body[:300])
    return {e.findtext(f"{ATOM}title"): e for e in ET.fromstring(body).findall(f"{ATOM}entry")}


class AtomFeeds(unittest.TestCase):
    def test_every_feed_is_valid_atom(self):
        queue, seen, feeds = ["/api/v1/opds"], {"/api/v1/opds"}, 0
        while queue and feeds < 100:
            path = queue.pop(0)
            status, _, body = SERVED.opds(path)
            self.assertEqual(status, 200, path)
            feeds += 1
            rc, err = validate_atom(body)
            self.assertEqual(rc, 0, f"{path} is not valid Atom: {err}")
            root = ET.fromstring(body)
            for updated in root.iter(f"{ATOM}updated"):
                self.assertRegex(updated.text, RFC3339, path)
                datetime.fromisoformat(updated.text)
            for link in root.iter(f"{ATOM}link"):
                href = link.get("href")
                if link.get("rel") in ("subsection", "next") and href not in seen:
                    seen.add(href)
                    queue.append(href)
        self.assertGreaterEqual(feeds, 8)

    def test_the_series_sits_in_the_package_namespace(self):
        entry = entries_by_title("/api/v1/opds/catalog")["Harbor Tales 2"]
        metas = {m.get("property"): (m.text, m.get("id"), m.get("refines")) for m in entry.findall(f"{OPF}meta")}
        self.assertEqual(metas, {"belongs-to-collection": ("Harbor Tales", "series", None),
                                 "group-position": ("2", None, "#series")})
        self.assertEqual(entry.findall(f"{ATOM}meta"), [])

    def test_an_entry_is_updated_when_its_book_was_added(self):
        (added,), = SERVED.sql("SELECT b.added_on FROM book b JOIN book_metadata m ON m.book_id = b.id "
                               "WHERE m.title = 'The Lantern'")
        entry = entries_by_title("/api/v1/opds/catalog")["The Lantern"]
        self.assertEqual(datetime.fromisoformat(entry.findtext(f"{ATOM}updated")),
                         datetime.fromisoformat(added + "+00:00"))


class MediaTypes(unittest.TestCase):
    def test_link_download_and_object_name_one_type(self):
        status, _, body = SERVED.opds("/api/v1/opds/catalog?size=100")
        self.assertEqual(status, 200)
        objects = {o["Key"] for o in SERVED.aws("list-objects-v2", "--bucket", SERVED.s3.bucket).get("Contents", [])}
        files = {fid: name for fid, name in SERVED.sql("SELECT id, file_name FROM book_file")}
        seen = set()
        for entry in ET.fromstring(body).findall(f"{ATOM}entry"):
            for link in entry.findall(f"{ATOM}link"):
                if link.get("rel") != ACQUISITION:
                    continue
                href = link.get("href")
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)
                file_id = int(query["fileId"][0])
                ext = files[file_id].rsplit(".", 1)[-1].lower()
                want = TYPES[ext]
                seen.add(ext)
                self.assertEqual(link.get("type"), want, f"{href}: the link")
                status, headers, _ = SERVED.opds(href)
                self.assertEqual(status, 200, href)
                self.assertEqual(headers["content-type"], want, f"{href}: the download")
                book_id = href.split("/")[4]
                key = next(k for k in objects if k.startswith(f"books/{book_id}/{file_id}."))
                head = SERVED.aws("head-object", "--bucket", SERVED.s3.bucket, "--key", key)
                self.assertEqual(head.get("ContentType"), want, f"{key}: the stored object")
        self.assertEqual(seen, set(TYPES), "every format was linked")


class Search(unittest.TestCase):
    def titles(self, q):
        status, _, body = SERVED.opds("/api/v1/opds/catalog?q=" + urllib.parse.quote(q))
        return status, sorted(e.findtext(f"{ATOM}title") for e in ET.fromstring(body).findall(f"{ATOM}entry")) \
            if status == 200 else body

    def test_queries_as_readers_type_them(self):
        cases = [
            ("an author's ø as typed", "Sørensen", ["Winter Lights"]),
            ("and without it", "Sorensen", ["Winter Lights"]),
            ("capitals folded", "IDA SØRENSEN", ["Winter Lights"]),
            ("a hyphenated genre", "sci-fi", ["Sci-Fi Harbour"]),
            ("a hyphenated name", "Jean-Luc", ["Jean-Luc Rides"]),
            ("an apostrophe", "O'Brien", ["O'Brien at Sea"]),
            ("plus signs", "C++", ["C++ for Readers"]),
            ("an unbalanced quote", '"Harbour', ["Sci-Fi Harbour"]),
            ("a phrase still a phrase", '"at sea"', ["O'Brien at Sea"]),
            ("a prefix still a prefix", "Søren*", ["Winter Lights"]),
            ("an operator still an operator", "Harbour OR Lantern", ["Sci-Fi Harbour", "The Lantern"]),
            ("no word at all", "&&", []),
        ]
        for why, q, want in cases:
            status, got = self.titles(q)
            self.assertEqual(status, 200, f"{why}: {q!r}: {got!r}")
            self.assertEqual(got, want, f"{why}: {q!r}")

    def test_the_web_search_finds_the_same(self):
        ids = {title: book for book, title in SERVED.sql("SELECT book_id, title FROM book_metadata")}
        for q, title in (("Sørensen", "Winter Lights"), ("sci-fi", "Sci-Fi Harbour"), ("Jean-Luc", "Jean-Luc Rides"),
                         ("O'Brien", "O'Brien at Sea"), ("C++", "C++ for Readers")):
            status, answer = SERVED.api("GET", "/api/v1/search?q=" + urllib.parse.quote(q), token=SERVED.token)
            self.assertEqual(status, 200, f"{q!r}: {answer}")
            self.assertIn(ids[title], [b["id"] for b in answer["books"]], q)


class Covers(unittest.TestCase):
    def test_an_audiobooks_embedded_art_is_its_cover(self):
        (hash_,), = SERVED.sql("SELECT b.audiobook_cover_hash FROM book b JOIN book_metadata m ON m.book_id = b.id "
                               "WHERE m.title = 'Tide Voices'")
        self.assertIsNotNone(hash_, "the import keeps the M4B's art")
        entry = entries_by_title("/api/v1/opds/catalog")["Tide Voices"]
        links = {l.get("rel"): l.get("href") for l in entry.findall(f"{ATOM}link")}
        for rel in ("http://opds-spec.org/image", "http://opds-spec.org/image/thumbnail"):
            status, headers, body = SERVED.opds(links[rel])
            self.assertEqual(status, 200, f"{rel}: {body[:200]!r}")
            self.assertEqual(headers["content-type"], "image/jpeg", rel)
            self.assertEqual(body[:3], b"\xff\xd8\xff", rel)
            self.assertEqual(headers["etag"], f'"{hash_}"', rel)
            self.assertEqual(SERVED.opds(links[rel], {"If-None-Match": headers["etag"]})[0], 304, rel)

    def test_no_answer_names_a_storage_key_or_a_path(self):
        (gone,), = SERVED.sql("SELECT book_id FROM book_metadata WHERE title = 'The Lantern'")
        (file_id, name), = SERVED.sql("SELECT id, file_name FROM book_file WHERE book_id = ?", (gone,))
        objects = [o["Key"] for o in SERVED.aws("list-objects-v2", "--bucket", SERVED.s3.bucket).get("Contents", [])]
        key = next(k for k in objects if k.startswith(f"books/{gone}/{file_id}."))
        # The object comes back afterwards, type and all, for the other tests.
        kept = os.path.join(SERVED.tmp, "kept-object")
        kind = SERVED.aws("get-object", "--bucket", SERVED.s3.bucket, "--key", key, kept)["ContentType"]
        SERVED.aws("delete-object", "--bucket", SERVED.s3.bucket, "--key", key)
        self.addCleanup(SERVED.aws, "put-object", "--bucket", SERVED.s3.bucket, "--key", key, "--body", kept,
                        "--content-type", kind)
        bearer = {"Authorization": "Bearer " + SERVED.token}
        cases = [
            ("an OPDS cover of a book without one", f"/api/v1/opds/{gone}/cover?0", {"Authorization": SERVED.auth}),
            ("an OPDS download of a lost file", f"/api/v1/opds/{gone}/download?fileId={file_id}",
             {"Authorization": SERVED.auth}),
            ("the web reader's content of a lost file", f"/api/v1/books/{gone}/content", bearer),
            ("the web download of a lost file", f"/api/v1/books/{gone}/files/{file_id}/download", bearer),
            ("a thumbnail never made", f"/api/v1/media/book/{gone}/thumbnail", bearer),
        ]
        for why, path, headers in cases:
            status, _, body = SERVED.http("GET", path, headers=headers)
            self.assertEqual(status, 404, f"{why}: {body[:200]!r}")
            text = body.decode(errors="replace")
            for leak in ("thumbnails/", "covers/", "books/", key, name, SERVED.tmp, "/lib1"):
                self.assertNotIn(leak, text, f"{why}: {text}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit("usage: opds_formats_e2e_test.py FOLIOARK_EXECUTABLE")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
