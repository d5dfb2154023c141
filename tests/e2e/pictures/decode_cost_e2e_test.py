"""What a picture costs a running server to decode, for every format the codec table declares,
through the roads that decode pictures.

The formats come from the table itself (the listing executable built from it prints each row
with its passes). Each format has here its costliest small files: a progressive JPEG of the
most scans its row allows and one of thousands of scans, 16-bit and float pictures whose wide
surface would pass the surface limit, GIF and WebP of a thousand frames, a large canvas. A
format the table declares without files here fails the test.

Each file is sent through some of the roads, and every road and every format is taken at least
once: a cover upload, an EPUB whose cover it is (upload and bookdrop), a comic whose first page
it is (upload), the cover regenerated from a book's file, the Kobo download of a comic converted
to EPUB (each page re-encoded), and `folioark import`. Each is judged against a plain 8-bit
picture of the same canvas sent the same way:

- the server's CPU for it (utime + stime of itself and its reaped children, from
  /proc/<pid>/stat) is at most its row's passes + 1 times the plain picture's;
- its peak resident set (VmHWM, reset before each call) grows by at most 1.4 times the plain
  picture's growth, besides what its row holds while decoding (a progressive JPEG's
  coefficients): a wide picture past the surface limit is kept at 8 bits, and each picture is
  held once, never copied whole after the decode;
- a Kobo comic of many pages of the costliest JPEG costs at most twice as many plain pages;
- a page is told by its bytes, on the cover pick and the Kobo conversion alike;
- a plain picture is decoded on each road (the book gets its cover), so that a road that read
  nothing would not pass unseen;
- once a client that sent a long decode leaves, the server's CPU stops climbing within a
  bounded count of samples, and what it spent after the client left is less than half of what
  the whole decode takes.

Verdicts are ratios of CPU ticks and bytes, and counts of samples; no time is guessed. CPU
ticks are the machine's as much as the server's: work beside the server (a loaded machine, a
sibling thread on the core) only ever adds to them. So a CPU bound that a first take exceeds is
taken again, the plain and the costly file in turn on fresh books, and judged on the least take
of each: a cost the server itself spends shows on every take.
"""

import json
import math
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "bounds"))
import served  # noqa: E402
import heif_shapes  # noqa: E402
from bounded_work_e2e_test import peak_rss, reset_peak_rss  # noqa: E402

EXE = None
LISTING = None
MiB = 1024 * 1024
TOKEN = "e2e-decode-cost-kobo-token-1"
ADMIN_PASSWORD = "admin-pass-decode-cost-1"
TICKS = os.sysconf("SC_CLK_TCK")
# The plain picture's CPU is taken as at least this many ticks: a request's own few ticks are
# too coarse a unit for a ratio.
CPU_FLOOR_TICKS = 10
# And its growth of the peak resident set as at least this: the buffers of any request.
MEMORY_FLOOR = 32 * MiB
# A decoded picture is held once: measured, a wide picture's peak grows by at most 1.23 times the
# plain picture's (a second copy of it would make that 2).
MEMORY_RATIO = 1.4
# Samples of the server's CPU: one every SAMPLE seconds, at most SAMPLES of them for one wait;
# the CPU is still when QUIET samples running see no tick spent.
SAMPLE = 0.02
SAMPLES = 1500
QUIET = 8
JPEG_SCANS_PAST = 8000   # scans of the JPEG far past any row: seconds of a core for each decode
# The Kobo conversion's comic of many costly pages: pages of this side, the steps a small file
# may take at least (its budget's floor), and the bound of its CPU over as many plain pages'.
# Charged page by page, the comic stops at a quarter of its pages, less than the plain one (0.8 of
# it measured); decoded each in full it would take four times that.
KOBO_PAGE_SIDE = 2048
STEP_FLOOR = 256_000_000
KOBO_PAGES_RATIO = 2
# Takes of a CPU bound at most, the first included.
TAKES = 4


def listing():
    """The codec table's rows and its limits, from the listing built from it."""
    out = subprocess.run([LISTING], check=True, capture_output=True, text=True, timeout=60).stdout
    lines = [json.loads(line) for line in out.splitlines() if line.strip()]
    return lines[0]["limits"], [line for line in lines[1:]]


