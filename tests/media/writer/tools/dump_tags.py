"""Prints the stored tags of an audio file as mutagen reads them, as JSON:
{"format": <mutagen class>, "id3_version": "2.4" (or "1.1" for a lone ID3v1 trailer) or null, "tags": {key: [texts]}, "ape": {key: [texts]} or null}.
ID3 frames are keyed as mutagen hashes them ("TALB", "COMM:desc:lang", "TXXX:desc", "CHAP:id");
MP4 freeform values are decoded as UTF-8, number pairs written "n/total"; Vorbis keys in upper case."""
import json
import sys

import mutagen
from mutagen.apev2 import APEv2, APENoHeaderError
from mutagen.id3 import ID3, ID3NoHeaderError


def mp4_texts(value):
    out = []
    for v in value:
        if isinstance(v, tuple):
            out.append("/".join(str(n) for n in v))
        elif isinstance(v, bytes):
            out.append(bytes(v).decode("utf-8", "replace"))
        else:
            out.append(str(v))
    return out


path = sys.argv[1]
result = {"format": None, "id3_version": None, "tags": {}, "ape": None}
audio = mutagen.File(path)
if audio is not None:
    result["format"] = type(audio).__name__
    tags = audio.tags
    if tags is not None:
        if isinstance(tags, ID3) or type(tags).__name__.endswith("ID3"):
            result["id3_version"] = "%d.%d" % tags.version[:2]
            for key, frame in tags.items():
                if key.startswith("APIC"):
                    result["tags"][key] = ["<picture>"]
                elif key.startswith("CHAP"):
                    result["tags"][key] = ["%d-%d" % (frame.start_time, frame.end_time)]
                else:
                    result["tags"][key] = [str(t) for t in getattr(frame, "text", [])]
        elif type(audio).__name__ == "MP4":
            for key, value in tags.items():
                result["tags"][key] = ["<picture>"] * len(value) if key == "covr" else mp4_texts(value)
        else:
            for key, value in tags.items():
                result["tags"].setdefault(key.upper(), []).extend(str(v) for v in value)
try:
    ape = APEv2(path)
    result["ape"] = {key: [str(v) for v in value] for key, value in ape.items()}
except APENoHeaderError:
    pass
print(json.dumps(result, ensure_ascii=False, sort_keys=True))
