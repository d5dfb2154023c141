"""The OPDS catalogue of a served instance, as a reading app meets it.

Books are generated EPUBs (most with a cover drawn by ImageMagick, one made by pandoc without
one) imported by `folioark import`; the OPDS accounts are made through the accounts API. A
crawler starts at the root and follows every navigation and paging link: each feed must be
served with its media type, validate against a RELAX NG schema of the Atom and OPDS shapes,
parse with feedparser, keep its ids unique and its paging numbers consistent. Every acquisition
link is downloaded and its bytes compared with the stored SHA-256; every cover is fetched and
revalidated with its entity tag.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import served  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
MAKE_EPUBS = os.path.join(ROOT, "bench", "ingest", "make_epubs.py")
FEED_SCHEMA = os.path.join(HERE, "opds_feed.rng")
# Atom itself, transcribed from RFC 4287: what any Atom parser accepts, stricter than the above.
ATOM_SCHEMA = os.path.join(HERE, "atom_rfc4287.rng")
SEARCH_SCHEMA = os.path.join(HERE, "opensearch.rng")
EXE = None

NAV = "application/atom+xml;profile=opds-catalog;kind=navigation;charset=utf-8"
ACQ = "application/atom+xml;profile=opds-catalog;kind=acquisition;charset=utf-8"
OSD = "application/opensearchdescription+xml;charset=utf-8"
ATOM = "{http://www.w3.org/2005/Atom}"
OS = "{http://a9.com/-/spec/opensearch/1.1/}"
BOOKS_WITH_COVER = 23
PASSWORD = "opds-secret-1"
# Characters XML cannot carry: C0 controls, U+FFFE and U+FFFF; the catalogue also gets a byte
# that is no UTF-8 at all, which the feed writes as U+FFFD.
CONTROL_TITLE = "Bell\x01Tower\x0b of\x1f Ash\ufffe\uffff"

try:
    import feedparser
except ImportError:
    feedparser = None


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Served(served.Instance):
    """folioark serve on a fresh data directory with an imported library."""

    def __init__(self):
        super().__init__(EXE, "folioark-opds-", {
            "LOG_LEVEL": "warn", "ROOT_LOG_LEVEL": "warn",
            "JWT_SECRET": "opds-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"})

    def make_books(self):
        books = os.path.join(self.tmp, "books")
        cover = os.path.join(self.tmp, "cover.jpg")
        subprocess.run(["convert", "-size", "300x450", "gradient:navy-gold", cover], check=True, timeout=120)
        subprocess.run([sys.executable, MAKE_EPUBS, books, str(BOOKS_WITH_COVER), "--cover", cover], check=True,
                       timeout=300)
        served.pandoc_epub(self.tmp, os.path.join(books, "plain.epub"), "Salt & Stone", "José Ortega", "Text.")
        return books

    def start(self):
        books = self.make_books()
        self.cli("db", "migrate")
        self.sql("INSERT INTO library (id, name, icon) VALUES (1, 'Main', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (1, 1, '/lib1')")
        self.sql("INSERT INTO library (id, name, icon) VALUES (2, 'Other', 'book')")
        self.sql("INSERT INTO library_path (id, library_id, path) VALUES (2, 2, '/lib2')")
        self.cli("import", books, "--library", "1")
        self.cli("user", "add", "admin", "--password", "admin-pass-1", "--admin")
        self.cli("user", "add", "reader", "--password", "reader-pass-1")
        self.sql("UPDATE user_permissions SET permission_access_opds = 1")
        self.sql("INSERT INTO user_library_mapping (user_id, library_id) "
                 "SELECT id, 2 FROM users WHERE username = 'reader'")
        # A title with control characters, as a hand-edited catalogue or a careless tool may leave it.
        self.sql("UPDATE book_metadata SET title = ? || CAST(X'FF' AS TEXT) "
                 "WHERE book_id = (SELECT MIN(book_id) FROM book_metadata)", (CONTROL_TITLE,))
        # Shelves of the administrator: a public one holding three books, a private one, and a
        # public magic shelf whose rule asks for membership in the public shelf.
        self.sql("INSERT INTO shelf (id, user_id, name, icon, is_public) "
                 "SELECT 1, id, 'Beach', 'book', 1 FROM users WHERE username = 'admin'")
        self.sql("INSERT INTO shelf (id, user_id, name, icon, is_public) "
                 "SELECT 2, id, 'Private', 'book', 0 FROM users WHERE username = 'admin'")
        self.sql("INSERT INTO book_shelf_mapping (book_id, shelf_id) SELECT id, 1 FROM book ORDER BY id LIMIT 3")
        self.sql("INSERT INTO magic_shelf (id, user_id, name, filter_json, is_public) "
                 "SELECT 1, id, 'On the beach', ?, 1 FROM users WHERE username = 'admin'",
                 (json.dumps({"join": "and", "rules": [{"field": "shelf", "operator": "includes_all", "value": [1]}]}),))
        self.set_gate([("opds", "true")])
        self.serve()
        self.accounts, self.tokens = {}, {}
        for user, password in (("admin", "admin-pass-1"), ("reader", "reader-pass-1")):
            token = self.login(user, password)
            self.tokens[user] = token
            status, body = self.api("POST", "/api/v2/opds-users", {"username": f"{user}-opds", "password": PASSWORD},
                                    token)
            assert status in (200, 201), body
            self.accounts[user] = basic(f"{user}-opds", PASSWORD)

    def set_gate(self, rows):
        self.sql("DELETE FROM app_settings WHERE name = 'opds_server_enabled'")
        for category, value in rows:
            self.sql("INSERT INTO app_settings (category, name, val) VALUES (?, 'opds_server_enabled', ?)",
                     (category, value))

    def request(self, path, method="GET", body=None, headers=None, auth=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=body.encode() if isinstance(body, str) else body)
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        if auth:
            req.add_header("Authorization", auth)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def stop(self):
        self.close()


SERVED = None


def setUpModule():
    global SERVED
    served.require_tools("xmllint", "convert", "pandoc")
    if feedparser is None:
        served.missing("python3-feedparser is not installed: run scripts/setup")
    SERVED = served.started(Served())


def tearDownModule():
    if SERVED:
        SERVED.stop()


def xmllint(schema, body):
    proc = subprocess.run(["xmllint", "--noout", "--relaxng", schema, "-"], input=body, capture_output=True,
                          timeout=60)
    return proc.returncode, proc.stderr.decode(errors="replace")


class Crawl(unittest.TestCase):
    """Every feed reachable from the root, every download and every cover."""

    def fetch_feed(self, path, auth):
        status, headers, body = SERVED.request(path, auth=auth)
        self.assertEqual(status, 200, f"{path}: {body[:300]!r}")
        kind = headers["Content-Type"]
        self.assertIn(kind, (NAV, ACQ), path)
        for schema in (FEED_SCHEMA, ATOM_SCHEMA):
            rc, err = xmllint(schema, body)
            self.assertEqual(rc, 0, f"{path} does not validate against {os.path.basename(schema)}: {err}")
        parsed = feedparser.parse(body)
        self.assertFalse(parsed.bozo, f"{path}: {parsed.get('bozo_exception')}")
        root = ET.fromstring(body)
        ids = [e.findtext(f"{ATOM}id") for e in root.findall(f"{ATOM}entry")]
        self.assertEqual(len(ids), len(set(ids)), f"{path}: repeated entry ids")
        self.assertEqual(len(parsed.entries), len(ids), path)
        return kind, root, parsed

    def check_paging(self, path, root):
        total = int(root.findtext(f"{OS}totalResults"))
        start = int(root.findtext(f"{OS}startIndex"))
        per_page = int(root.findtext(f"{OS}itemsPerPage"))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        page = max(1, int(query.get("page", ["1"])[0]))
        self.assertEqual(start, (page - 1) * per_page + 1, path)
        last = max(1, -(-total // per_page))
        links = {l.get("rel"): l.get("href") for l in root.findall(f"{ATOM}link")}
        self.assertIn(f"page={last}&size={per_page}", links["last"], path)
        self.assertIn(f"page=1&size={per_page}", links["first"], path)
        self.assertEqual("next" in links, page < last, path)
        self.assertEqual("previous" in links, page > 1, path)
        entries = len(root.findall(f"{ATOM}entry"))
        if "surprise" not in path:
            self.assertEqual(entries, max(0, min(per_page, total - (page - 1) * per_page)), path)
        return links

    def test_crawl_from_root(self):
        auth = SERVED.accounts["admin"]
        queue = ["/api/v1/opds"]
        seen = set(queue)
        acquisitions, covers, feeds = {}, {}, 0
        titles = set()
        while queue and feeds < 400:
            path = queue.pop(0)
            kind, root, parsed = self.fetch_feed(path, auth)
            feeds += 1
            follow = []
            if kind == ACQ:
                follow += [h for r, h in self.check_paging(path, root).items() if r in ("first", "previous", "next", "last")]
            else:
                follow += [l.get("href") for l in root.findall(f"{ATOM}link") if l.get("rel") == "next"]
            for entry in root.findall(f"{ATOM}entry"):
                titles.add(entry.findtext(f"{ATOM}title"))
                for link in entry.findall(f"{ATOM}link"):
                    rel, href = link.get("rel"), link.get("href")
                    if rel == "subsection":
                        follow.append(href)
                    elif rel == "http://opds-spec.org/acquisition":
                        acquisitions[href] = link.get("type")
                    elif rel == "http://opds-spec.org/image":
                        covers[href] = entry.findtext(f"{ATOM}id")
            for href in follow:
                if href not in seen:
                    seen.add(href)
                    queue.append(href)
        self.assertGreaterEqual(feeds, 10)
        book_count = SERVED.sql("SELECT COUNT(*) FROM book WHERE COALESCE(deleted, 0) = 0")[0][0]
        self.assertEqual(len(acquisitions), book_count)
        self.assertIn("BellTower of Ash\ufffd", titles)
        self.assertIn("Salt & Stone", titles)

        hashes = {fid: h for fid, h in SERVED.sql("SELECT id, COALESCE(current_hash, initial_hash) FROM book_file")}
        for href, mime in acquisitions.items():
            status, headers, body = SERVED.request(href, auth=auth)
            self.assertEqual(status, 200, href)
            self.assertTrue(headers["Content-Disposition"].startswith("attachment"), href)
            file_id = int(urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)["fileId"][0])
            self.assertEqual(hashlib.sha256(body).hexdigest(), hashes[file_id], href)
            self.assertEqual(mime, "application/epub+zip")

        # Only books with a picture are given picture links, and every link given answers.
        self.assertEqual(len(covers), BOOKS_WITH_COVER)
        with_etag = 0
        for href in covers:
            status, headers, body = SERVED.request(href, auth=auth)
            self.assertEqual(status, 200, href)
            self.assertEqual(headers["Content-Type"], "image/jpeg")
            self.assertEqual(headers["Cache-Control"], "public, max-age=86400")
            self.assertEqual(body[:3], b"\xff\xd8\xff", href)
            etag = headers["ETag"]
            status, headers, body = SERVED.request(href, auth=auth, headers={"If-None-Match": etag})
            self.assertEqual((status, body), (304, b""), href)
            self.assertIsNone(headers["ETag"])
            for other in (etag.strip('"'), "W/" + etag, "*", f"{etag}, \"x\""):
                self.assertEqual(SERVED.request(href, auth=auth, headers={"If-None-Match": other})[0], 200, other)
            with_etag += 1
        self.assertEqual(with_etag, BOOKS_WITH_COVER)

    def test_recent_pages_cover_every_book_once(self):
        auth = SERVED.accounts["admin"]
        seen = []
        page = 1
        while page < 20:
            _, root, _ = self.fetch_feed(f"/api/v1/opds/recent?page={page}&size=7", auth)
            self.check_paging(f"/api/v1/opds/recent?page={page}&size=7", root)
            ids = [e.findtext(f"{ATOM}id") for e in root.findall(f"{ATOM}entry")]
            if not ids:
                break
            seen += ids
            page += 1
        self.assertEqual(len(seen), len(set(seen)))
        self.assertEqual(len(seen), BOOKS_WITH_COVER + 1)
        # Out of range and clamped paging.
        for query, start, per_page in (("page=0&size=500", 1, 100), ("page=-3&size=0", 1, 1), ("page=99", 4901, 50)):
            _, root, _ = self.fetch_feed(f"/api/v1/opds/recent?{query}", auth)
            self.assertEqual(int(root.findtext(f"{OS}startIndex")), start, query)
            self.assertEqual(int(root.findtext(f"{OS}itemsPerPage")), per_page, query)

    def test_restricted_reader_sees_only_assigned_libraries(self):
        auth = SERVED.accounts["reader"]
        for path in ("/api/v1/opds/recent", "/api/v1/opds/catalog", "/api/v1/opds/surprise"):
            _, root, _ = self.fetch_feed(path, auth)
            self.assertEqual(root.findtext(f"{OS}totalResults"), "0", path)
        _, root, _ = self.fetch_feed("/api/v1/opds/libraries", auth)
        self.assertEqual([e.findtext(f"{ATOM}title") for e in root.findall(f"{ATOM}entry")], ["Other"])
        _, root, _ = self.fetch_feed("/api/v1/opds/authors", auth)
        self.assertEqual(root.findall(f"{ATOM}entry"), [])
        book = SERVED.sql("SELECT MIN(id) FROM book")[0][0]
        status, _, body = SERVED.request(f"/api/v1/opds/{book}/download", auth=auth)
        self.assertEqual((status, json.loads(body)["message"]), (403, "No access to this library"))


def nocase_key(name):
    """The order of the server's name lists: ASCII letters without their case, then the bytes."""
    raw = name.encode()
    return raw.lower(), raw


