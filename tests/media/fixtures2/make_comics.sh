#!/usr/bin/env bash
# Makes the comic archive fixtures: 7z archives with `7z a`, stored RAR4 and RAR5 archives
# with tools/stored_rar.py, tiny page images with ImageMagick. Outputs are committed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/comics"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*.cb7 "$out"/*.cbr "$out"/*.cbz "$out"/*.rar "$out"/*.7z

img() { convert -size 8x8 "xc:$1" "$2"; }
cd "$work"
mkdir -p src/Comic src/__MACOSX src/Chapter\ 2 src/Chapter\ 10
img red src/001.jpg
img green src/002.jpg
img blue src/010.jpg
img white src/back_cover.jpg
img yellow src/Comic/cover.png
cp src/001.jpg src/__MACOSX/._001.jpg
img black src/Chapter\ 2/01.jpg
img gray src/Chapter\ 10/01.jpg
printf 'not an image at all' > src/broken.jpg

cat > src/ComicInfo.xml <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<ComicInfo xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <Title>Rar Title</Title>
  <Series>Test Series</Series>
  <Number>12.5</Number>
  <Writer>First Writer; Second Writer,</Writer>
  <Year>2021</Year>
  <Month>3</Month>
  <Manga>YesAndRightToLeft</Manga>
</ComicInfo>
XML
sed 's/Rar Title/Seven Title/' src/ComicInfo.xml > src/seven.xml
sed 's/Rar Title/Second Seven Title/' src/ComicInfo.xml > src/seven2.xml
printf '<ComicInfo><Title>Bad \xff bytes</Title></ComicInfo>' > src/latin.xml

rar() { /usr/bin/python3 "$here/tools/stored_rar.py" "$@"; }
# RAR4: a directory entry, backslash names, junk, ComicInfo.xml in a folder.
rar rar4 "$out/book4.cbr" 'Comic\' 'Comic\ComicInfo.xml=src/ComicInfo.xml' '002.jpg=src/002.jpg' \
  '__MACOSX/._001.jpg=src/__MACOSX/._001.jpg' '001.jpg=src/001.jpg' 'Comic\cover.png=src/Comic/cover.png'
# RAR5 with the same content, found by content though named .cbz.
rar rar5 "$out/book5-named.cbz" 'Comic/' 'Comic/ComicInfo.xml=src/ComicInfo.xml' '002.jpg=src/002.jpg' \
  '001.jpg=src/001.jpg' 'Comic/cover.png=src/Comic/cover.png'
# RAR4: no ComicInfo.xml, pages only; the cover cannot be decoded.
rar rar4 "$out/pages_only.cbr" '002.jpg=src/002.jpg' 'Chapter 10/01.jpg=src/Chapter 10/01.jpg' 'Chapter 2/01.jpg=src/Chapter 2/01.jpg'
rar rar4 "$out/broken_cover.cbr" 'broken.jpg=src/broken.jpg'
rar rar4 "$out/empty.cbr"
rar rar4 "$out/latin_info.cbr" 'ComicInfo.xml=src/latin.xml' '001.jpg=src/001.jpg'
# A RAR4 archive cut short in its second entry.
head -c 300 "$out/book4.cbr" > "$out/truncated.cbr"

# 7z: three ComicInfo.xml (the last one is not UTF-8; the last valid one wins), junk, back_cover.jpg before digits.
mkdir -p seven/a seven/b seven/z seven/__MACOSX
cp src/001.jpg src/002.jpg src/010.jpg src/back_cover.jpg seven/
cp src/__MACOSX/._001.jpg seven/__MACOSX/
cp src/seven.xml seven/a/ComicInfo.xml
cp src/seven2.xml seven/b/ComicInfo.xml
cp src/latin.xml seven/z/ComicInfo.xml
(cd seven && 7z a -bd -bso0 -mx=1 "$out/book.cb7" a/ComicInfo.xml __MACOSX 001.jpg 010.jpg b/ComicInfo.xml back_cover.jpg 002.jpg z/ComicInfo.xml)
(cd src && 7z a -bd -bso0 "$out/broken_cover.cb7" broken.jpg)
(cd src && 7z a -bd -bso0 "$out/no_pages.cb7" ComicInfo.xml)
head -c 200 "$out/book.cb7" > "$out/truncated.cb7"

# CBZ: zip's own archive (ComicInfo.xml in a folder, a cover-like page), 7-Zip's ZIP methods,
# and the Python-written special cases.
(cd src && cp ComicInfo.xml Comic/ && zip -q -X "$out/book.cbz" 002.jpg 001.jpg Comic/ComicInfo.xml Comic/cover.png)
for method in BZip2 LZMA PPMd; do
  (cd src && 7z a -bd -bso0 -tzip -mm=$method "$out/method-$method.cbz" ComicInfo.xml 001.jpg 002.jpg)
done
/usr/bin/python3 "$here/tools/comic_zips.py" "$out" "$work/src"

# What 7-Zip itself lists, for the tests to compare against.
for f in book4.cbr book5-named.cbz book.cb7; do
  7z l -slt -ba "$out/$f" 2>/dev/null | sed -n 's/^Path = //p' > "$out/$f.list.txt" || true
done
