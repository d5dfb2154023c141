"""`folioark import` against a corpus made by outside tools, on the local store and on s3rver.

The corpus: pandoc EPUBs, MOBI and AZW3 converted by calibre's ebook-convert, a PDF written by
ghostscript with its document info, CBZ and CB7 comics zipped by zip and 7z around pages drawn
by ImageMagick, an M4B audiobook tagged by ffmpeg, a gzipped FB2, and damaged files (a
truncated EPUB, a text file posing as a PDF, an empty file). What the catalogue stores is
compared with what ebook-meta, pdfinfo, ffprobe and vipsheader report.
"""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zipfile

import folioark_cli as fc

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
S3RVER_INSTALLED = os.path.join(ROOT, "tests", "e2e", "node_modules", ".bin", "s3rver")
# The package's command line, its PUTs answered once their bytes are written.
S3RVER = os.path.join(ROOT, "tests", "e2e", "support", "s3rver_acked.js")
MAKE_EPUBS = os.path.join(ROOT, "bench", "ingest", "make_epubs.py")
CORPUS = None  # made once per run by make_corpus()
TOOL_TIMEOUT = 180


def require_peers():
    return os.environ.get("FOLIOARK_REQUIRE_PEERS") == "1"


def tool(*argv, cwd=None):
    subprocess.run(list(argv), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=TOOL_TIMEOUT)


def output(*argv):
    return subprocess.run(list(argv), check=True, capture_output=True, text=True, timeout=TOOL_TIMEOUT).stdout