class NamedLists(unittest.TestCase):
    """The author and series lists of a catalogue with more names than a page holds, as a reading
    app walks them: from the root's entry, page after page by the feeds' "next" links, each page
    a valid feed, until a page has none. Their names sit in a library of their own, taken out
    again after the class, so the other tests see the catalogue they expect."""

    AUTHORS = ([f"Author {i:03d}" for i in range(90)] + ["ann", "Ann", "ANN", "Zoë", "Émile", "&amp; co", "50% off",
                                                         "x" * 1000, "X" * 1000, "a/b?c=d"])
    SERIES = [f"Saga {i:03d}" for i in range(60)] + ["harbor", "Harbor", "ünder", "y" * 1000]

    @classmethod
    def setUpClass(cls):
        SERVED.sql("INSERT INTO library (id, name, icon) VALUES (3, 'Names', 'book')")
        SERVED.sql("INSERT INTO library_path (id, library_id, path) VALUES (3, 3, '/lib3')")
        # Two books to each author and series, one of them soft-deleted: a name is listed once
        # however many books carry it, and never for deleted books alone.
        for i, name in enumerate(cls.AUTHORS):
            for copy in range(2):
                book = cls.book(f"By {i} #{copy}", cls.SERIES[i % len(cls.SERIES)], deleted=copy == 1)
                SERVED.sql("INSERT OR IGNORE INTO author (name) VALUES (?)", (name,))
                SERVED.sql("INSERT INTO book_metadata_author_mapping (book_id, author_id) "
                           "SELECT ?, id FROM author WHERE name = ?", (book, name))
        gone = cls.book("Only deleted", "Gone Saga", deleted=True)
        SERVED.sql("INSERT INTO author (name) VALUES ('Gone Author')")
        SERVED.sql("INSERT INTO book_metadata_author_mapping (book_id, author_id) "
                   "SELECT ?, id FROM author WHERE name = 'Gone Author'", (gone,))

    @classmethod
    def book(cls, title, series, deleted=False):
        SERVED.sql("INSERT INTO book (library_id, library_path_id, deleted) VALUES (3, 3, ?)", (int(deleted),))
        book = SERVED.sql("SELECT MAX(id) FROM book")[0][0]
        SERVED.sql("INSERT INTO book_metadata (book_id, title, series_name) VALUES (?, ?, ?)", (book, title, series))
        return book

    @classmethod
    def tearDownClass(cls):
        SERVED.sql("DELETE FROM book WHERE library_id = 3")
        SERVED.sql("DELETE FROM author WHERE id NOT IN (SELECT author_id FROM book_metadata_author_mapping)")
        SERVED.sql("DELETE FROM library_path WHERE id = 3")
        SERVED.sql("DELETE FROM library WHERE id = 3")

    def walk(self, title, auth):
        """Every entry of the list the root names `title`, following "next" to the end."""
        _, root, _ = Crawl.fetch_feed(self, "/api/v1/opds", auth)
        start = [e for e in root.findall(f"{ATOM}entry") if e.findtext(f"{ATOM}title") == title]
        self.assertEqual(len(start), 1, title)
        url = urllib.parse.urljoin("/api/v1/opds", start[0].find(f"{ATOM}link").get("href"))
        names, pages = [], 0
        while url:
            pages += 1
            self.assertLess(pages, 50, f"{title}: the pages do not end")
            kind, root, _ = Crawl.fetch_feed(self, url, auth)
            self.assertEqual(kind, NAV, url)
            entries = root.findall(f"{ATOM}entry")
            links = {l.get("rel"): l.get("href") for l in root.findall(f"{ATOM}link")}
            nexts = [l for l in root.findall(f"{ATOM}link") if l.get("rel") == "next"]
            self.assertLessEqual(len(nexts), 1, url)
            if nexts:
                self.assertEqual(nexts[0].get("type"), NAV, url)
                self.assertTrue(entries, f"{url}: a page with nothing on it still leads on")
            for entry in entries:
                name = entry.findtext(f"{ATOM}title")
                self.assertEqual(entry.findtext(f"{ATOM}content"), name)
                href = entry.find(f"{ATOM}link").get("href")
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(href).query)
                self.assertEqual(query[{"Authors": "author", "Series": "series"}[title]], [name], href)
                names.append(name)
            url = urllib.parse.urljoin(url, nexts[0].get("href")) if nexts else None
            if "previous" in links:
                self.assertGreater(pages, 1, url)
        return names, pages

    def test_every_author_once_in_order_across_pages(self):
        names, pages = self.walk("Authors", SERVED.accounts["admin"])
        expected = [n for (n,) in SERVED.sql(
            "SELECT DISTINCT a.name FROM author a JOIN book_metadata_author_mapping bam ON bam.author_id = a.id "
            "JOIN book b ON b.id = bam.book_id WHERE COALESCE(b.deleted, 0) = 0")]
        self.assertGreaterEqual(pages, 3)
        self.assertEqual(len(names), len(set(names)), "a name on two pages")
        self.assertEqual(sorted(names), sorted(expected))
        self.assertEqual([n.encode().lower() for n in names], sorted(n.encode().lower() for n in names))
        self.assertNotIn("Gone Author", names)
        for name in self.AUTHORS:
            self.assertIn(name, names)

    def test_every_series_once_in_order_across_pages(self):
        names, pages = self.walk("Series", SERVED.accounts["admin"])
        expected = {n for (n,) in SERVED.sql(
            "SELECT DISTINCT bm.series_name FROM book_metadata bm JOIN book b ON b.id = bm.book_id "
            "WHERE COALESCE(b.deleted, 0) = 0 AND bm.series_name != ''")}
        self.assertGreaterEqual(pages, 2)
        self.assertEqual(names, sorted(expected, key=nocase_key))
        self.assertNotIn("Gone Saga", names)

    def test_pages_of_any_size_cover_the_list_and_a_page_past_the_end_is_empty(self):
        auth = SERVED.accounts["admin"]
        whole, _ = self.walk("Series", auth)
        for size in (1, 7, 100):
            names, page = [], 1
            while True:
                _, root, _ = Crawl.fetch_feed(self, f"/api/v1/opds/series?page={page}&size={size}", auth)
                entries = [e.findtext(f"{ATOM}title") for e in root.findall(f"{ATOM}entry")]
                self.assertLessEqual(len(entries), size)
                names += entries
                if not any(l.get("rel") == "next" for l in root.findall(f"{ATOM}link")):
                    break
                page += 1
            self.assertEqual(names, whole, size)
        _, root, _ = Crawl.fetch_feed(self, "/api/v1/opds/authors?page=999&size=50", auth)
        self.assertEqual(root.findall(f"{ATOM}entry"), [])
        self.assertFalse(any(l.get("rel") == "next" for l in root.findall(f"{ATOM}link")))

    def test_a_reader_of_other_libraries_sees_none_of_these_names(self):
        for title in ("Authors", "Series"):
            names, pages = self.walk(title, SERVED.accounts["reader"])
            self.assertEqual((names, pages), ([], 1), title)


