#!/usr/bin/env python3
"""Writes N small, distinct EPUB 3 books into a directory.

usage: make_epubs.py DIR N [--cover FILE ...]

Each book has its own title, author, subject and text, so every file has different bytes.
With --cover, the given JPEGs (made by ImageMagick in the callers) are the books' cover
images, taken in turn, which puts the cover work of a real import into the measurement.
"""

import argparse
import os
import zipfile

CONTAINER = """<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>
"""

OPF = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="uid">urn:uuid:00000000-0000-4000-8000-{n:012d}</dc:identifier>
    <dc:title>Generated Book {n}</dc:title>
    <dc:creator>Author {author}</dc:creator>
    <dc:language>en</dc:language>
    <dc:subject>Subject {subject}</dc:subject>
    <dc:publisher>Bench Press</dc:publisher>
    <meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>
    {cover_meta}
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>
    {cover_item}
  </manifest>
  <spine><itemref idref="c1"/></spine>
</package>
"""

NAV = """<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Nav</title></head>
<body><nav epub:type="toc"><ol><li><a href="c1.xhtml">Chapter</a></li></ol></nav></body></html>
"""

CHAPTER = """<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Chapter</title></head>
<body><h1>Book {n}</h1><p>{text}</p></body></html>
"""


def write_book(path, n, cover):
    cover_meta = '<meta name="cover" content="cover"/>' if cover else ""
    cover_item = ('<item id="cover" href="cover.jpg" media-type="image/jpeg" properties="cover-image"/>'
                  if cover else "")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml", CONTAINER, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/content.opf", OPF.format(n=n, author=n % 97, subject=n % 13, cover_meta=cover_meta,
                                                   cover_item=cover_item), compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("OEBPS/nav.xhtml", NAV, compress_type=zipfile.ZIP_DEFLATED)
        text = " ".join(f"word{(n * 7 + i) % 1000}" for i in range(200))
        z.writestr("OEBPS/c1.xhtml", CHAPTER.format(n=n, text=text), compress_type=zipfile.ZIP_DEFLATED)
        if cover:
            z.writestr("OEBPS/cover.jpg", cover, compress_type=zipfile.ZIP_STORED)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("n", type=int)
    ap.add_argument("--cover", action="append", default=[])
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    covers = [open(c, "rb").read() for c in args.cover]
    for n in range(args.n):
        write_book(os.path.join(args.dir, f"book{n:05d}.epub"), n, covers[n % len(covers)] if covers else None)


if __name__ == "__main__":
    main()
