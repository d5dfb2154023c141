"""HEIF and AVIF files of many coded items, written box by box from the container's published
structure (ISO/IEC 14496-12 boxes, the HEIF item boxes of ISO/IEC 23008-12): the coded picture of
each item is the one an outside tool wrote (a single-image HEIC or AVIF made by libvips or
ImageMagick), taken with its properties and used as every tile.

Shapes (each names the primary item's derivation):
- grid: a `rows` x `columns` grid of distinct tile items that all name the one coded picture;
- grid-one-item: a grid whose every cell refers to the same tile item;
- overlay: an overlay canvas of `rows` x `columns` references to one tile, laid side by side;
- nested: a grid of `rows` x `columns` grids, each of `rows` x `columns` references to one tile;
- identity: a chain of `rows` identity derivations down to one tile;
- alpha-grid: one tile whose alpha is a `rows` x `columns` grid of references to one tile.
- items: one tile as the picture, beside `rows` x `columns` hidden tiles nothing refers to.

Run as a script: heif_shapes.py SOURCE OUT SHAPE ROWS COLUMNS. Imported: `make(source_bytes,
shape, rows, columns)` gives the file's bytes.
"""

import struct
import sys

ALPHA_URN = b"urn:mpeg:mpegB:cicp:systems:auxiliary:alpha\0"