def make_corpus(root):
    """The files to import, in root/books, and the expectations per file name."""
    books = os.path.join(root, "books")
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(books, "novels", "more"))
    os.makedirs(os.path.join(books, "comics"))
    os.makedirs(os.path.join(books, ".hidden"))
    os.makedirs(os.path.join(books, "__MACOSX"))
    os.makedirs(work)
    tool("convert", "-size", "600x900", "gradient:navy-gold", os.path.join(work, "cover.jpg"))
    for n, (title, author) in enumerate([("The Lighthouse Keeper", "Ann Lee"), ("Salt and Stone", "Bo Park")]):
        md = os.path.join(work, f"b{n}.md")
        with open(md, "w") as f:
            f.write(f"---\ntitle: {title}\nauthor: {author}\nlang: en\n---\n\n# One\n\nText {n}.\n")
        tool("pandoc", md, "-o", os.path.join(books, "novels", f"book{n}.epub"), "--epub-cover-image",
             os.path.join(work, "cover.jpg"))
    tool("ebook-convert", os.path.join(books, "novels", "book0.epub"), os.path.join(books, "novels", "more", "keeper.mobi"))
    tool("ebook-convert", os.path.join(books, "novels", "book1.epub"), os.path.join(books, "novels", "more", "salt.azw3"))
    # A PDF whose document info names its title and author.
    ps = os.path.join(work, "doc.ps")
    with open(ps, "w") as f:
        f.write("%!PS\n[ /Title (Tide Tables) /Author (Cy Moss) /DOCINFO pdfmark\n"
                "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Tide Tables) show showpage\n")
    tool("gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", os.path.join(books, "tides.pdf"), ps)
    # Comics: pages drawn by ImageMagick, zipped with ComicInfo.xml.
    pages = os.path.join(work, "pages")
    os.makedirs(pages)
    for i in range(3):
        tool("convert", "-size", "800x1200", f"xc:#{i * 3 + 2}0{i}0a0", os.path.join(pages, f"p{i + 1:02d}.jpg"))
    with open(os.path.join(pages, "ComicInfo.xml"), "w") as f:
        f.write('<?xml version="1.0"?><ComicInfo><Title>Harbour Nights</Title><Series>Harbour</Series>'
                '<Number>3</Number><Volume> 12 </Volume><Manga>YesAndRightToLeft</Manga></ComicInfo>')
    tool("zip", "-q", "-j", os.path.join(books, "comics", "harbour.cbz"), *sorted(
        os.path.join(pages, p) for p in os.listdir(pages)))
    tool("7z", "a", "-bd", os.path.join(books, "comics", "harbour2.cb7"), os.path.join(pages, "p01.jpg"),
         os.path.join(pages, "p02.jpg"))
    # An audiobook with tags and a cover picture.
    tool("ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-i",
         os.path.join(work, "cover.jpg"), "-map", "0:a", "-map", "1:v", "-c:a", "aac", "-c:v", "mjpeg",
         "-disposition:v", "attached_pic", "-metadata", "title=Sea Voices", "-metadata", "artist=Di Reed",
         "-f", "mp4", os.path.join(books, "voices.m4b"))
    shutil.copy(os.path.join(ROOT, "tests", "media", "fixtures", "books", "calibre.fb2.gz"),
                os.path.join(books, "calibre.fb2.gz"))
    # Damaged files.
    with open(os.path.join(books, "novels", "book0.epub"), "rb") as f:
        data = f.read()
    with open(os.path.join(books, "Broken Half.epub"), "wb") as f:
        f.write(data[: len(data) // 2])
    with open(os.path.join(books, "Not A Pdf.pdf"), "w") as f:
        f.write("this is plain text, not a PDF\n")
    open(os.path.join(books, "empty.mobi"), "w").close()
    # Never listed.
    shutil.copy(os.path.join(books, "novels", "book1.epub"), os.path.join(books, ".hidden", "x.epub"))
    shutil.copy(os.path.join(books, "novels", "book1.epub"), os.path.join(books, "__MACOSX", "y.epub"))
    with open(os.path.join(books, "notes.txt"), "w") as f:
        f.write("not a book")
    return books


def setUpModule():
    global CORPUS
    for t in ("pandoc", "ebook-convert", "gs", "zip", "7z", "ffmpeg", "convert", "ebook-meta", "pdfinfo", "ffprobe",
              "vipsheader"):
        if shutil.which(t) is None:
            if require_peers():
                raise RuntimeError(f"{t} is not installed (scripts/setup)")
            raise unittest.SkipTest(f"{t} is not installed (scripts/setup)")
    tmp = tempfile.mkdtemp(prefix="folioark-import-corpus-")
    CORPUS = make_corpus(tmp)


def tearDownModule():
    if CORPUS:
        shutil.rmtree(os.path.dirname(CORPUS), True)


VALID = ["book0.epub", "book1.epub", "keeper.mobi", "salt.azw3", "tides.pdf", "harbour.cbz", "harbour2.cb7",
         "voices.m4b", "calibre.fb2.gz", "Broken Half.epub", "Not A Pdf.pdf"]


class ImportCase(fc.CliTestCase):
    def setUp(self):
        super().setUp()
        self.migrate()
        self.add_library(1, "Main")
        self.add_library(2, "Other")
        self.sql("INSERT INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2', "
                 "'{\"sidecarSettings\":{\"enabled\":true,\"writeOnScan\":true}}')")

    def import_dir(self, *extra, env=None, library="1"):
        return self.run_cli("import", CORPUS, "--library", library, *extra, env=env, timeout=600)

    def books(self):
        return self.sql("SELECT f.file_name, b.id, f.id, f.object_key, f.file_size_bytes, m.title, f.initial_hash, "
                        "b.book_cover_hash, b.audiobook_cover_hash FROM book b JOIN book_file f ON f.book_id = b.id "
                        "JOIN book_metadata m ON m.book_id = b.id ORDER BY f.file_name", ())

    def source(self, name):
        for d, _, files in os.walk(CORPUS):
            if name in files and ".hidden" not in d and "__MACOSX" not in d:
                return os.path.join(d, name)
        raise KeyError(name)


class ImportLocal(ImportCase):
    def test_corpus_lands_as_the_outside_tools_see_it(self):
        proc = self.import_dir()
        self.assertEqual(proc.returncode, 1, proc.stderr)  # the empty file is an error
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], f"Found 12 book files under {CORPUS}")
        imported = [l for l in lines if l.startswith("  imported: ")]
        self.assertEqual(sorted(re.sub(r" \(book \d+\)$", "", l[12:]) for l in imported), sorted(VALID))
        self.assertEqual(lines[-2], "Import complete: 11 imported, 0 restored, 0 skipped, 1 errors, 2 warnings")
        self.assertTrue(lines[-1].startswith("WebP covers follow: a running server writes them"), lines[-1])
        self.assertRegex(proc.stderr, r"  ERROR .*/empty\.mobi: Bad request: Empty file: empty\.mobi has no content\n")
        # The damaged files no reader opens are imported by name, each a warning under its own path.
        unread = sorted(re.findall(r"^  WARNING (.*): no reader could open it", proc.stderr, re.M))
        self.assertEqual(unread, sorted([self.source("Broken Half.epub"), self.source("Not A Pdf.pdf")]))
        # Output lines follow the sorted list: comics/ before novels/, upper case first.
        self.assertEqual([l.split(": ", 1)[1].split(" (book")[0] for l in imported],
                         ["Broken Half.epub", "Not A Pdf.pdf", "calibre.fb2.gz", "harbour.cbz", "harbour2.cb7",
                          "book0.epub", "book1.epub", "keeper.mobi", "salt.azw3", "tides.pdf", "voices.m4b"])

        rows = {r[0]: r for r in self.books()}
        self.assertEqual(sorted(rows), sorted(VALID))
        for name, (_, book, file_id, key, size, title, digest, cover_hash, audio_hash) in rows.items():
            with self.subTest(file=name):
                src = self.source(name)
                self.assertEqual(key, f"books/{book}/{file_id}.{name.rsplit('.', 1)[1].lower()}")
                self.assertEqual(os.path.getsize(os.path.join(self.data, key)), os.path.getsize(src))
                self.assertEqual(size, os.path.getsize(src))
                with open(self.served(f"sidecars/{book}/{file_id}.metadata.json")) as f:
                    sidecar = json.load(f)
                self.assertEqual(sidecar["metadata"].get("title"), title)
                self.assertEqual(sidecar["generatedBy"], "folioark")

        # Titles as the independent readers report them.
        for name in ("book0.epub", "book1.epub", "keeper.mobi", "salt.azw3"):
            meta = output("ebook-meta", self.source(name))
            expected = re.search(r"^Title\s*:\s*(.*)$", meta, re.M).group(1).strip()
            self.assertEqual(rows[name][5], expected, name)
            author = re.search(r"^Author\(s\)\s*:\s*(.*?)(\s*\[.*\])?$", meta, re.M).group(1).strip()
            authors = self.sql("SELECT a.name FROM author a JOIN book_metadata_author_mapping m ON m.author_id = a.id "
                               "WHERE m.book_id = ?", (rows[name][1],))
            self.assertEqual([a for (a,) in authors], [author], name)
        pdf_title = re.search(r"^Title:\s*(.*)$", output("pdfinfo", self.source("tides.pdf")), re.M).group(1).strip()
        self.assertEqual(rows["tides.pdf"][5], pdf_title)
        probe = json.loads(output("ffprobe", "-v", "error", "-show_format", "-of", "json", self.source("voices.m4b")))
        self.assertEqual(rows["voices.m4b"][5], probe["format"]["tags"]["title"])
        self.assertEqual(rows["Broken Half.epub"][5], "Broken Half")
        self.assertEqual(rows["Not A Pdf.pdf"][5], "Not A Pdf")
        self.assertEqual(self.sql("SELECT volume_number, manga FROM comic_metadata WHERE book_id = ?",
                                  (rows["harbour.cbz"][1],)), [(12, 1)])

        # Covers: the JPEG fits 1000x1500 and hashes to the stored value; thumbnails are 250x350.
        for name in ("book0.epub", "keeper.mobi", "harbour.cbz"):
            book = rows[name][1]
            cover = self.served(f"covers/{book}.jpg")
            w, h = (int(output("vipsheader", "-f", f, cover)) for f in ("width", "height"))
            self.assertTrue(0 < w <= 1000 and 0 < h <= 1500, (name, w, h))
            with open(cover, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), rows[name][7])
            thumb = self.served(f"thumbnails/{book}.jpg")
            self.assertEqual([output("vipsheader", "-f", f, thumb).strip() for f in ("width", "height")],
                             ["250", "350"], name)
            # The WebP companions are left to the server's start: the book keeps its pending mark.
            self.assertFalse(os.path.exists(self.served(f"covers/{book}.webp")), name)
            self.assertEqual(self.sql("SELECT COUNT(*) FROM book_artifact_pending WHERE book_id = ?", (book,)), [(1,)])
        audio = rows["voices.m4b"][1]
        self.assertTrue(os.path.exists(self.served(f"covers/audiobook_{audio}.jpg")))
        self.assertIsNotNone(rows["voices.m4b"][8])
        # Nothing of the empty file, and no spool file left.
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book_file WHERE file_name = 'empty.mobi'", ()), [(0,)])
        uploads = os.path.join(self.tmp, "folioark-cache", "uploads")
        self.assertFalse(os.path.exists(uploads) and os.listdir(uploads))

        # A second run adds nothing, as its dry run says beforehand.
        dry = self.import_dir("--dry-run")
        self.assertEqual(dry.stdout.count("  would skip duplicate: "), 11, dry.stdout)
        self.assertNotIn("would import", dry.stdout)
        self.assertIn("Dry run: 0 would be imported, 0 restored, 11 skipped, 1 errors\n", dry.stdout)
        again = self.import_dir()
        self.assertIn("Import complete: 0 imported, 0 restored, 11 skipped, 1 errors, 0 warnings\n", again.stdout)
        self.assertEqual(len(self.books()), 11)

    def test_restore_in_its_library_and_own_books_in_another(self):
        self.assertEqual(self.import_dir().returncode, 1)
        book = self.sql("SELECT b.id FROM book b JOIN book_file f ON f.book_id = b.id WHERE f.file_name = 'tides.pdf'", ())[0][0]
        self.sql(f"UPDATE book SET deleted = 1, deleted_at = datetime('now') WHERE id = {book}")
        # Duplicates count within one library: another library gets books of its own, and the
        # deleted book stays where it was.
        other = self.import_dir(library="2")
        self.assertIn("  imported: tides.pdf (book ", other.stdout)
        self.assertIn("Import complete: 11 imported, 0 restored, 0 skipped, 1 errors, 2 warnings\n", other.stdout)
        self.assertEqual(self.sql(f"SELECT deleted FROM book WHERE id = {book}", ()), [(1,)])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book WHERE library_id = 2", ()), [(11,)])
        dry = self.import_dir("--dry-run")
        self.assertIn(f"  would restore: {os.path.join(CORPUS, 'tides.pdf')} (book {book})\n", dry.stdout)
        self.assertIn("Dry run: 0 would be imported, 1 restored, 10 skipped, 1 errors\n", dry.stdout)
        own = self.import_dir()
        self.assertIn(f"  restored: tides.pdf (book {book})\n", own.stdout)
        self.assertIn("Import complete: 0 imported, 1 restored, 10 skipped, 1 errors, 0 warnings\n", own.stdout)
        self.assertEqual(self.sql(f"SELECT deleted, library_id FROM book WHERE id = {book}", ()), [(0, 1)])

    def test_identical_files_first_in_list_order_wins(self):
        d = os.path.join(self.tmp, "dups")
        os.makedirs(os.path.join(d, "a"))
        for name in ("a/z.epub", "a.b.epub", "B.epub", "c.epub"):
            shutil.copy(self.source("book0.epub"), os.path.join(d, name))
        proc = self.run_cli("import", d, "--library", "1", timeout=300)
        self.assertRun(proc, 0)
        lines = proc.stdout.splitlines()
        self.assertTrue(lines[1].startswith("  imported: B.epub (book "), lines)
        self.assertEqual(lines[2:5], ["  skipped duplicate: z.epub", "  skipped duplicate: a.b.epub",
                                      "  skipped duplicate: c.epub"])

    def test_duplicates_name_the_users_file_and_complete_nothing_under_way(self):
        # Copies of a book with a cover and of one no reader opens, imported side by side: each
        # copy after the first is a duplicate of a book whose import is not cut short, and the
        # log names the files as the user does, never the spool copies under the cache.
        d = os.path.join(self.tmp, "copies")
        os.makedirs(d)
        for name in ("a.epub", "b.epub", "c.epub"):
            shutil.copy(self.source("book0.epub"), os.path.join(d, name))
        for name in ("Broken A.epub", "Broken B.epub"):
            shutil.copy(self.source("Broken Half.epub"), os.path.join(d, name))
        proc = self.run_cli("import", d, "--library", "1", quiet=False, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Import complete: 2 imported, 0 restored, 3 skipped, 0 errors, 1 warnings", proc.stdout)
        self.assertNotIn("Completing the cover of a book whose import was cut short", proc.stderr)
        cache = os.path.join(self.tmp, "folioark-cache")
        failed = [l for l in proc.stderr.splitlines() if "Metadata extraction failed" in l]
        self.assertTrue(failed, proc.stderr)
        for line in failed:
            self.assertTrue("Broken A.epub" in line or "Broken B.epub" in line, line)
        self.assertNotIn(cache, proc.stderr)
        self.assertNotIn(".spool", proc.stderr)

    def test_a_cover_that_does_not_decode_is_told_under_the_users_file_name(self):
        # Two runs of the command on the same file: the first imports it, the second finds a
        # duplicate; neither names the spool copy under the cache in the reader's warning.
        d = os.path.join(self.tmp, "bad-cover")
        os.makedirs(d)
        book = os.path.join(d, "Bad Cover.epub")
        opf = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">'
               '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">bad-cover-1</dc:identifier>'
               '<dc:title>A Bad Cover</dc:title><dc:language>en</dc:language><meta name="cover" content="cover"/></metadata>'
               '<manifest><item id="cover" href="cover.jpg" media-type="image/jpeg" properties="cover-image"/>'
               '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>'
               '<spine><itemref idref="c1"/></spine></package>')
        with zipfile.ZipFile(book, "w") as z:
            z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
            z.writestr("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" '
                       'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile '
                       'full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>')
            z.writestr("OEBPS/content.opf", opf)
            z.writestr("OEBPS/cover.jpg", b"\xff\xd8 these bytes are no picture")
            z.writestr("OEBPS/c1.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>One.</p></body></html>')
        cache = os.path.join(self.tmp, "folioark-cache")
        for run in ("first", "second"):
            proc = self.run_cli("import", d, "--library", "1", quiet=False, timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            warned = [l for l in proc.stderr.splitlines() if "Failed to decode cover image" in l]
            self.assertTrue(warned, f"{run}: {proc.stderr}")
            for line in warned:
                self.assertIn("Bad Cover.epub", line, run)
            self.assertNotIn(cache, proc.stderr, run)
            self.assertNotIn(".spool", proc.stderr, run)

    def test_new_books_are_numbered_in_list_order(self):
        # The first file in list order is the slowest to read and hash (a large stored member),
        # so the files after it are ready first; their books still come after it.
        d = os.path.join(self.tmp, "ordered")
        tool("python3", MAKE_EPUBS, d, "24")
        first = os.path.join(d, "a-first.epub")
        shutil.copy(os.path.join(d, "book00000.epub"), first)
        with zipfile.ZipFile(first, "a", compression=zipfile.ZIP_STORED) as z:
            z.writestr("OEBPS/filler.bin", os.urandom(48 << 20))
        names = ["a-first.epub"] + [f"book{n:05d}.epub" for n in range(24)]
        for library in ("1", "2", "3"):
            with self.subTest(library=library):
                if library == "3":
                    self.add_library(3, "Third")
                proc = self.run_cli("import", d, "--library", library, timeout=300)
                self.assertRun(proc, 0)
                lines = [l for l in proc.stdout.splitlines() if l.startswith("  imported: ")]
                self.assertEqual([l.split(" ")[3] for l in lines], names)
                ids = [int(l.rsplit(" ", 1)[1].rstrip(")")) for l in lines]
                self.assertEqual(ids, sorted(ids), lines)
                rows = self.sql("SELECT f.file_name FROM book b JOIN book_file f ON f.book_id = b.id "
                                f"WHERE b.library_id = {library} ORDER BY b.id, f.id", ())
                self.assertEqual([r[0] for r in rows], names)

    def test_covered_files_ready_before_the_first_one_do_not_hold_it_up(self):
        # On one CPU the image gate has one place: every book's decoded cover holds it until the
        # book is saved, in list order. The first file is the slowest to hash, so the others are
        # ready to be read first; the import must still read the first one and finish.
        d = os.path.join(self.tmp, "covered")
        cover = os.path.join(self.tmp, "cover.jpg")
        tool("convert", "-size", "600x900", "gradient:teal-white", cover)
        tool("python3", MAKE_EPUBS, d, "8", "--cover", cover)
        first = os.path.join(d, "a-first.epub")
        shutil.copy(os.path.join(d, "book00000.epub"), first)
        with zipfile.ZipFile(first, "a", compression=zipfile.ZIP_STORED) as z:
            z.writestr("OEBPS/filler.bin", os.urandom(48 << 20))
        one_cpu = str(min(os.sched_getaffinity(0)))
        proc = self.run_cli("import", d, "--library", "1", timeout=300, under=["taskset", "-c", one_cpu])
        self.assertRun(proc, 0)
        lines = [l for l in proc.stdout.splitlines() if l.startswith("  imported: ")]
        self.assertEqual([l.split(" ")[3] for l in lines], ["a-first.epub"] + [f"book{n:05d}.epub" for n in range(8)])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM book WHERE book_cover_hash IS NOT NULL", ()), [(9,)])

    def test_checks_before_the_walk(self):
        cases = [
            (["import", os.path.join(self.tmp, "missing"), "--library", "1"], "Directory does not exist: {}\n".format(
                os.path.join(self.tmp, "missing"))),
            (["import", "missing/../../", "--library", "1"], "Directory does not exist: missing/../../\n"),
            (["import", os.path.join(CORPUS, "empty.mobi"), "--library", "1"],
             "Not a directory: {} is a file; give the folder that holds the books\n".format(os.path.join(CORPUS, "empty.mobi"))),
            (["import", CORPUS, "--library", "-5"], "Library -5 not found\n"),
            (["import", CORPUS, "--library", "1", "--path-id", "2"], "Library path 2 does not belong to library 1\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_cli(*args), 1, stdout="", stderr=message)
        dry = self.run_cli("import", CORPUS, "--library", "1", "--dry-run")
        self.assertRun(dry, 0)
        # The found line, eleven files, and the summary after a blank line; the empty file on
        # standard error, as the real run reports it.
        self.assertEqual(len(dry.stdout.splitlines()), 14)
        self.assertEqual(dry.stdout.splitlines()[-1], "Dry run: 11 would be imported, 0 restored, 0 skipped, 1 errors")
        self.assertIn("  would fail: " + os.path.join(CORPUS, "empty.mobi") + ": Empty file: empty.mobi has no content\n",
                      dry.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "folioark-cache", "uploads")))


class ImportS3(ImportCase):
    def setUp(self):
        if not os.path.exists(S3RVER_INSTALLED):
            if require_peers():
                self.fail("s3rver is not installed (scripts/setup)")
            self.skipTest("s3rver is not installed (scripts/setup)")
        super().setUp()
        store = os.path.join(self.tmp, "s3")
        os.makedirs(store)
        log = open(os.path.join(self.tmp, "s3rver.log"), "w+")
        self.addCleanup(log.close)
        env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider")
        self.s3 = subprocess.Popen([S3RVER, "-d", store, "-a", "127.0.0.1", "-p", "0", "--configure-bucket", "books"],
                                   stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.addCleanup(self.stop_s3)
        deadline = time.monotonic() + 30
        self.endpoint = None
        while time.monotonic() < deadline and not self.endpoint:
            log.seek(0)
            m = re.search(r"listening on (\S+)", log.read())
            if m:
                self.endpoint = "http://" + m.group(1).replace("http://", "")
            else:
                time.sleep(0.1)
        self.assertIsNotNone(self.endpoint, "s3rver did not start")

    def stop_s3(self):
        self.s3.send_signal(signal.SIGTERM)
        try:
            self.s3.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.s3.kill()
            self.s3.wait()

    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER", AWS_DEFAULT_REGION="us-east-1",
                   AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
        out = subprocess.run(["aws", "--endpoint-url", self.endpoint, "--output", "json", "s3api", *args], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def head_object(self, key):
        """The object's HEAD answer from s3rver (which serves an unsigned one as a signed one):
        its status and headers. A plain HTTP call, where an `aws` process would start a whole
        Python program for each key."""
        url = urllib.parse.urlparse(self.endpoint)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
        try:
            conn.request("HEAD", "/books/" + urllib.parse.quote(key))
            answer = conn.getresponse()
            answer.read()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}
        finally:
            conn.close()

    def test_every_payload_is_in_the_bucket_with_its_exact_size(self):
        env = self.env(STORAGE_BACKEND="spaces", SPACES_ENDPOINT=self.endpoint, SPACES_BUCKET="books",
                       SPACES_KEY="S3RVER", SPACES_SECRET="S3RVER")
        proc = self.import_dir(env=env)
        self.assertIn("Import complete: 11 imported, 0 restored, 0 skipped, 1 errors, 2 warnings\n", proc.stdout, proc.stderr)
        listed = {o["Key"]: o["Size"] for o in self.aws("list-objects-v2", "--bucket", "books").get("Contents", [])}
        rows = self.books()
        self.assertEqual(len(rows), 11)
        for name, book, file_id, key, size, *_ in rows:
            with self.subTest(file=name):
                self.assertEqual(listed.get(key), os.path.getsize(self.source(name)))
                status, head = self.head_object(key)
                self.assertEqual(status, 200, key)
                self.assertEqual(int(head["content-length"]), size)
                self.assertIn(self.served(f"sidecars/{book}/{file_id}.metadata.json")[len(self.data) + 1:], listed)
        self.assertEqual(self.head_object(rows[0][3])[1].get("content-type"), "application/epub+zip")
        again = self.import_dir(env=env)
        self.assertIn("Import complete: 0 imported, 0 restored, 11 skipped, 1 errors, 0 warnings\n", again.stdout)


if __name__ == "__main__":
    fc.main()