class SearchAndFilters(unittest.TestCase):
    def test_opensearch_description_and_template(self):
        status, headers, body = SERVED.request("/api/v1/opds/search.opds")
        self.assertEqual((status, headers["Content-Type"]), (200, OSD))
        rc, err = xmllint(SEARCH_SCHEMA, body)
        self.assertEqual(rc, 0, err)
        template = ET.fromstring(body).find("{http://a9.com/-/spec/opensearch/1.1/}Url").get("template")
        path = template.replace("{searchTerms}", urllib.parse.quote('"Generated Book 7"'))
        status, _, body = SERVED.request(path, auth=SERVED.accounts["admin"])
        self.assertEqual(status, 200, body)
        titles = [e.title for e in feedparser.parse(body).entries]
        self.assertEqual(titles, ["Generated Book 7"])

    def test_search_errors_and_filters(self):
        auth = SERVED.accounts["admin"]
        cases = [
            # Texts that are no valid query syntax are searched as their words.
            ("q=%22unbalanced", 200),
            ("q=nosuchcolumn%3Afoo", 200),
            ("q=" + "x" * 2000, 400),
            ("page=1&page=2", 400),
            ("page=abc", 400),
            ("shelfId=999", 404),
            ("magicShelfId=999", 404),
            ("foo=bar", 200),
            ("q=", 200),
        ]
        for query, want in cases:
            status, headers, body = SERVED.request(f"/api/v1/opds/catalog?{query}", auth=auth)
            self.assertEqual(status, want, f"{query}: {body[:200]!r}")
        author = "José Ortega"
        status, _, body = SERVED.request("/api/v1/opds/catalog?author=" + urllib.parse.quote(author), auth=auth)
        parsed = feedparser.parse(body)
        self.assertEqual([e.title for e in parsed.entries], ["Salt & Stone"])
        self.assertIn("author=Jos%C3%A9%20Ortega&page=1&size=50",
                      [l.href for l in parsed.feed.links if l.rel == "first"][0])


    def test_shelves_and_magic_shelves(self):
        admin, reader = SERVED.accounts["admin"], SERVED.accounts["reader"]
        on_shelf = sorted(f"urn:folioark:book:{i}" for (i,) in SERVED.sql(
            "SELECT book_id FROM book_shelf_mapping WHERE shelf_id = 1"))
        for query in ("shelfId=1", "magicShelfId=1"):
            status, _, body = SERVED.request(f"/api/v1/opds/catalog?{query}", auth=admin)
            self.assertEqual(status, 200, query)
            self.assertEqual(sorted(e.id for e in feedparser.parse(body).entries), on_shelf, query)
        names = lambda auth, path: [e.title for e in feedparser.parse(SERVED.request(path, auth=auth)[2]).entries]
        self.assertEqual(names(admin, "/api/v1/opds/shelves"), ["Beach", "Private"])
        self.assertEqual(names(reader, "/api/v1/opds/shelves"), ["Beach"])
        self.assertEqual(names(reader, "/api/v1/opds/magic-shelves"), ["On the beach"])
        status, _, body = SERVED.request("/api/v1/opds/catalog?shelfId=2", auth=reader)
        self.assertEqual((status, json.loads(body)["message"]), (403, "You are not allowed to access this shelf"))
        # Another user's public shelf opens, but shows only what the reader's libraries hold.
        status, _, body = SERVED.request("/api/v1/opds/catalog?shelfId=1", auth=reader)
        self.assertEqual((status, feedparser.parse(body).entries), (200, []))


