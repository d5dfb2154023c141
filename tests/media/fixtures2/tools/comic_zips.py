"""CBZ fixtures written with Python's zipfile: __MACOSX junk, backslash names, two
ComicInfo.xml entries (the first in the central directory wins), a DOCTYPE ComicInfo.xml,
an undecodable only page, and a page stored with zstd (method 93), compressed by the
zstd command, for the entry shim.

    comic_zips.py OUT_DIR SRC_DIR"""
import struct
import subprocess
import sys
import zipfile
import zlib

out, src = sys.argv[1], sys.argv[2]


def data(name):
    return open(f"{src}/{name}", "rb").read()


info = data("ComicInfo.xml").replace(b"Rar Title", b"Zip Title")
second = data("ComicInfo.xml").replace(b"Rar Title", b"Second Zip Title")

with zipfile.ZipFile(f"{out}/names.cbz", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("__MACOSX/._001.jpg", data("001.jpg"))
    z.writestr("Comic\\002.jpg", data("002.jpg"))
    z.writestr("Comic\\001.jpg", data("001.jpg"))
    z.writestr("Comic\\ComicInfo.xml", info)
    z.writestr("ComicInfo.xml", second)
    z.writestr(".hidden/000.jpg", data("010.jpg"))

with zipfile.ZipFile(f"{out}/doctype.cbz", "w") as z:
    z.writestr("ComicInfo.xml", b'<!DOCTYPE ComicInfo [<!ENTITY x "boom">]><ComicInfo><Title>&x;</Title></ComicInfo>')
    z.writestr("001.jpg", data("001.jpg"))

with zipfile.ZipFile(f"{out}/broken_page.cbz", "w") as z:
    z.writestr("broken.jpg", b"not an image at all")

with zipfile.ZipFile(f"{out}/latin_info.cbz", "w") as z:
    z.writestr("ComicInfo.xml", b"<ComicInfo><Title>Bad \xff bytes</Title></ComicInfo>")


def zstd_zip(path, entries):
    """A ZIP whose entries are zstd-compressed, laid out by hand: zipfile cannot write
    method 93."""
    body = bytearray()
    central = bytearray()
    for name, content in entries:
        packed = subprocess.run(["zstd", "-q", "-c", "-19"], input=content, capture_output=True, check=True).stdout
        crc = zlib.crc32(content) & 0xFFFFFFFF
        raw = name.encode()
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x21, crc, len(packed), len(content), len(raw), 0)
        body += raw + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, 93, 0, 0x21, crc, len(packed),
                               len(content), len(raw), 0, 0, 0, 0, 0, offset) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    open(path, "wb").write(bytes(body + central + end))


zstd_zip(f"{out}/zstd.cbz", [("ComicInfo.xml", info), ("001.jpg", data("001.jpg")), ("002.jpg", data("002.jpg"))])
