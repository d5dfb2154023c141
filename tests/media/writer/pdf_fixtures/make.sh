#!/usr/bin/env bash
# Makes the PDF fixtures of the metadata writer tests (the reader's fixtures in
# tests/media/fixtures2/pdf are used as well). Re-run to regenerate; outputs are committed.
#   calibre.pdf      pandoc's HTML printed by calibre: catalog Metadata stream, classic table
#   linearized.pdf   the same, linearized by qpdf
#   metadata_dict.pdf  hand-written: the catalog's Metadata refers to a dictionary
#   damaged.pdf      a PDF header followed by nothing a reader can recover
#   dangling.pdf     hand-written: the catalog refers to object 9, which does not exist
#   reused_number.pdf  hand-written: an update reuses object 4 under generation 1
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/book.md" <<'MD'
---
title: Pandoc Book
author: Ann Author
---

A short page of *text*.
MD
pandoc -s "$work/book.md" -o "$work/book.html"
QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox" ebook-convert "$work/book.html" "$here/calibre.pdf" \
  --title "Calibre Title" --authors "Ann Author" --paper-size a6 > /dev/null 2>&1
qpdf --linearize "$here/calibre.pdf" "$here/linearized.pdf"

python3 - "$here" <<'PY'
import sys
out = sys.argv[1]


def document(objects, trailer):
    """objects: bodies numbered from 1; a correct classic cross-reference table."""
    data = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        data += b"%010d 00000 n \n" % offset
    return data + b"trailer\n<< /Size %d " % (len(objects) + 1) + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref


open(f"{out}/metadata_dict.pdf", "wb").write(document([
    b"<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    b"<< /Note (not a stream) >>",
    b"<< /Title (Old Title) /Creator (hand) >>",
], b"/Root 1 0 R /Info 5 0 R"))
open(f"{out}/dangling.pdf", "wb").write(document([
    b"<< /Type /Catalog /Pages 2 0 R /Extra 9 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
], b"/Root 1 0 R"))

# An appended update that gives object 4 a new generation and points the page at it.
first = document([
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Extra 4 0 R >>",
    b"(old four)",
], b"/Root 1 0 R")
previous = int(first.rsplit(b"startxref\n", 1)[1].split(b"\n")[0])
page = len(first)
update = first + b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Extra 4 1 R >>\nendobj\n"
four = len(update)
update += b"4 1 obj\n(new four)\nendobj\n"
xref = len(update)
update += b"xref\n0 1\n0000000000 65535 f \n3 2\n%010d 00000 n \n%010d 00001 n \n" % (page, four)
update += b"trailer\n<< /Size 5 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (previous, xref)
open(f"{out}/reused_number.pdf", "wb").write(update)
open(f"{out}/damaged.pdf", "wb").write(b"%PDF-1.7\n" + bytes(range(256)) * 2 + b"\n%%EOF\n")
PY
