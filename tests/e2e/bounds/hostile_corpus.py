"""Hostile files made here, small on disk and costly to read without bounds.

Each maker writes one file and returns its path. Large contents are never built here: a deflate
stream of N copies of a piece is one compressed block repeated (a full flush makes each block
stand alone) with the checksum of the whole computed by combining, so a 19 KB file can hold a
chain that inflates to 8 GiB.

Run as a script to write the whole corpus into a directory: hostile_corpus.py DIR
"""

import functools
import gzip
import os
import struct
import sys
import zipfile
import zlib

MiB = 1024 * 1024
GiB = 1024 * MiB
ADLER_BASE = 65521


def adler32_combine(a1, a2, len2):
    """The checksum of A followed by B from theirs and B's length (as zlib's own combine does)."""
    rem = len2 % ADLER_BASE
    sum1 = a1 & 0xFFFF
    sum2 = (rem * sum1) % ADLER_BASE
    sum1 += (a2 & 0xFFFF) + ADLER_BASE - 1
    sum2 += ((a1 >> 16) & 0xFFFF) + ((a2 >> 16) & 0xFFFF) + ADLER_BASE - rem
    sum1 %= ADLER_BASE
    sum2 %= ADLER_BASE
    return sum1 | (sum2 << 16)


def adler32_repeated(piece, count):
    """The checksum of `count` copies of `piece`, by doubling."""
    result, have = 1, 0
    block, block_len = zlib.adler32(piece), len(piece)
    while count:
        if count & 1:
            result = adler32_combine(result, block, block_len) if have else block
            have += block_len
        block = adler32_combine(block, block, block_len)
        block_len *= 2
        count >>= 1
    return result


def deflate_repeated(piece, count):
    """zlib data that inflates to `count` copies of `piece`."""
    c = zlib.compressobj(9)
    first = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
    middle = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
    tail = c.flush(zlib.Z_FINISH)
    return first + middle * (count - 1) + tail[:-4] + adler32_repeated(piece, count).to_bytes(4, "big")


# ---- EPUB ----

CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles>'
             '</container>')


def opf(metadata, variant):
    return ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" '
            'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
            f'<dc:identifier id="id">urn:hostile:{variant}</dc:identifier><dc:language>en</dc:language>{metadata}'
            '</metadata><manifest><item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>'
            '</manifest><spine><itemref idref="c1"/></spine></package>')


