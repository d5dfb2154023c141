"""Tags the audio tag writer's MP3 inputs: tagged.mp3 gets an ID3v2.3 tag with every frame
the writer replaces or removes (the album artist twice, a described comment that must
survive, a track title and chapters that must stay), ape.mp3 gets only an APEv2 tag and
id3v1.mp3 only an ID3v1 trailer. untagged.m4b is the reader's untagged M4B with its
udta box (and so the empty item list) cut out of the movie box."""
import struct
import sys
from mutagen.apev2 import APEv2
from mutagen.id3 import ID3, CHAP, COMM, TALB, TCOM, TCON, TDRC, TIT1, TIT2, TLAN, TPE2, TPUB, TRCK, TXXX
from mutagen.id3 import delete as delete_id3

out = sys.argv[1]

tags = ID3()
tags.add(TIT2(encoding=1, text="Old Track Title"))
tags.add(TXXX(encoding=1, desc="ALBUMARTIST", text="Old Txxx Artist"))
tags.add(TALB(encoding=1, text="Old Album"))
tags.add(TPE2(encoding=1, text="Old Album Artist"))
tags.add(TCOM(encoding=1, text="Old Narrator"))
tags.add(COMM(encoding=1, lang="eng", desc="iTunNORM", text="00000001 00000002"))
tags.add(COMM(encoding=1, lang="eng", desc="", text="Old description"))
tags.add(TPUB(encoding=1, text="Old Publisher"))
tags.add(TDRC(encoding=1, text="1999"))
tags.add(TCON(encoding=1, text="Old Genre"))
tags.add(TLAN(encoding=1, text="fre"))
tags.add(TIT1(encoding=1, text="Old Series"))
tags.add(TRCK(encoding=1, text="7/12"))
tags.add(CHAP(element_id="ch0", start_time=0, end_time=500))
tags.add(CHAP(element_id="ch1", start_time=500, end_time=1000))
tags.save(f"{out}/tagged.mp3", v2_version=3)

ape = APEv2()
ape["Title"] = "Ape Track"
ape["Album"] = "Ape Album"
ape["ALBUMARTIST"] = "Old Ape Artist"
ape["Comment"] = "Old ape comment"
ape.save(f"{out}/ape.mp3")

v1 = ID3()
v1.add(TIT2(encoding=0, text="V1 Track"))
v1.add(TALB(encoding=0, text="V1 Album"))
v1.add(COMM(encoding=0, lang="eng", desc="", text="V1 comment"))
v1.save(f"{out}/id3v1.mp3", v1=2)
delete_id3(f"{out}/id3v1.mp3", delete_v1=False, delete_v2=True)


def boxes(data, start, end):
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        yield start, size, kind
        start += size


source, target = sys.argv[2], f"{out}/untagged.m4b"
data = bytearray(open(source, "rb").read())
for moov, moov_size, kind in boxes(data, 0, len(data)):
    if kind != b"moov":
        continue
    assert moov + moov_size == len(data), "the movie box must come last"
    for udta, udta_size, inner in boxes(data, moov + 8, moov + moov_size):
        if inner == b"udta":
            del data[udta:udta + udta_size]
            struct.pack_into(">I", data, moov, moov_size - udta_size)
            break
open(target, "wb").write(data)
