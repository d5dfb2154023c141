"""Adds ID3v2 frames with mutagen that ffmpeg does not write: COMM, TIT1, TPUB, TLAN,
TXXX album artist, out-of-order CHAP frames with numeric ids, and a damaged picture
before two good ones."""
import sys
from mutagen.id3 import ID3, APIC, CHAP, COMM, TALB, TCON, TIT1, TIT2, TLAN, TPE1, TPUB, TRCK, TXXX, TDRC

out, cover_path = sys.argv[1], sys.argv[2]
cover = open(cover_path, "rb").read()

tags = ID3()
tags.add(TIT2(encoding=3, text="Frames Track"))
tags.add(TPE1(encoding=3, text="Track Artist"))
tags.add(TXXX(encoding=3, desc="ALBUMARTIST", text="Tx Album Artist"))
tags.add(COMM(encoding=3, lang="eng", desc="", text="The description"))
tags.add(TIT1(encoding=3, text="Series From TIT1"))
tags.add(TPUB(encoding=3, text="Publisher From TPUB"))
tags.add(TLAN(encoding=3, text="eng"))
tags.add(TRCK(encoding=3, text="+7"))
tags.add(TDRC(encoding=3, text="2020"))
tags.add(TCON(encoding=3, text="Fantasy"))
# mutagen orders frames of one id by their stored length, so the earlier chapter carries a
# sub-frame to be stored second; element ids made of digits get default titles.
tags.add(CHAP(element_id="1", start_time=2000, end_time=4200))
tags.add(CHAP(element_id="2", start_time=0, end_time=2000, sub_frames=[TIT2(encoding=3, text="Ignored")]))
tags.save(f"{out}/frames.mp3", v2_version=4)

pictures = ID3()
pictures.add(TALB(encoding=3, text="Pictures"))
pictures.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="broken", data=b"\xff\xd8\xff\x00 not a jpeg"))
pictures.add(APIC(encoding=3, mime="image/jpeg", type=4, desc="back", data=cover))
pictures.add(APIC(encoding=3, mime="image/jpeg", type=0, desc="other", data=cover))
pictures.save(f"{out}/pictures.mp3", v2_version=3)
