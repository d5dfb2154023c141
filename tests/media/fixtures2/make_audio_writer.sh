#!/usr/bin/env bash
# Makes the inputs of the audio tag writer tests with ffmpeg and mutagen (python3-mutagen):
# one small file per tag layout the writer meets. Re-run to regenerate; the outputs are
# committed. The M4B and FLAC inputs are shared with the reader tests (make_audio.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$here/audio_writer"
mkdir -p "$out"
ff() { ffmpeg -v error -y "$@"; }
tone=(-f lavfi -i "sine=frequency=440:duration=1:sample_rate=8000")
plain=(-map_metadata -1 -fflags +bitexact -ac 1)

# MP3 without any tag (no ID3v2 header, no ID3v1 trailer).
ff "${tone[@]}" "${plain[@]}" -c:a libmp3lame -b:a 8k -id3v2_version 0 -write_xing 0 "$out/untagged.mp3"
# WAV without tags: it gets an ID3v2 chunk.
ff "${tone[@]}" "${plain[@]}" -c:a pcm_u8 "$out/untagged.wav"
# WAV whose only tag is a RIFF INFO list.
ff "${tone[@]}" "${plain[@]}" -c:a pcm_u8 -metadata title="Info Track" -metadata album="Info Album" "$out/info.wav"
# Ogg Vorbis and Opus with their comment headers, including aliases the reader also takes.
ff "${tone[@]}" "${plain[@]}" -c:a libvorbis -metadata ALBUM="Vorbis Album" -metadata TITLE="Vorbis Track" \
   -metadata "ALBUM ARTIST"="Old Album Artist" -metadata ORGANIZATION="Old Organization" "$out/book.ogg"
ff "${tone[@]}" "${plain[@]}" -c:a libopus -b:a 6k -metadata ALBUM="Opus Album" -metadata TITLE="Opus Track" \
   "$out/book.opus"

# A fully tagged MP3 (ID3v2.3 with chapters), MP3s whose only tag is APEv2 or ID3v1, and
# an M4B without any item list.
for f in tagged ape id3v1; do cp "$out/untagged.mp3" "$out/$f.mp3"; done
/usr/bin/python3 "$here/tools/audio_writer_tags.py" "$out" "$here/audio/My Book.m4b"
