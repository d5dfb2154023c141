"""Writes RAR archives with stored (uncompressed) entries: RAR4 blocks or RAR5 headers,
with CRCs, for the comic archive tests. No RAR creator is packaged, and libarchive only
reads the format.

    stored_rar.py rar4|rar5 OUT name=source ... dir/ ...

An argument ending in "/" or "\\" is a directory entry; "name=source" stores the bytes of file
`source` under `name` exactly as written (backslashes included)."""
import struct
import sys
import zlib


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def rar4(entries):
    out = bytearray(b"Rar!\x1a\x07\x00")
    main = struct.pack("<BHH", 0x73, 0, 13) + b"\x00" * 6
    out += struct.pack("<H", crc(main) & 0xFFFF) + main
    for name, data, is_dir in entries:
        raw = name.encode("utf-8")
        flags = 0x8000 | (0x00E0 if is_dir else 0)
        body = struct.pack("<BHH", 0x74, flags, 32 + len(raw))
        body += struct.pack("<IIBIIBBHI", len(data), len(data), 2, crc(data), 0x5A8E0000, 20, 0x30, len(raw),
                            0x10 if is_dir else 0x20)
        body += raw
        out += struct.pack("<H", crc(body) & 0xFFFF) + body + data
    end = struct.pack("<BHH", 0x7B, 0x4000, 7)
    out += struct.pack("<H", crc(end) & 0xFFFF) + end
    return bytes(out)


def vint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def rar5_block(fields):
    size = vint(len(fields))
    return struct.pack("<I", crc(size + fields)) + size + fields


def rar5(entries):
    out = bytearray(b"Rar!\x1a\x07\x01\x00")
    out += rar5_block(vint(1) + vint(0) + vint(0))
    for name, data, is_dir in entries:
        raw = name.encode("utf-8")
        fields = vint(2) + vint(0x0002) + vint(len(data))  # type, flags (data area), data size
        fields += vint((0x0001 if is_dir else 0) | 0x0004)  # file flags: directory, CRC present
        fields += vint(len(data)) + vint(0x10 if is_dir else 0x20)
        fields += struct.pack("<I", crc(data))
        fields += vint(0) + vint(0) + vint(len(raw)) + raw  # stored, Windows host, name
        out += rar5_block(fields) + data
    out += rar5_block(vint(5) + vint(0) + vint(0))
    return bytes(out)


def main():
    kind, target, specs = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries = []
    for spec in specs:
        if spec.endswith("/") or spec.endswith("\\"):
            entries.append((spec[:-1], b"", True))
        else:
            name, source = spec.split("=", 1)
            entries.append((name, open(source, "rb").read(), False))
    with open(target, "wb") as f:
        f.write(rar4(entries) if kind == "rar4" else rar5(entries))


main()