class GateAndCredentials(unittest.TestCase):
    def tearDown(self):
        SERVED.set_gate([("opds", "true")])

    def test_enable_gate(self):
        auth = SERVED.accounts["admin"]
        cases = [
            ("no setting rows", [], 403),
            ("general TRUE", [("general", "TRUE")], 200),
            ("opds true beats general false", [("opds", "true"), ("general", "false")], 200),
            ("yes is not on", [("opds", "yes")], 403),
            ("1 is not on", [("general", "1")], 403),
        ]
        for why, rows, want in cases:
            SERVED.set_gate(rows)
            for path in ("/api/v1/opds", "/api/v1/opds/recent", "/api/v1/opds/1/download", "/api/v1/opds/1/cover"):
                status, _, body = SERVED.request(path, auth=auth)
                if want == 403:
                    self.assertEqual((status, json.loads(body)["message"]), (403, "OPDS is disabled"), f"{why} {path}")
                elif path in ("/api/v1/opds", "/api/v1/opds/recent"):
                    self.assertEqual(status, 200, f"{why} {path}")
            status, _, _ = SERVED.request("/api/v1/opds/search.opds")
            self.assertEqual(status, 200, why)
        SERVED.set_gate([])
        status, _, body = SERVED.request("/api/v1/opds/recent")
        self.assertEqual((status, json.loads(body)["message"]), (401, "Missing Authorization header"))
        # Switched on the way an administrator does it, through the settings API.
        status, _, body = SERVED.request("/api/v1/settings", method="PUT",
                                         body=json.dumps([{"name": "OPDS_SERVER_ENABLED", "value": True}]),
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {SERVED.tokens['admin']}"})
        self.assertEqual(status, 200, body)
        self.assertEqual(SERVED.request("/api/v1/opds/recent", auth=auth)[0], 200)

    def test_wrong_credentials(self):
        raw = lambda text: "Basic " + base64.b64encode(text.encode()).decode()
        cases = [
            ("no header", None, "Missing Authorization header"),
            ("another scheme", "Bearer abc", "Invalid Authorization header format"),
            ("not base64", "Basic %%%", "Invalid Base64 in Authorization header"),
            ("no colon", raw("admin-opds"), "Invalid Basic auth credentials format"),
            ("wrong password", basic("admin-opds", "nope"), "Invalid OPDS credentials"),
            ("unknown account", basic("nobody", PASSWORD), "Invalid OPDS credentials"),
            ("the user's own login", basic("admin", "admin-pass-1"), "Invalid OPDS credentials"),
        ]
        for why, header, message in cases:
            for path in ("/api/v1/opds", "/api/v1/opds/catalog", "/api/v1/opds/1/cover"):
                status, headers, body = SERVED.request(path, auth=header)
                self.assertEqual((status, json.loads(body)["message"]), (401, message), f"{why} {path}")
                self.assertIsNone(headers["WWW-Authenticate"], why)
        status, _, _ = SERVED.request("/api/v1/opds/abc/download")
        self.assertEqual(status, 400)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: opds_e2e_test.py /path/to/folioark [unittest args]")
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
