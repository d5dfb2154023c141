#!/usr/bin/env bash
# Makes the audiobook fixtures with ffmpeg and mutagen (python3-mutagen). Re-run to
# regenerate; the outputs are committed so the tests need neither tool.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/audio"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
ff() { ffmpeg -v error -y "$@"; }

cat > "$work/meta.txt" <<'META'
;FFMETADATA1
title=Track Title
album=The Album Title
artist=Track Artist
album_artist=Album Artist
composer=Nora Narrator
genre=Audiobook
comment=A short comment
grouping=The Series
track=7

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Opening

[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=Middle Part

[CHAPTER]
TIMEBASE=1/1000
START=3000
END=4200
title=Ünïcode End
META

tone=(-f lavfi -i "sine=frequency=440:duration=4.2:sample_rate=8000")
cover=(-f lavfi -i "color=c=red:s=16x16:d=1")
ff "${cover[@]}" -frames:v 1 "$work/cover.jpg"

# M4B with album/track tags, a cover and chapters in both forms (Nero list and text track).
ff "${tone[@]}" "${cover[@]}" -i "$work/meta.txt" -map 0:a -map 1:v -map_metadata 2 -map_chapters 2 \
   -c:a aac -b:a 16k -ac 1 -frames:v 1 -c:v mjpeg -disposition:v attached_pic "$out/book.m4b"
# The same chapters only as a QuickTime text track.
ff "${tone[@]}" -i "$work/meta.txt" -map 0:a -map_metadata 1 -map_chapters 1 \
   -c:a aac -b:a 16k -ac 1 -movflags +disable_chpl "$out/text_track_only.m4a"
# No album title, no chapters: the track title is used.
ff "${tone[@]}" -metadata title="Only Track Title" -c:a aac -b:a 16k -ac 1 "$out/track_title_only.m4a"
# No tags at all, a name with a space: the file stem becomes the title.
ff "${tone[@]}" -map_metadata -1 -c:a aac -b:a 16k -ac 1 -fflags +bitexact "$out/My Book.m4b"

# MP3 with ffmpeg's tags, chapters (CHAP ids ch0..) and a cover; mutagen then adds the
# frames ffmpeg does not write.
ff "${tone[@]}" "${cover[@]}" -i "$work/meta.txt" -map 0:a -map 1:v -map_metadata 2 -map_chapters 2 \
   -c:a libmp3lame -b:a 32k -ac 1 -c:v mjpeg -frames:v 1 -id3v2_version 3 "$out/book.mp3"
# Plain MP3 to be decorated by mutagen below.
ff "${tone[@]}" -map_metadata -1 -c:a libmp3lame -b:a 32k -ac 1 "$work/plain.mp3"
cp "$work/plain.mp3" "$out/frames.mp3"
cp "$work/plain.mp3" "$out/pictures.mp3"

# Stereo AAC, to check the channel count against ffprobe's.
ff -f lavfi -i "sine=frequency=440:duration=1:sample_rate=8000" -ac 2 -c:a aac -b:a 24k "$out/stereo.m4a"

# FLAC whose YEAR comment gives the published date.
ff "${tone[@]}" -c:a flac -metadata album="Flac Album" -metadata YEAR=2019 -metadata LABEL="Flac Label" "$out/book.flac"

/usr/bin/python3 "$here/tools/audio_frames.py" "$out" "$work/cover.jpg"

# What an independent reader sees, for the tests to compare against.
for f in book.m4b text_track_only.m4a book.mp3; do
  ffprobe -v error -show_chapters -of json "$out/$f" > "$out/$f.chapters.json"
done