def cpu_ticks(pid):
    """utime + stime of the process and of its reaped children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14))


def run_tool(*argv):
    subprocess.run(list(argv), check=True, capture_output=True, timeout=300,
                   env=dict(os.environ, MAGICK_THREAD_LIMIT="1"))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_of_zeros(side, depth, colour_type, channels, interlaced=False):
    """A PNG of zero samples (transparent black, or black), deflated as it is written: a few
    hundred kilobytes for a surface of hundreds of megabytes."""
    per_pixel = channels * depth // 8
    z = zlib.compressobj(9)
    parts = []
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        width = max(0, (side - x0 + dx - 1) // dx)
        height = max(0, (side - y0 + dy - 1) // dy)
        if width == 0 or height == 0:
            continue
        row = bytes(1 + width * per_pixel)
        for _ in range(height):
            parts.append(z.compress(row))
    parts.append(z.flush())
    header = struct.pack(">IIBBBBB", side, side, depth, colour_type, 0, 0, 1 if interlaced else 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", b"".join(parts)) +
            png_chunk(b"IEND", b""))


def repeat_ac_scan(progressive, ac_scans):
    """A progressive JPEG of its DC scan and `ac_scans` copies of its one full AC scan (Ss=1,
    Se=63, Ah=0, Al=0): each copy some tens of bytes that make the decoder visit every block."""
    first = progressive.index(b"\xff\xda")
    second = progressive.index(b"\xff\xda", first + 2)
    end = progressive.rindex(b"\xff\xd9")
    return progressive[:end] + progressive[second:end] * (ac_scans - 1) + b"\xff\xd9"


def repeat_gif_frame(one, frames):
    """A GIF of `frames` copies of the one frame ImageMagick wrote."""
    table = 3 << ((one[10] & 0x07) + 1) if one[10] & 0x80 else 0
    frame = one[13 + table:-1]
    return one[:-1] + frame * (frames - 1) + b"\x3b"


def repeat_webp_frame(two, frames):
    """An animated WebP of `frames` frames: img2webp's two and its last frame chunk repeated."""
    last = two.rindex(b"ANMF")
    out = two + two[last:] * (frames - 2)
    return out[:4] + struct.pack("<I", len(out) - 8) + out[8:]