def epub(path, package, extra=()):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", CONTAINER)
        z.writestr("content.opf", package)
        z.writestr("c1.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>x</p></body></html>')
        for name, data in extra:
            z.writestr(name, data)
    return path


def many_titles_epub(path, variant, count=200_000):
    """Titles with ids, each refined: the main title is the last one's."""
    titles = "".join(f'<dc:title id="t{i}">Title {i}</dc:title>' for i in range(count))
    refines = f'<meta refines="#t{count - 1}" property="title-type">main</meta>'
    return epub(path, opf(titles + refines, variant))


def many_tags_epub(path, variant, count=200_000):
    """calibre's user metadata with this many distinct extra tags, each given twice."""
    tags = ", ".join(f"&quot;tag {i % count}&quot;" for i in range(2 * count))
    content = "{&quot;#extra_tags&quot;: {&quot;#value#&quot;: [" + tags + "]}}"
    return epub(path, opf(f'<dc:title>Tagged</dc:title><meta name="calibre:user_metadata" content="{content}"/>', variant))


def many_ids_epub(path, variant, count=100_000):
    """Creators with ids, each refined with roles, and subjects: look-ups by id, not scans."""
    creators = "".join(f'<dc:creator id="c{i}">Author {i}</dc:creator>'
                       f'<meta refines="#c{i}" property="role">{"aut" if i % 2 else "ill"}</meta>' for i in range(count))
    subjects = "".join(f"<dc:subject>Subject {i}</dc:subject>" for i in range(count // 10))
    return epub(path, opf("<dc:title>Many ids</dc:title>" + creators + subjects, variant))


def repeated_creator_epub(path, variant, count=200_000):
    """One name as this many creators, each its own identifier: a few kilobytes compressed."""
    creators = "".join(f'<dc:creator id="c{i}">A B</dc:creator>' for i in range(count))
    late = f'<dc:creator id="c{count}">C D</dc:creator>'
    return epub(path, opf("<dc:title>Repeated</dc:title>" + creators + late, variant))


def many_names_epub(path, variant, count=5_000):
    """Distinct authors, subjects and tags, far past what a book's list keeps."""
    creators = "".join(f"<dc:creator>Writer {i}</dc:creator>" for i in range(count))
    subjects = "".join(f"<dc:subject>Subject {i}</dc:subject>" for i in range(count))
    tags = ", ".join(f"&quot;label {i}&quot;" for i in range(count))
    content = "{&quot;#extra_tags&quot;: {&quot;#value#&quot;: [" + tags + "]}}"
    return epub(path, opf(f'<dc:title>Many names</dc:title>{creators}{subjects}'
                          f'<meta name="calibre:user_metadata" content="{content}"/>', variant))


def wide_epub(path, variant, count=5_000_000):
    """Millions of empty elements: more nodes than a read may keep."""
    return epub(path, opf("<dc:title>Wide</dc:title>" + "<a/>" * count, variant))


def deep_epub(path, variant, depth=100_000):
    return epub(path, opf("<dc:title>Deep</dc:title>" + "<a>" * depth + "</a>" * depth, variant))


def bomb_epub(path, variant, size=64 * MiB):
    """A package document of zeros far past the whole-entry cap."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", CONTAINER)
        z.writestr("variant.txt", variant)
        with z.open("content.opf", "w", force_zip64=True) as entry:
            piece = bytes(MiB)
            for _ in range(size // MiB):
                entry.write(piece)
    return path


# ---- PDF ----

def pdf_with_metadata(path, filters, data, variant):
    """One page, a catalog whose /Metadata stream has these filters over this stored data."""
    names = "[" + " ".join(filters) + "]"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        (f"<< /Type /Metadata /Subtype /XML /Filter {names} /Length {len(data)} >>\nstream\n").encode() + data +
        b"\nendstream",
        f"<< /Title (Hostile {variant}) >>".encode(),
    ]
    return plain_pdf(path, objects)


def plain_pdf(path, objects):
    """Objects 1.. (the catalog first, the Info dictionary last) with a cross-reference table."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R /Info {len(objects)} 0 R >>\nstartxref\n{xref}\n%%EOF\n"
            .encode())
    with open(path, "wb") as f:
        f.write(out)
    return path


def zeros_pdf(path, variant, size=GiB):
    """[/FlateDecode /FlateDecode] over 1 GiB of zeros."""
    inner = deflate_repeated(bytes(MiB), size // MiB)
    return pdf_with_metadata(path, ["/FlateDecode", "/FlateDecode"], zlib.compress(inner, 9), variant)


def blanks_pdf(path, variant, size=8 * GiB):
    """[/FlateDecode /FlateDecode /ASCIIHexDecode] over 8 GiB of blanks, which decode to nothing."""
    inner = deflate_repeated(b" " * MiB, size // MiB)
    return pdf_with_metadata(path, ["/FlateDecode", "/FlateDecode", "/ASCIIHexDecode"], zlib.compress(inner, 9),
                             variant)


def deep_pages_pdf(path, variant, depth=30_000):
    """One page under a chain of 30,000 page tree nodes: the library's own walk recurses per level."""
    nodes = [f"<< /Type /Pages /Kids [{n + 3} 0 R] /Count 1 >>".encode() for n in range(depth)]
    return plain_pdf(path, [b"<< /Type /Catalog /Pages 2 0 R >>"] + nodes +
                     [b"<< /Type /Page /MediaBox [0 0 200 200] >>", f"<< /Title (Hostile {variant}) >>".encode()])


def deflate_after(prefix, piece, count):
    """zlib data that inflates to `prefix` and then `count` copies of `piece`."""
    c = zlib.compressobj(9)
    first = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    middle = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
    tail = c.flush(zlib.Z_FINISH)
    check = adler32_combine(zlib.adler32(prefix), adler32_repeated(piece, count), len(piece) * count)
    return first + middle * count + tail[:-4] + check.to_bytes(4, "big")


def compressed_objects_pdf(path, variant, objects_stream, xref_stream):
    """One page whose catalog, page tree and page are in an object stream, with the Info
    dictionary plain and the cross-reference data a stream (rows of /W [1 4 2]). Each stream
    maker takes the content and gives (stored data, "/Filter ..." entries)."""
    packed = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
              b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"]
    header, body = b"", b""
    for number, text in enumerate(packed, 1):
        header += f"{number} {len(body)} ".encode()
        body += text + b"\n"
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    rows = {0: (0, 0, 65535), 1: (2, 5, 0), 2: (2, 5, 1), 3: (2, 5, 2), 4: (1, len(out), 0)}
    out += f"4 0 obj\n<< /Title (Hostile {variant}) >>\nendobj\n".encode()
    rows[5] = (1, len(out), 0)
    data, filters = objects_stream(header + body)
    out += (f"5 0 obj\n<< /Type /ObjStm /N 3 /First {len(header)} {filters} /Length {len(data)} >>\nstream\n"
            .encode() + data + b"\nendstream\nendobj\n")
    rows[6] = (1, len(out), 0)
    table = b"".join(bytes([t]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big") for t, f2, f3 in
                     (rows[n] for n in range(7)))
    data, filters = xref_stream(table)
    out += (f"6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R /Info 4 0 R {filters} /Length {len(data)} >>"
            "\nstream\n".encode() + data + b"\nendstream\nendobj\n")
    out += f"startxref\n{rows[6][1]}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)
    return path


def png_rows(table, width=7):
    """Rows of a cross-reference stream as a PNG predictor writes them (each row: type 0, None)."""
    return b"".join(b"\0" + table[at:at + width] for at in range(0, len(table), width))


def objstm_pdf(path, variant, size=GiB):
    """An object stream of [/FlateDecode /FlateDecode] over its objects and 1 GiB of zeros."""
    return compressed_objects_pdf(
        path, variant,
        lambda content: (zlib.compress(deflate_after(content, bytes(MiB), size // MiB), 9),
                         "/Filter [/FlateDecode /FlateDecode]"),
        lambda table: (zlib.compress(png_rows(table), 9), "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>"))


def xrefstm_pdf(path, variant, size=GiB):
    """A cross-reference stream, PNG-predicted, over its rows and 1 GiB of zeros."""
    return compressed_objects_pdf(
        path, variant, lambda content: (zlib.compress(content, 9), "/Filter /FlateDecode"),
        lambda table: (deflate_after(png_rows(table), bytes(MiB), size // MiB),
                       "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>"))


# ---- comics and FB2 ----

def wide_comic_info_cbz(path, variant, page, count=5_000_000):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("001.png", page)
        z.writestr("ComicInfo.xml", f"<ComicInfo><Title>Wide {variant}</Title>" + "<a/>" * count + "</ComicInfo>")
    return path


@functools.lru_cache(maxsize=None)
def deflated_zeros(size):
    """Raw deflate data of `size` zero bytes, with their CRC-32; made once for every corpus."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    piece, crc, out = bytes(MiB), 0, []
    for _ in range(size // MiB):
        out.append(c.compress(piece))
        crc = zlib.crc32(piece, crc)
    out.append(c.flush())
    return b"".join(out), crc


def repeated_genre_fb2(path, variant, count=200_000):
    """A gzip FB2 with one genre this many times and an author as many times: small compressed."""
    genres = "<genre>sf</genre>" * count + "<genre>late</genre>"
    authors = "<author><first-name>A</first-name><last-name>B</last-name></author>" * count
    text = ('<?xml version="1.0" encoding="UTF-8"?><FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">'
            f"<description><title-info>{genres}{authors}<book-title>Genres {variant}</book-title></title-info>"
            "</description><body><section><p>x</p></section></body></FictionBook>").encode()
    with open(path, "wb") as f:
        f.write(gzip.compress(text, 9))
    return path


def writers_cbz(path, variant, page, count=200_000):
    """A ComicInfo whose Writer names one writer this many times and whose Tags hold as many
    distinct tags."""
    writers = ", ".join(["A B"] * count + ["C D"])
    tags = ", ".join(f"t{i}" for i in range(count))
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("001.png", page)
        z.writestr("ComicInfo.xml", f"<ComicInfo><Title>Writers {variant}</Title><Writer>{writers}</Writer>"
                                    f"<Tags>{tags}</Tags></ComicInfo>")
    return path


def gzip_fb2(path, variant, size=256 * MiB):
    """An .fb2 that is gzip data of 256 MiB of zeros, five times the cap of what it may inflate;
    the member's name is the variant."""
    body, crc = deflated_zeros(size)
    header = b"\x1f\x8b\x08\x08" + bytes(4) + b"\x00\xff" + variant.encode("latin-1") + b"\0"
    with open(path, "wb") as f:
        f.write(header + body + struct.pack("<II", crc, size & 0xFFFFFFFF))
    return path


# ---- MOBI and audio ----

FIXTURES2 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "media", "fixtures2")


def exth_mobi(path, variant, count=20_000):
    """A PalmDB book whose EXTH block declares and holds this many records: a publisher each,
    after 100 authors."""
    records = [(100, f"Author {i}".encode()) for i in range(100)] + [(101, b"P")] * (count - 100)
    exth_body = b"".join(struct.pack(">II", kind, len(data) + 8) + data for kind, data in records)
    exth = b"EXTH" + struct.pack(">II", 12 + len(exth_body), len(records)) + exth_body
    name = f"Many EXTH {variant}".encode()
    header_length = 232
    record0 = bytearray(16 + header_length)
    record0[16:20] = b"MOBI"
    struct.pack_into(">III", record0, 20, header_length, 2, 65001)
    struct.pack_into(">II", record0, 84, len(record0) + len(exth), len(name))
    struct.pack_into(">I", record0, 128, 0x40)
    record0 = bytes(record0) + exth + name + bytes(4)
    text = b"text record"
    table = struct.pack(">II", 78 + 16 + 2, 0) + struct.pack(">II", 78 + 16 + 2 + len(record0), 1)
    head = b"hostile".ljust(32, b"\0") + bytes(28) + b"BOOKMOBI" + bytes(8) + struct.pack(">H", 2)
    with open(path, "wb") as f:
        f.write(head + table + b"\0\0" + record0 + text)
    return path


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def mp3_audio():
    """The audio frames of the ffmpeg-made MP3 fixture, without its own tag."""
    with open(os.path.join(FIXTURES2, "audio", "book.mp3"), "rb") as f:
        data = f.read()
    if data[:3] != b"ID3":
        return data
    size = 0
    for b in data[6:10]:
        size = size << 7 | (b & 0x7F)
    return data[10 + size:]


def mp3_with_tag(path, major, frames, before=b""):
    with open(path, "wb") as f:
        f.write(before + b"ID3" + bytes([major, 0, 0]) + syncsafe(len(frames)) + frames + mp3_audio())
    return path


def frame4(kind, body):
    return kind + syncsafe(len(body)) + b"\0\0" + body


def frame3(kind, body, format_flags=0):
    return kind + struct.pack(">I", len(body)) + bytes([0, format_flags]) + body


def free_box(variant):
    return struct.pack(">I", 8 + len(variant)) + b"free" + variant.encode()


def deep_chapters_mp3(path, variant, depth=100_000, before=b""):
    """ID3v2.4 chapter frames each inside the one before: a parser that recurses per level runs
    out of stack. `before`: bytes ahead of the tag, which a reader looks past up to the first
    audio frame."""
    innermost = frame4(b"TIT2", b"\x03" + f"Deep {variant}".encode())
    prefix = b"c\0" + struct.pack(">IIII", 0, 1000, 0xFFFFFFFF, 0xFFFFFFFF)
    # Each level's size from the inside out, then the headers written from the outside in.
    sizes, inner = [], len(innermost)
    for _ in range(depth):
        sizes.append(len(prefix) + inner)
        inner = 10 + sizes[-1]
    heads = b"".join(b"CHAP" + syncsafe(size) + b"\0\0" + prefix for size in reversed(sizes))
    return mp3_with_tag(path, 4, heads + innermost, before)


def late_chapters_mp3(path, variant):
    return deep_chapters_mp3(path, variant, before=b"\0")


def compressed_frame_mp3(path, variant, size=GiB):
    """An ID3v2.3 title frame compressed from 1 GiB of zeros."""
    body = struct.pack(">I", size) + deflate_repeated(bytes(MiB), size // MiB)
    return mp3_with_tag(path, 3, frame3(b"TALB", b"\x00" + f"Bomb {variant}".encode()) + frame3(b"TIT2", body, 0x80))


def many_frames_mp3(path, variant, count=100_000):
    """A tag of this many small user text frames, then the album title: read whole, linearly."""
    frames = b"".join(frame4(b"TXXX", b"\x03k\0" + str(i).encode()) for i in range(count))
    return mp3_with_tag(path, 4, frames + frame4(b"TALB", b"\x03" + f"Frames {variant}".encode()))


def many_values_mp3(path, variant, count=300_000):
    """An ID3v2.4 genre frame of this many NUL-separated values and an artist frame of as many:
    the tag library would make a string of each."""
    values = b"\0".join([b"x"] * count)
    frames = (frame4(b"TALB", b"\x03" + f"Values {variant}".encode()) + frame4(b"TCON", b"\x03" + values) +
              frame4(b"TPE1", b"\x03" + values))
    return mp3_with_tag(path, 4, frames)


def many_values_ape_mp3(path, variant, count=300_000):
    """An MP3 whose only tag is an APE tag at its end: a title, and a genre item of this many
    NUL-separated values, which the tag library would make a string of each."""
    def item(key, value):
        return struct.pack("<II", len(value), 0) + key + b"\0" + value
    items = item(b"Title", f"APE values {variant}".encode()) + item(b"Genre", b"\0".join([b"x"] * count))
    footer = b"APETAGEX" + struct.pack("<IIII", 2000, len(items) + 32, 2, 0) + bytes(8)
    with open(path, "wb") as f:
        f.write(mp3_audio() + items + footer)
    return path


def many_values_m4b(path, variant, count=300_000):
    """ffmpeg's M4B with one more item in its item list: lyrics of this many data atoms, a value
    each for the tag library."""
    with open(os.path.join(FIXTURES2, "audio", "book.m4b"), "rb") as f:
        data = bytearray(f.read())
    atoms = b"".join(struct.pack(">I", 16 + len(v)) + b"data" + struct.pack(">II", 1, 0) + v
                     for v in (b"x%d" % i for i in range(count)))
    item = struct.pack(">I", 8 + len(atoms)) + b"\xa9lyr" + atoms
    path_boxes, start, end = [], 0, len(data)
    for kind in (b"moov", b"udta", b"meta", b"ilst"):
        kind_start, payload, kind_end = next(c for c in children(data, start, end) if c[0] == kind)
        path_boxes.append(payload - 8)
        start, end = payload + (4 if kind == b"meta" else 0), kind_end
    for at in path_boxes:
        struct.pack_into(">I", data, at, struct.unpack_from(">I", data, at)[0] + len(item))
    with open(path, "wb") as f:
        f.write(bytes(data[:end]) + item + bytes(data[end:]) + free_box(variant))
    return path


def deep_boxes_m4b(path, variant, depth=300_000):
    """MP4 boxes each inside the one before, 2.4 MB of them."""
    tail = b"".join(struct.pack(">I", 8 * (depth - k)) + b"moov" for k in range(depth))
    with open(path, "wb") as f:
        f.write(struct.pack(">I", 20) + b"ftypM4B " + bytes(4) + b"M4B " + tail + free_box(variant))
    return path


def children(data, start, end):
    """The boxes in data[start:end]: (type, payload start, box end)."""
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        yield kind, start + 8, start + size
        start += size


def many_chapters_m4a(path, variant, count=1_000_000):
    """ffmpeg's M4A with a chapter text track whose time table is made to declare a million
    samples (the first entry's count, patched in place)."""
    with open(os.path.join(FIXTURES2, "audio", "text_track_only.m4a"), "rb") as f:
        data = bytearray(f.read())
    for kind, start, end in children(data, 0, len(data)):
        if kind != b"moov":
            continue
        for trak_kind, trak_start, trak_end in children(data, start, end):
            if trak_kind != b"trak":
                continue
            mdia = next(c for c in children(data, trak_start, trak_end) if c[0] == b"mdia")
            boxes = {c[0]: c for c in children(data, mdia[1], mdia[2])}
            if data[boxes[b"hdlr"][1] + 8:boxes[b"hdlr"][1] + 12] != b"text":
                continue
            stbl = next(c for c in children(data, boxes[b"minf"][1], boxes[b"minf"][2]) if c[0] == b"stbl")
            stts = next(c for c in children(data, stbl[1], stbl[2]) if c[0] == b"stts")
            struct.pack_into(">I", data, stts[1] + 8, count)
    with open(path, "wb") as f:
        f.write(bytes(data) + free_box(variant))
    return path


def write_corpus(directory, page, variant):
    """Every maker's file in `directory`, each marked with `variant` so that two corpora are
    different files; their names."""
    os.makedirs(directory, exist_ok=True)
    makers = {
        "titles.epub": many_titles_epub, "tags.epub": many_tags_epub, "ids.epub": many_ids_epub,
        "repeated.epub": repeated_creator_epub, "names.epub": many_names_epub, "genres.fb2.gz": repeated_genre_fb2,
        "values.mp3": many_values_mp3, "ape-values.mp3": many_values_ape_mp3, "values.m4b": many_values_m4b,
        "wide.epub": wide_epub, "deep.epub": deep_epub, "bomb.epub": bomb_epub,
        "zeros.pdf": zeros_pdf, "blanks.pdf": blanks_pdf,
        "objstm.pdf": objstm_pdf, "xrefstm.pdf": xrefstm_pdf, "deep-pages.pdf": deep_pages_pdf,
        "bomb.fb2": gzip_fb2,
        "exth.mobi": exth_mobi,
        "deep.mp3": deep_chapters_mp3, "late.mp3": late_chapters_mp3, "bomb.mp3": compressed_frame_mp3, "frames.mp3": many_frames_mp3,
        "deep.m4b": deep_boxes_m4b, "chapters.m4a": many_chapters_m4a,
    }
    for name, make in makers.items():
        make(os.path.join(directory, name), variant)
    wide_comic_info_cbz(os.path.join(directory, "wide-info.cbz"), variant, page)
    writers_cbz(os.path.join(directory, "writers.cbz"), variant, page)
    return sorted(list(makers) + ["wide-info.cbz", "writers.cbz"])


if __name__ == "__main__":
    for name in write_corpus(sys.argv[1], b"\x89PNG\r\n\x1a\n", "script"):
        size = os.path.getsize(os.path.join(sys.argv[1], name))
        print(f"{name}: {size} bytes")
