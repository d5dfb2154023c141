#!/usr/bin/env bash
# Makes the PDF fixtures: ghostscript (pdfmark Info), exiftool (XMP), qpdf (object streams,
# encryption) and a few hand-written files. Re-run to regenerate; outputs are committed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/pdf"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

cat > "$work/book.ps" <<'PS'
%!PS
[ /Title (Ghost Title)
  /Author (Ann Author and Ben Writer & Cat Poet; Dee Smith)
  /Subject (A subject line)
  /Keywords (fiction; ghosts, test)
  /CreationDate (D:20200115123000+02'00')
  /DOCINFO pdfmark
/Helvetica findfont 20 scalefont setfont
72 700 moveto (Page one) show showpage
72 700 moveto (Page two) show showpage
72 700 moveto (Page three) show showpage
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$out/ghostscript.pdf" "$work/book.ps"

# XMP written by exiftool over the ghostscript file (Info stays).
cp "$out/ghostscript.pdf" "$out/exiftool_xmp.pdf"
exiftool -q -overwrite_original \
  -XMP-dc:Title="XMP Title" -XMP-dc:Creator="Xavier One" -XMP-dc:Creator+="Yolanda Two" \
  -XMP-dc:Description="XMP description" -XMP-dc:Publisher="XMP House" -XMP-dc:Language=fr \
  -XMP-dc:Subject="alpha" -XMP-dc:Subject+="beta" \
  "$out/exiftool_xmp.pdf"

# Object streams and compressed cross-reference.
qpdf --object-streams=generate "$out/ghostscript.pdf" "$out/object_streams.pdf"
# Encrypted with an empty user password: opens and reads like the plain file.
qpdf --encrypt "" owner-secret 256 -- "$out/exiftool_xmp.pdf" "$out/encrypted_open.pdf"
# Encrypted with a user password: the load fails.
qpdf --encrypt user-secret owner-secret 256 -- "$out/ghostscript.pdf" "$out/encrypted_locked.pdf"

/usr/bin/python3 "$here/tools/handmade_pdf.py" "$out"

# What poppler's pdfinfo reports, for the tests to compare against.
for f in ghostscript.pdf exiftool_xmp.pdf object_streams.pdf encrypted_open.pdf; do
  pdfinfo -isodates "$out/$f" > "$out/$f.pdfinfo.txt"
  pdfinfo -meta "$out/$f" > "$out/$f.meta.xml" || true
done