class Fixtures:
    """Each format's plain picture and costly files, made here by ImageMagick, cjpeg, jpegtran
    and img2webp (spliced where a tool would not repeat a scan or a frame). `costly[format]` is a
    list of (name, bytes, refused): refused when its row's limits turn it away before a pass."""

    def __init__(self, work, limits, rows):
        self.work = work
        at = lambda name: os.path.join(work, name)  # noqa: E731

        def read(name):
            with open(at(name), "rb") as f:
                return f.read()
        passes = {row["format"]: row["maxPasses"] for row in rows}
        self.plain = {}
        self.costly = {}
        # JPEG: a flat grey picture of the largest square the pixel limit takes, whose every scan
        # visits all its blocks; the most scans its row lets through, and thousands past them.
        side = int(math.isqrt(limits["maxPixels"])) // 8 * 8
        self.long_jpeg_side = side
        run_tool("convert", "-size", f"{side}x{side}", "xc:gray50", "-depth", "8", at("flat-big.pgm"))
        run_tool("cjpeg", "-grayscale", "-quality", "90", "-outfile", at("flat-big.jpg"), at("flat-big.pgm"))
        with open(at("scans.txt"), "w") as f:
            f.write("0: 0 0 0 0;\n0: 1 63 0 0;\n")
        run_tool("jpegtran", "-scans", at("scans.txt"), "-outfile", at("flat-big-prog.jpg"), at("flat-big.jpg"))
        self.long_jpeg = repeat_ac_scan(read("flat-big-prog.jpg"), passes["jpeg"] - 1)
        jside = 4096
        run_tool("convert", "-size", f"{jside}x{jside}", "xc:gray50", "-depth", "8", at("flat.pgm"))
        run_tool("cjpeg", "-grayscale", "-quality", "90", "-outfile", at("flat.jpg"), at("flat.pgm"))
        run_tool("jpegtran", "-scans", at("scans.txt"), "-outfile", at("flat-prog.jpg"), at("flat.jpg"))
        self.plain["jpeg"] = read("flat.jpg")
        # What a decode holds beside the picture by its row: a progressive JPEG's coefficients,
        # sixty-four of two bytes for every block, while its scans come in.
        self.held = {"jpeg": (jside // 8) ** 2 * 64 * 2}
        self.costly["jpeg"] = [
            (f"scans{passes['jpeg']}", repeat_ac_scan(read("flat-prog.jpg"), passes["jpeg"] - 1), False),
            (f"scans{JPEG_SCANS_PAST}", repeat_ac_scan(read("flat-prog.jpg"), JPEG_SCANS_PAST), True)]
        # PNG: 16-bit RGBA on a canvas whose surface at its own width passes the surface limit
        # (kept at 8 bits), and the same interlaced (its seven passes need the whole surface
        # held: refused); against an 8-bit RGBA picture of that canvas.
        pside = int(math.isqrt(limits["maxSurfaceBytes"] // 8)) + 64
        self.plain["png"] = png_of_zeros(pside, 8, 6, 4)
        self.costly["png"] = [("rgba16", png_of_zeros(pside, 16, 6, 4), False),
                              ("rgba16-interlaced", png_of_zeros(pside, 16, 6, 4, interlaced=True), True)]
        # TIFF: float RGBA whose surface passes the limit, which the loader would hold whole.
        tside = int(math.isqrt(limits["maxSurfaceBytes"] // 16)) + 64
        colour = "xc:rgba(10,200,30,0.5)"
        run_tool("convert", "-size", f"{tside}x{tside}", colour, "-type", "TrueColorAlpha", "-depth", "32", "-define",
                 "quantum:format=floating-point", "-compress", "zip", at("float.tif"))
        run_tool("convert", "-size", f"{tside}x{tside}", "xc:rgb(10,200,30)", "-depth", "8", "-compress", "zip",
                 at("plain.tif"))
        self.plain["tiff"] = read("plain.tif")
        self.costly["tiff"] = [("float", read("float.tif"), True)]
        # GIF and WebP: a thousand frames, of which only the first is ever decoded.
        fside = 512
        run_tool("convert", "-size", f"{fside}x{fside}", "xc:red", at("frame.gif"))
        run_tool("convert", "-size", f"{fside}x{fside}", "xc:red", at("red.png"))
        run_tool("convert", "-size", f"{fside}x{fside}", "xc:blue", at("blue.png"))
        run_tool("img2webp", "-loop", "0", "-lossless", at("red.png"), at("blue.png"), "-o", at("two.webp"))
        run_tool("convert", at("red.png"), "-define", "webp:lossless=true", at("red.webp"))
        self.plain["gif"] = read("frame.gif")
        self.costly["gif"] = [("frames", repeat_gif_frame(read("frame.gif"), 1000), False)]
        self.plain["webp"] = read("red.webp")
        self.costly["webp"] = [("frames", repeat_webp_frame(read("two.webp"), 1000), False)]
        # HEIF: one image of a large canvas; BMP (read by our own code): 32 bits with alpha.
        hside = 1024
        run_tool("convert", "-size", f"{hside}x{hside}", "gradient:navy-gold", at("gradient.png"))
        run_tool("convert", at("gradient.png"), "heic:" + at("gradient.heic"))
        self.plain["heif"] = read("gradient.png")
        self.costly["heif"] = [("image", read("gradient.heic"), False)]
        # HEIF and AVIF of many items (heif_shapes.py writes them around tiles ImageMagick
        # encoded): grids of the plain canvas at the item bound, one tile named in every cell,
        # grids of grids, an alpha of many references; and the shapes past the bound, among them
        # a grid of 140x140 cells naming one 40x40 tile (refused before a tile is decoded).
        for side in (40, 64):
            run_tool("convert", "-size", f"{side}x{side}", "plasma:fractal", "-depth", "8", at(f"tile{side}.png"))
        run_tool("convert", at("tile64.png"), "avif:" + at("tile64.avif"))
        run_tool("convert", at("tile64.png"), "heic:" + at("tile64.heic"))
        run_tool("convert", at("tile40.png"), "avif:" + at("tile40.avif"))
        shaped = lambda tile, shape, rows, columns: heif_shapes.make(read(tile), shape, rows, columns)  # noqa: E731
        self.costly["heif"] += [
            ("grid-avif-256", shaped("tile64.avif", "grid", 16, 16), False),
            ("grid-heic-256", shaped("tile64.heic", "grid", 16, 16), False),
            ("one-tile-256", shaped("tile64.avif", "grid-one-item", 16, 16), False),
            ("one-tile-144", shaped("tile40.avif", "grid-one-item", 12, 12), False),
            ("nested-256", shaped("tile64.avif", "nested", 4, 4), False),
            ("alpha-225", shaped("tile64.avif", "alpha-grid", 15, 15), False),
            ("grid-272", shaped("tile64.avif", "grid", 17, 16), True),
            ("grid-140x140", shaped("tile40.avif", "grid", 140, 140), True),
            ("nested-625", shaped("tile64.avif", "nested", 5, 5), True),
            # One tile shown, 19,600 hidden beside it: reading the file would cost the container
            # library the square of its items.
            ("items-19600", shaped("tile40.avif", "items", 140, 140), True),
        ]
        # The longest decode a HEIF row lets through: 256 tiles of 384x384, near the pixel limit.
        run_tool("convert", "-size", "384x384", "plasma:fractal", "-depth", "8", at("tile384.png"))
        run_tool("convert", at("tile384.png"), "avif:" + at("tile384.avif"))
        self.long_heif = shaped("tile384.avif", "grid", 16, 16)
        bside = 1024
        run_tool("convert", "-size", f"{bside}x{bside}", "xc:rgb(10,200,30)", "BMP3:" + at("plain.bmp"))
        run_tool("convert", "-size", f"{bside}x{bside}", colour, "-type", "TrueColorAlpha", "BMP:" + at("alpha.bmp"))
        self.plain["bmp"] = read("plain.bmp")
        self.costly["bmp"] = [("alpha", read("alpha.bmp"), False)]


# The roads each format is sent through: every road and every format at least once, the costly
# ones where the fault showed, the rest where they are cheap.
ROADS = {
    "jpeg": ["cover upload", "epub upload", "bookdrop", "comic upload", "regeneration", "kobo", "import"],
    "png": ["cover upload", "comic upload", "kobo", "import"],
    "tiff": ["epub upload", "comic upload", "kobo"],
    "gif": ["cover upload", "bookdrop"],
    "webp": ["cover upload", "epub upload"],
    "heif": ["cover upload", "epub upload", "comic upload", "regeneration", "kobo"],
    "bmp": ["cover upload", "kobo"],
}
# Roads that leave the book with a cover made from the picture, where that is checked.
COVERED = {"cover upload", "epub upload", "comic upload", "regeneration", "import"}


def epub_with_cover(path, title, picture):
    """An EPUB 3 whose cover image is `picture`, named as a PNG whatever it holds: the format
    is decided by the bytes."""
    opf = f"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">urn:uuid:{title.replace(' ', '-')}</dc:identifier>
    <dc:title>{title}</dc:title>
    <dc:language>en</dc:language>
    <meta name="cover" content="cover"/>
    <meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>
    <item id="cover" href="cover.png" media-type="image/png" properties="cover-image"/>
  </manifest>
  <spine><itemref idref="c1"/></spine>
</package>"""
    page = ('<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml" '
            'xmlns:epub="http://www.idpf.org/2007/ops"><head><title>t</title></head><body>{}</body></html>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", """<?xml version="1.0"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>""")
        z.writestr("OEBPS/content.opf", opf)
        z.writestr("OEBPS/nav.xhtml", page.format('<nav epub:type="toc"><ol><li><a href="c1.xhtml">One</a></li></ol></nav>'))
        z.writestr("OEBPS/c1.xhtml", page.format(f"<p>{title}</p>"))
        z.writestr("OEBPS/cover.png", picture)


def comic_with_page(path, picture):
    """A CBZ whose one page is `picture`, named as a PNG whatever it holds, and a note of its own
    name, so that no two comics are the same file."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("001.png", picture)
        z.writestr("notes.txt", os.path.basename(path))


class DecodeCost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        served.require_tools("convert", "cjpeg", "jpegtran", "img2webp")
        cls.limits, cls.rows = listing()
        cls.s = served.Instance(EXE, "folioark-decode-cost-", {
            "JWT_SECRET": "decode-cost-e2e-secret-0123456789abcdefghijklmno",
            "SPDLOG_LEVEL": "info,folioark_platform::file_work=debug"})
        try:
            cls.set_up()
        except BaseException:
            # No tearDownClass follows a set-up that failed: the server and its files go here.
            cls.s.close()
            raise

    @classmethod
    def set_up(cls):
        s = cls.s
        work = os.path.join(s.tmp, "work")
        os.makedirs(work)
        cls.fixtures = Fixtures(work, cls.limits, cls.rows)
        s.cli("db", "migrate")
        s.add_admin_and_library(ADMIN_PASSWORD, "Mine", "/mine")
        # The import road, one file at a time so that each has its own CPU and peak: also the
        # books the cover regeneration and the Kobo download read.
        cls.imported = {}
        cls.import_costs = {}
        for fmt, name, picture in cls.pictures():
            for road in ("regeneration", "kobo", "import"):
                if road not in ROADS.get(fmt, []):
                    continue
                stem = f"{road}-{fmt}-{name}"
                folder = os.path.join(s.tmp, "books", stem)
                os.makedirs(folder)
                path = os.path.join(folder, stem + ".cbz")
                comic_with_page(path, picture)
                cost = cls.run_import(folder)
                if road == "import":
                    cls.import_costs[(fmt, name)] = cost
        cls.books = {os.path.splitext(row[1])[0]: row[0] for row in s.sql(
            "SELECT b.id, f.file_name FROM book b JOIN book_file f ON f.book_id = b.id")}
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_cbx_to_epub', 'true')")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'convert_to_kepub', 'false')")
        s.sql("INSERT INTO app_settings (category, name, val) VALUES ('kobo_conversion', 'forward_to_kobo_store', 'false')")
        admin_id = s.sql("SELECT id FROM users WHERE username = 'admin'")[0][0]
        s.sql("UPDATE user_permissions SET permission_sync_kobo = 1 WHERE user_id = ?", (admin_id,))
        s.sql("INSERT INTO kobo_user_settings (user_id, token) VALUES (?, ?)", (admin_id, TOKEN))
        s.serve("/api/v1/health/live")
        cls.admin = s.login("admin", ADMIN_PASSWORD)
        cls.pid = s.server.pid
        # A book whose cover the cover uploads replace.
        plain = os.path.join(work, "plain.epub")
        served.make_epub(plain, "Cover Target")
        cls.target = cls.upload_book(plain, "/api/v1/files/upload")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    @classmethod
    def pictures(cls):
        """(format, name, bytes) of every plain and costly file of the declared formats."""
        out = []
        for row in cls.rows:
            fmt = row["format"]
            if fmt not in cls.fixtures.plain:
                continue
            out.append((fmt, "plain", cls.fixtures.plain[fmt]))
            out.extend((fmt, name, data) for name, data, _ in cls.fixtures.costly[fmt])
        return out

    @classmethod
    def run_import(cls, folder):
        """`folioark import` of one folder: its CPU ticks and peak resident set (bytes)."""
        s = cls.s
        proc = subprocess.Popen([EXE, "import", folder, "--library", "1", "--data-dir", s.data], cwd=s.tmp, env=s.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        if proc.returncode != 0:
            raise AssertionError(f"folioark import {folder}: {proc.returncode} {err[-2000:]}")
        return (usage.ru_utime + usage.ru_stime) * TICKS, usage.ru_maxrss * 1024

    @classmethod
    def upload_book(cls, path, target):
        fields = {"libraryId": "1", "pathId": "1"} if target.endswith("/upload") else {}
        with open(path, "rb") as f:
            body, content_type = served.multipart(fields, os.path.basename(path), f.read(), "application/octet-stream")
        status, _, raw = cls.s.http("POST", target, body, {"Content-Type": content_type,
                                                          "Authorization": "Bearer " + cls.admin}, timeout=600)
        if status not in (200, 201, 204):
            raise AssertionError(f"upload {path}: {status} {raw[:300]}")
        rows = cls.s.sql("SELECT b.id FROM book b JOIN book_file f ON f.book_id = b.id WHERE f.file_name = ?",
                         (os.path.basename(path),))
        return rows[0][0] if rows else None

    # --- measuring

    def quiet(self):
        """Waits, by samples, until the server spends no tick for QUIET samples running; the
        ticks then, or AssertionError when it never got still within SAMPLES."""
        last = cpu_ticks(self.pid)
        still = 0
        for _ in range(SAMPLES):
            time.sleep(SAMPLE)
            now = cpu_ticks(self.pid)
            still = still + 1 if now == last else 0
            last = now
            if still >= QUIET:
                return now
        raise AssertionError(f"the server's CPU never stopped climbing within {SAMPLES} samples")

    def measured(self, call):
        """What `call` costs the server: (its answer, CPU ticks, growth of the peak resident
        set), counted until the server is still again (work it left after answering counts)."""
        before_ticks = self.quiet()
        reset_peak_rss(self.pid)
        base = peak_rss(self.pid)
        answer = call()
        after_ticks = self.quiet()
        return answer, after_ticks - before_ticks, peak_rss(self.pid) - base

    def road_call(self, road, fmt, name, picture, take=0):
        """The call that sends `picture` through `road`, and the book it lands on (or None). A
        take past the first sends a file of its own: an upload of the same bytes again would be
        turned away as the book already held."""
        stem = f"{road.replace(' ', '-')}-{fmt}-{name}" + (f"-take{take}" if take else "")
        work = self.fixtures.work
        if road == "cover upload":
            def call():
                body, content_type = served.multipart({}, "cover.png", picture, "image/png")
                return self.s.call("POST", f"/api/v1/books/{self.target}/metadata/cover/upload", self.admin,
                                   body, content_type, timeout=600)
            return call, lambda: self.target
        if road in ("epub upload", "bookdrop", "comic upload"):
            path = os.path.join(work, stem + (".cbz" if road == "comic upload" else ".epub"))
            if road == "comic upload":
                comic_with_page(path, picture)
            else:
                epub_with_cover(path, f"Cover {stem}", picture)
            target = "/api/v1/files/upload/bookdrop" if road == "bookdrop" else "/api/v1/files/upload"

            def call():
                return self.upload_book(path, target)
            return call, lambda: self.book_of(stem)
        book = self.books[f"{road}-{fmt}-{name}"]
        if road == "regeneration":
            return (lambda: self.s.call("POST", f"/api/v1/books/{book}/regenerate-cover", self.admin, timeout=600),
                    lambda: book)
        if road == "kobo":
            return (lambda: self.s.http("GET", f"/api/kobo/{TOKEN}/v1/books/{book}/download", headers={
                "x-kobo-deviceid": "KOBO-DECODE-COST", "User-Agent": "Kobo Touch E2E"}, timeout=600), lambda: book)
        raise AssertionError(f"no such road: {road}")

    def forget_conversions(self):
        """Removes the converted files the Kobo downloads keep, so that the next one converts."""
        artifacts = os.path.join(self.s.tmp, "cache", "conversions", "artifacts")
        if os.path.isdir(artifacts):
            for name in os.listdir(artifacts):
                os.remove(os.path.join(artifacts, name))

    @staticmethod
    def least_within(bound, plain, costly, take_plain, take_costly):
        """Whether the least of up to TAKES takes of a costly file's CPU ticks is within
        `bound(least plain ticks)`. `plain` and `costly` are the first take's ticks;
        `take_plain(take)` and `take_costly(take)` measure each again, in turn. Answers the
        verdict and the least (plain, costly) ticks."""
        for take in range(1, TAKES):
            if costly <= bound(plain):
                break
            plain = min(plain, take_plain(take))
            costly = min(costly, take_costly(take))
        return costly <= bound(plain), plain, costly

    def book_of(self, stem):
        rows = self.s.sql("SELECT b.id FROM book b JOIN book_file f ON f.book_id = b.id WHERE f.file_name LIKE ?",
                          (stem + ".%",))
        return rows[0][0] if rows else None

    def cover_hash(self, book):
        rows = self.s.sql("SELECT book_cover_hash FROM book WHERE id = ?", (book,))
        return rows[0][0] if rows else None

    def cost(self, road, fmt, name, picture, take=0):
        """(CPU ticks, peak growth in bytes, whether the book has a cover made by it). Every
        take decodes the picture afresh: an upload or import is of a file of its own, and a Kobo
        download finds no conversion kept from an earlier one."""
        if road == "import":
            stem = f"import-{fmt}-{name}"
            if not take:
                ticks, peak = self.import_costs[(fmt, name)]
                return ticks, peak, bool(self.cover_hash(self.books[stem]))
            stem += f"-take{take}"
            folder = os.path.join(self.s.tmp, "books", stem)
            os.makedirs(folder)
            comic_with_page(os.path.join(folder, stem + ".cbz"), picture)
            ticks, peak = self.run_import(folder)
            return ticks, peak, bool(self.cover_hash(self.book_of(stem)))
        if road == "kobo":
            self.forget_conversions()
        call, book_of = self.road_call(road, fmt, name, picture, take)
        book = book_of() if road in ("cover upload", "regeneration", "kobo") else None
        before = self.cover_hash(book) if book else None
        if road == "cover upload":
            # The cover differs from the last one uploaded: a fresh hash says this one was made.
            self.s.sql("UPDATE book SET book_cover_hash = NULL WHERE id = ?", (book,))
            before = None
        if road == "regeneration":
            self.s.sql("UPDATE book SET book_cover_hash = NULL WHERE id = ?", (book,))
            before = None
        answer, ticks, grown = self.measured(call)
        if road == "kobo":
            status, headers, body = answer
            self.assertEqual(status, 200, f"kobo, {fmt} {name}: {body[:300]}")
            return ticks, grown, headers.get("content-type") == "application/epub+zip"
        if road in ("cover upload", "regeneration"):
            self.assertTrue(200 <= answer[0] < 500, f"{road}, {fmt} {name}: {answer}")
        book = book_of()
        made = bool(book) and bool(self.cover_hash(book)) and self.cover_hash(book) != before
        return ticks, grown, made

    # --- the table

    def test_every_declared_format_is_tabled_and_goes_through_a_road(self):
        declared = [row["format"] for row in self.rows]
        self.assertTrue(declared)
        for fmt in declared:
            self.assertIn(fmt, self.fixtures.plain, f"{fmt} is declared without files here")
            self.assertTrue(ROADS.get(fmt), f"{fmt} is declared without a road here")
        taken = {road for fmt in declared for road in ROADS[fmt]}
        self.assertEqual(taken, {"cover upload", "epub upload", "bookdrop", "comic upload", "regeneration",
                                 "kobo", "import"})

    def test_each_format_costs_what_its_row_bounds_on_each_road(self):
        passes = {row["format"]: row["maxPasses"] for row in self.rows}
        report = []
        for row in self.rows:
            fmt = row["format"]
            for road in ROADS.get(fmt, []):
                with self.subTest(format=fmt, road=road):
                    plain = self.fixtures.plain[fmt]
                    plain_ticks, plain_grown, plain_made = self.cost(road, fmt, "plain", plain)
                    if road != "bookdrop":
                        self.assertTrue(plain_made, f"{road} made nothing of a plain {fmt} picture")
                    memory_unit = max(plain_grown, MEMORY_FLOOR)
                    for name, picture, refused in self.fixtures.costly[fmt]:
                        ticks, grown, made = self.cost(road, fmt, name, picture)
                        within, plain_ticks, ticks = self.least_within(
                            lambda plain_ticks: (passes[fmt] + 1) * max(plain_ticks, CPU_FLOOR_TICKS),
                            plain_ticks, ticks,
                            lambda take: self.cost(road, fmt, "plain", plain, take)[0],
                            lambda take: self.cost(road, fmt, name, picture, take)[0])
                        report.append(f"{fmt:5} {name:18} {road:13} cpu {ticks:5.0f}/{plain_ticks:4.0f} ticks, "
                                      f"peak +{grown // MiB} MiB/+{plain_grown // MiB} MiB")
                        self.assertTrue(within, f"{road}, {fmt} {name}: {ticks} ticks at least in {TAKES} takes, "
                                        f"the plain picture {plain_ticks}")
                        self.assertLessEqual(grown, MEMORY_RATIO * memory_unit + self.fixtures.held.get(fmt, 0),
                                             f"{road}, {fmt} {name}: peak grew {grown}, the plain picture's {plain_grown}")
                        if not refused and road in COVERED:
                            self.assertTrue(made, f"{road} made nothing of {fmt} {name}")
        print("\n".join(report), file=sys.stderr)

    def kobo_comic(self, stem, pages):
        """A CBZ of the given (name, bytes) pages uploaded: its book."""
        path = os.path.join(self.fixtures.work, stem + ".cbz")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in pages:
                z.writestr(name, data)
        book = self.upload_book(path, "/api/v1/files/upload")
        self.assertIsNotNone(book, stem)
        return book

    def kobo_download(self, stem, book):
        """The book's Kobo download, converted afresh, measured: (CPU ticks, whether an EPUB
        came back)."""
        self.forget_conversions()
        answer, ticks, _ = self.measured(lambda: self.s.http(
            "GET", f"/api/kobo/{TOKEN}/v1/books/{book}/download",
            headers={"x-kobo-deviceid": "KOBO-DECODE-COST", "User-Agent": "Kobo Touch E2E"}, timeout=600))
        self.assertEqual(answer[0], 200, f"{stem}: {answer[2][:300]}")
        return ticks, answer[1].get("content-type") == "application/epub+zip"

    def test_a_comic_of_many_costly_pages_costs_what_its_file_may(self):
        """The Kobo conversion re-encodes every page, and charges every page's decode to the one
        budget of the comic: a comic of many pages each of the most scans a JPEG may have costs
        a bounded multiple of a comic of as many plain pages, not the pages times a picture's
        own bound. The pages are four times as many as the file's budget lets be decoded."""
        run_tool("convert", "-size", f"{KOBO_PAGE_SIDE}x{KOBO_PAGE_SIDE}", "xc:gray50", "-depth", "8",
                 os.path.join(self.fixtures.work, "page.pgm"))
        at = lambda name: os.path.join(self.fixtures.work, name)  # noqa: E731
        run_tool("cjpeg", "-grayscale", "-quality", "90", "-outfile", at("page.jpg"), at("page.pgm"))
        run_tool("jpegtran", "-scans", at("scans.txt"), "-outfile", at("page-prog.jpg"), at("page.jpg"))
        with open(at("page.jpg"), "rb") as f:
            plain = f.read()
        with open(at("page-prog.jpg"), "rb") as f:
            costly = repeat_ac_scan(f.read(), self.passes("jpeg") - 1)
        # What one costly page charges: every block of the picture in every scan.
        page_steps = (KOBO_PAGE_SIDE // 8) ** 2 * self.passes("jpeg")
        count = 4 * (STEP_FLOOR // page_steps + 1)
        plain_book = self.kobo_comic("kobo-many-plain", [(f"p{i:04}.jpg", plain) for i in range(count)])
        costly_book = self.kobo_comic("kobo-many-costly", [(f"p{i:04}.jpg", costly) for i in range(count)])
        plain_ticks, plain_epub = self.kobo_download("kobo-many-plain", plain_book)
        self.assertTrue(plain_epub, "the plain comic was not converted")
        costly_ticks, _ = self.kobo_download("kobo-many-costly", costly_book)
        within, plain_ticks, costly_ticks = self.least_within(
            lambda plain_ticks: KOBO_PAGES_RATIO * max(plain_ticks, CPU_FLOOR_TICKS), plain_ticks, costly_ticks,
            lambda take: self.kobo_download("kobo-many-plain", plain_book)[0],
            lambda take: self.kobo_download("kobo-many-costly", costly_book)[0])
        print(f"kobo, {count} pages: costly {costly_ticks} ticks, plain {plain_ticks}", file=sys.stderr)
        self.assertTrue(within, f"{count} costly pages took {costly_ticks} ticks at least in {TAKES} takes, "
                        f"as many plain ones {plain_ticks}")

    def test_a_page_is_told_by_its_bytes_on_every_road(self):
        """A comic page named .tif that holds a PNG, and one named .png that holds a TIFF: each
        is a page by its bytes, its cover made on upload and its picture re-encoded by the Kobo
        conversion, the same on both roads."""
        import io
        cases = {"tif-holding-png": ("001.tif", self.fixtures.plain["png"]),
                 "png-holding-tiff": ("001.png", self.fixtures.plain["tiff"])}
        for stem, (name, picture) in cases.items():
            with self.subTest(case=stem):
                path = os.path.join(self.fixtures.work, f"bytes-{stem}.cbz")
                with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                    z.writestr(name, picture)
                    z.writestr("notes.txt", stem)
                book = self.upload_book(path, "/api/v1/files/upload")
                self.assertTrue(book and self.cover_hash(book), f"{stem}: no cover made on upload")
                status, headers, body = self.s.http(
                    "GET", f"/api/kobo/{TOKEN}/v1/books/{book}/download",
                    headers={"x-kobo-deviceid": "KOBO-DECODE-COST", "User-Agent": "Kobo Touch E2E"}, timeout=600)
                self.assertEqual(status, 200, body[:300])
                self.assertEqual(headers.get("content-type"), "application/epub+zip")
                with zipfile.ZipFile(io.BytesIO(body)) as epub:
                    images = [n for n in epub.namelist() if n.startswith("OEBPS/images/")]
                    self.assertEqual(images, ["OEBPS/images/page_0001.jpg"], f"{stem}: the page was not converted")
                    self.assertTrue(epub.read(images[0]).startswith(b"\xff\xd8\xff"))

    def passes(self, fmt):
        return next(row["maxPasses"] for row in self.rows if row["format"] == fmt)

    def test_a_decode_whose_client_left_stops(self):
        """The longest decodes the rows let through (a JPEG of the most scans at the pixel limit,
        an AVIF grid of the most tiles near it) sent as a cover, the client gone once the server
        is at it: the CPU stops climbing within the samples' bound, having spent less than half of
        what the whole decode takes."""
        for name, picture in (("jpeg", self.fixtures.long_jpeg), ("heif", self.fixtures.long_heif)):
            with self.subTest(format=name):
                self.client_leaves_a_decode(picture)

    def test_a_heif_decode_adds_no_threads(self):
        """The server's threads while it decodes a HEIF or AVIF grid of the most tiles as a cover:
        no more than while it decodes a plain picture of the same canvas the same way, the
        libraries starting none of their own (the AV1 decoder would start one for each core, for
        every tile)."""
        def most_threads(picture):
            body, content_type = served.multipart({}, "cover.png", picture, "image/png")
            most = [0]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    most[0] = max(most[0], len(os.listdir(f"/proc/{self.pid}/task")))
            sampler = threading.Thread(target=sample)
            self.quiet()
            sampler.start()
            try:
                answer = self.s.call("POST", f"/api/v1/books/{self.target}/metadata/cover/upload", self.admin,
                                     body, content_type, timeout=600)
            finally:
                done.set()
                sampler.join()
            self.assertEqual(answer[0], 200, answer)
            return most[0]
        plain = self.fixtures.plain["heif"]
        most_threads(plain)
        baseline = most_threads(plain)
        for name, picture, refused in self.fixtures.costly["heif"]:
            if refused:
                continue
            with self.subTest(picture=name):
                self.assertLessEqual(most_threads(picture), baseline)

    def client_leaves_a_decode(self, picture):
        body, content_type = served.multipart({}, "cover.png", picture, "image/png")
        path = f"/api/v1/books/{self.target}/metadata/cover/upload"

        def whole():
            return self.s.call("POST", path, self.admin, body, content_type, timeout=600)

        answer, full, _ = self.measured(whole)
        self.assertEqual(answer[0], 200, answer)
        request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.admin}\r\n"
                   f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        start = self.quiet()
        sock = socket.create_connection((served.LOOPBACK, self.s.port), timeout=60)
        sock.sendall(request)
        # Gone once the server has spent a tenth of the whole decode on it.
        at = start
        reached = False
        for _ in range(SAMPLES):
            at = cpu_ticks(self.pid)
            reached = at - start >= max(1, full // 10)
            if reached:
                break
            time.sleep(SAMPLE / 4)
        sock.close()
        end = self.quiet()
        print(f"whole decode {full} ticks; left at {at - start}, spent {end - at} after", file=sys.stderr)
        self.assertTrue(reached, "the server never got to the decode")
        self.assertLess(at - start, full / 2, "the decode was mostly done before the client left")
        self.assertLess(end - at, full / 2, f"the whole decode took {full} ticks, {end - at} after the client left")


def main():
    global EXE, LISTING
    EXE = sys.argv.pop(1)
    LISTING = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