def box(kind, payload):
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def children(data, start, end):
    """(kind, payload start, box end) of each box between start and end, in order."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError("a box runs past its parent")
        yield kind, at + header, at + size
        at += size


def uint(data, at, size):
    return int.from_bytes(data[at:at + size], "big") if size else 0


class Source:
    """The primary item of a single-image file: its item type, its properties (whole boxes, with
    whether each is essential) and its coded bytes."""

    def __init__(self, data):
        self.ftyp = None
        meta = None
        for kind, start, end in children(data, 0, len(data)):
            if kind == b"ftyp":
                self.ftyp = data[start - 8:end]
            elif kind == b"meta":
                meta = (start + 4, end)
        if self.ftyp is None or meta is None:
            raise ValueError("no ftyp or meta box")
        boxes = {kind: (start, end) for kind, start, end in children(data, *meta)}
        start, _ = boxes[b"pitm"]
        version = data[start]
        primary = uint(data, start + 4, 2 if version == 0 else 4)
        self.item_type = self._item_type(data, boxes[b"iinf"], primary)
        self.properties = self._properties(data, boxes[b"iprp"], primary)
        self.coded = self._coded(data, boxes[b"iloc"], primary)

    @staticmethod
    def _item_type(data, iinf, primary):
        start, end = iinf
        version = data[start]
        first = start + 4 + (2 if version == 0 else 4)
        for kind, at, stop in children(data, first, end):
            if kind != b"infe" or data[at] < 2:
                continue
            id_size = 2 if data[at] == 2 else 4
            if uint(data, at + 4, id_size) == primary:
                return data[at + 4 + id_size + 2:at + 4 + id_size + 6]
        raise ValueError("the primary item has no infe")

    @staticmethod
    def _properties(data, iprp, primary):
        found = {kind: (start, end) for kind, start, end in children(data, *iprp)}
        ipco = [data[start - 8:end] for _, start, end in children(data, *found[b"ipco"])]
        start, end = found[b"ipma"]
        version = data[start]
        flags = uint(data, start + 1, 3)
        count = uint(data, start + 4, 4)
        at = start + 8
        for _ in range(count):
            item = uint(data, at, 2 if version < 1 else 4)
            at += 2 if version < 1 else 4
            associations = data[at]
            at += 1
            mine = []
            for _ in range(associations):
                if flags & 1:
                    value = uint(data, at, 2)
                    at += 2
                    essential, index = value >> 15, value & 0x7FFF
                else:
                    essential, index = data[at] >> 7, data[at] & 0x7F
                    at += 1
                if index:
                    mine.append((ipco[index - 1], bool(essential)))
            if item == primary:
                return [(p, e) for p, e in mine if p[4:8] != b"ispe"] + [(p, False) for p, _ in mine if p[4:8] == b"ispe"]
        raise ValueError("the primary item has no properties")

    @staticmethod
    def _coded(data, iloc, primary):
        start, _ = iloc
        version = data[start]
        at = start + 4
        offset_size, length_size = data[at] >> 4, data[at] & 15
        base_size, index_size = data[at + 1] >> 4, data[at + 1] & 15 if version else 0
        at += 2
        count = uint(data, at, 2 if version < 2 else 4)
        at += 2 if version < 2 else 4
        for _ in range(count):
            item = uint(data, at, 2 if version < 2 else 4)
            at += 2 if version < 2 else 4
            if version:
                at += 2  # construction method: the tools write file offsets
            at += 2  # data reference
            base = uint(data, at, base_size)
            at += base_size
            extents = uint(data, at, 2)
            at += 2
            parts = []
            for _ in range(extents):
                at += index_size
                offset = uint(data, at, offset_size)
                at += offset_size
                length = uint(data, at, length_size)
                at += length_size
                parts.append(data[base + offset:base + offset + length])
            if item == primary:
                return b"".join(parts)
        raise ValueError("the primary item has no location")

    def size(self):
        for prop, _ in self.properties:
            if prop[4:8] == b"ispe":
                return struct.unpack(">II", prop[12:20])
        raise ValueError("the primary item has no ispe")


class Writer:
    """Items, their properties and references, written into one file."""

    def __init__(self, source):
        self.source = source
        self.items = []  # (id, type, hidden, data or None for the coded picture)
        self.properties = []  # whole boxes, shared
        self.associations = {}  # id -> [(property index, essential)]
        self.references = []  # (kind, from, [to])

    def prop(self, whole):
        if whole not in self.properties:
            self.properties.append(whole)
        return self.properties.index(whole) + 1

    def item(self, kind, hidden, data=None, properties=()):
        item_id = len(self.items) + 1
        self.items.append((item_id, kind, hidden, data))
        self.associations[item_id] = [(self.prop(p), e) for p, e in properties]
        return item_id

    def tile(self, hidden=True):
        return self.item(self.source.item_type, hidden, None, self.source.properties)

    def derived(self, kind, width, height, data, hidden=False, extra=()):
        # The tile's colour and sample properties describe the derived picture too, as a
        # camera's grid gives them.
        described = [(p, False) for p, _ in self.source.properties if p[4:8] in (b"pixi", b"colr")]
        return self.item(kind, hidden, data, [(ispe(width, height), False), *described, *extra])

    def refer(self, kind, source, targets):
        self.references.append((kind, source, list(targets)))

    def write(self, primary):
        big = len(self.items) > 0xFFFF
        ids = 4 if big else 2
        coded = self.source.coded
        datas = [data for _, _, _, data in self.items if data is not None]
        mdat_payload = coded + b"".join(datas)

        def meta(mdat_start):
            infe = b"".join(full_box(b"infe", 3 if big else 2, 1 if hidden else 0,
                                     uint_bytes(item_id, ids) + b"\0\0" + kind + b"\0")
                            for item_id, kind, hidden, _ in self.items)
            iinf = full_box(b"iinf", 1 if big else 0, 0, uint_bytes(len(self.items), 4 if big else 2) + infe)
            refs = b"".join(box(kind, uint_bytes(source, ids) + struct.pack(">H", len(targets)) +
                                b"".join(uint_bytes(t, ids) for t in targets))
                            for kind, source, targets in self.references)
            iref = full_box(b"iref", 1 if big else 0, 0, refs)
            wide = len(self.properties) > 127
            ipma_rows = b""
            for item_id, _, _, _ in self.items:
                row = uint_bytes(item_id, ids) + bytes([len(self.associations[item_id])])
                for index, essential in self.associations[item_id]:
                    row += struct.pack(">H", (0x8000 if essential else 0) | index) if wide else \
                        bytes([(0x80 if essential else 0) | index])
                ipma_rows += row
            ipma = full_box(b"ipma", 1 if big else 0, 1 if wide else 0, struct.pack(">I", len(self.items)) + ipma_rows)
            iprp = box(b"iprp", box(b"ipco", b"".join(self.properties)) + ipma)
            locations = b""
            offset = mdat_start + len(coded)
            located = [item for item in self.items if item[3] != b""]
            for item_id, _, _, data in located:
                if data is None:
                    where, length = mdat_start, len(coded)
                else:
                    where, length = offset, len(data)
                    offset += len(data)
                # No construction method (file offsets), no data reference, one extent.
                locations += uint_bytes(item_id, ids) + b"\0\0" + b"\0\0" + b"\0\x01" + struct.pack(">II", where, length)
            # An item without data (an identity derivation) has no location: a length of 0 would
            # mean the rest of the file.
            iloc = full_box(b"iloc", 2 if big else 1, 0, bytes([0x44, 0x00]) +
                            uint_bytes(len(located), 4 if big else 2) + locations)
            hdlr = full_box(b"hdlr", 0, 0, b"\0\0\0\0pict" + b"\0" * 12 + b"\0")
            pitm = full_box(b"pitm", 1 if big else 0, 0, uint_bytes(primary, ids))
            return full_box(b"meta", 0, 0, hdlr + pitm + iinf + iref + iprp + iloc)

        head = self.source.ftyp
        first = meta(0)
        start = len(head) + len(first) + 8
        return head + meta(start) + box(b"mdat", mdat_payload)


def uint_bytes(value, size):
    return value.to_bytes(size, "big")


def ispe(width, height):
    return full_box(b"ispe", 0, 0, struct.pack(">II", width, height))


def grid_data(rows, columns, width, height):
    wide = width > 0xFFFF or height > 0xFFFF
    size = ">II" if wide else ">HH"
    return bytes([0, 1 if wide else 0, rows - 1, columns - 1]) + struct.pack(size, width, height)


def overlay_data(width, height, offsets):
    # Version 0, 16-bit fields; the canvas fill colour (four 16-bit values) first.
    out = bytes([0, 0]) + struct.pack(">HHHH", 0, 0, 0, 0xFFFF) + struct.pack(">HH", width, height)
    for x, y in offsets:
        out += struct.pack(">hh", x, y)
    return out


def make(source_bytes, shape, rows, columns):
    source = Source(source_bytes)
    width, height = source.size()
    w = Writer(source)
    cells = rows * columns
    if shape == "grid":
        primary = w.derived(b"grid", width * columns, height * rows, grid_data(rows, columns, width * columns, height * rows))
        tiles = [w.tile() for _ in range(cells)]
        w.refer(b"dimg", primary, tiles)
    elif shape == "grid-one-item":
        primary = w.derived(b"grid", width * columns, height * rows, grid_data(rows, columns, width * columns, height * rows))
        tile = w.tile()
        w.refer(b"dimg", primary, [tile] * cells)
    elif shape == "overlay":
        offsets = [(x * width, y * height) for y in range(rows) for x in range(columns)]
        primary = w.derived(b"iovl", width * columns, height * rows, overlay_data(width * columns, height * rows, offsets))
        tile = w.tile()
        w.refer(b"dimg", primary, [tile] * cells)
    elif shape == "nested":
        inner_w, inner_h = width * columns, height * rows
        primary = w.derived(b"grid", inner_w * columns, inner_h * rows,
                            grid_data(rows, columns, inner_w * columns, inner_h * rows))
        tile = w.tile()
        inner = []
        for _ in range(cells):
            one = w.derived(b"grid", inner_w, inner_h, grid_data(rows, columns, inner_w, inner_h), hidden=True)
            w.refer(b"dimg", one, [tile] * cells)
            inner.append(one)
        w.refer(b"dimg", primary, inner)
    elif shape == "identity":
        tile = w.tile()
        below = tile
        for step in range(rows):
            above = w.derived(b"iden", width, height, b"", hidden=step + 1 < rows)
            w.refer(b"dimg", above, [below])
            below = above
        primary = below
    elif shape == "alpha-grid":
        primary = w.tile(hidden=False)
        auxc = full_box(b"auxC", 0, 0, ALPHA_URN)
        alpha = w.derived(b"grid", width, height, grid_data(rows, columns, width, height), hidden=True,
                          extra=[(auxc, True)])
        tile = w.tile()
        w.refer(b"dimg", alpha, [tile] * cells)
        w.refer(b"auxl", alpha, [primary])
    elif shape == "items":
        primary = w.tile(hidden=False)
        for _ in range(cells):
            w.tile()
    else:
        raise ValueError("no such shape: " + shape)
    return w.write(primary)


def main():
    source, out, shape, rows, columns = sys.argv[1:6]
    with open(source, "rb") as f:
        data = make(f.read(), shape, int(rows), int(columns))
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
