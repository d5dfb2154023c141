#!/usr/bin/env bash
# A metadata edit through `folioark serve` on books that `folioark import` stored: an EPUB made
# by pandoc, a PDF made by Ghostscript, a CBZ made by zip and an M4B made by ffmpeg. With the
# follow-up switched on (write-back, sidecars, renaming by pattern), each edited title, author
# and series must be in the downloaded file as epubcheck, qpdf, ffprobe and unzip read it, in a
# sidecar object beside it and in its catalogue name, and our own readers must read it back;
# a locked title must survive a later edit; and @stomp/stompjs must receive one edit event per
# book.
#
#   editing_e2e.sh FOLIOARK_BIN
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1
BIN="$(realpath "$1")"
HERE="$(cd "$(dirname "$0")" && pwd)"
E2E="$(dirname "$HERE")"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-editing-XXXXXX")"
SERVER=""
LISTENER=""
cleanup() {
    kill_own KILL "$SERVER"
    kill_own KILL "$LISTENER"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }; done >&2
    exit 1
}
skip_peer() {
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && fail "$1 (FOLIOARK_REQUIRE_PEERS=1)"
    echo "SKIP: $1"
    exit 0
}
step() { echo "== $(date +%T) $*"; }

for tool in curl jq sqlite3 node pandoc gs ffmpeg ffprobe convert zip unzip java qpdf; do
    command -v "$tool" >/dev/null || skip_peer "$tool is not installed (scripts/setup installs it)"
done
[ -d "$E2E/node_modules/@stomp/stompjs" ] || skip_peer "npm peers are not installed (scripts/setup installs them)"
EPUBCHECK=/usr/share/java/epubcheck.jar
[ -f "$EPUBCHECK" ] || skip_peer "epubcheck is not installed (scripts/setup installs it)"

for v in $(env | grep -oE '^(FOLIOARK[A-Z_]*|SPACES_[A-Z_]*|STORAGE_[A-Z_]*|JWT_SECRET|SETUP_TOKEN|CACHE_DIR|APP_PATH_CONFIG|LOG_LEVEL)='); do
    unset "${v%=}"
done
export NO_COLOR=1
export TMPDIR="$WORK/tmp"
mkdir -p "$TMPDIR"
DATA="$WORK/data"
DB="$DATA/folioark.db"

call() {  # call METHOD PATH [TOKEN] [JSON BODY]: the body goes to $WORK/answer, the status to stdout
    local args=(-s -o "$WORK/answer" -w '%{http_code}' --max-time 60 -X "$1" "$API$2")
    [ -n "${3:-}" ] && args+=(-H "Authorization: Bearer $3")
    [ $# -ge 4 ] && args+=(-H 'Content-Type: application/json' --data-binary "$4")
    curl "${args[@]}"
}
expect() {  # expect STATUS WHAT METHOD PATH [TOKEN] [BODY]
    local want="$1" what="$2" got
    shift 2
    got="$(call "$@")"
    [ "$got" = "$want" ] || fail "$what: $1 $2 answered $got, wanted $want: $(head -c 400 "$WORK/answer")"
}
q() { sqlite3 -cmd ".timeout 5000" "$DB" "$1"; }

step "making the books"
IMPORT="$WORK/import"
mkdir -p "$IMPORT" "$WORK/make"
convert -size 300x450 gradient:teal-orange "$WORK/make/cover.jpg" || fail "convert"
printf -- '---\ntitle: Harbour Lights\nauthor: Mara Quill\nlang: en\n---\n\n# One\n\nThe tide.\n' >"$WORK/make/book.md"
pandoc "$WORK/make/book.md" -o "$IMPORT/Harbour Lights.epub" --epub-cover-image "$WORK/make/cover.jpg" || fail "pandoc"
printf '%%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Field Notes) show showpage\n' >"$WORK/make/book.ps"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$IMPORT/Field Notes.pdf" \
    -c '[ /Title (Field Notes) /Author (Lena Ash) /DOCINFO pdfmark' -f "$WORK/make/book.ps" >/dev/null || fail "gs"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=4" -c:a aac -b:a 64k \
    -metadata title="Night Radio" -metadata artist="Petra Vale" "$IMPORT/Night Radio.m4b" || fail "ffmpeg"
for i in 1 2; do convert -size 300x450 "xc:rgb($((i * 60)),90,120)" "$WORK/make/p$i.jpg"; done
(cd "$WORK/make" && zip -q "$IMPORT/Tide Comics 1.cbz" p1.jpg p2.jpg) || fail "zip"

step "start and set up"
( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/server.log" 2>&1 &
SERVER=$!
PORT="$(listening_port "$SERVER" 30 2>>"$WORK/server.log")" || fail "server did not listen"
BASE="http://127.0.0.1:$PORT"
API="$BASE/api/v1"
for _ in $(seq 1 150); do
    grep -q "Listening" "$WORK/server.log" && curl -s -o /dev/null --max-time 2 "$API/health/live" && break
    kill -0 "$SERVER" 2>/dev/null || fail "server exited before listening"
    sleep 0.2
done
code="$(call POST /setup "" '{"username":"admin","email":"admin@example.org","name":"Admin","password":"edit-pass-1"}')"
case "$code" in 200 | 201 | 204) ;; *) fail "setup answered $code" ;; esac
expect 200 login POST /auth/login "" '{"username":"admin","password":"edit-pass-1"}'
ADMIN="$(jq -er .accessToken "$WORK/answer")" || fail "no token"
expect 201 "create library" POST /libraries "$ADMIN" '{"name":"Home Shelf","icon":"book"}'
LIB="$(jq -r .id "$WORK/answer")"
# The follow-up as an administrator switches it on; read anew by every run.
q "INSERT OR REPLACE INTO app_settings (category, name, val) VALUES ('general', 'metadata_persistence_settings_v2',
   '{\"moveFilesToLibraryPattern\":true,\"sidecarSettings\":{\"enabled\":true,\"writeOnUpdate\":true}}')" \
    || fail "settings"

step "folioark import"
( cd "$WORK" && LOG_LEVEL=warn "$BIN" import "$IMPORT" --library "$LIB" --data-dir "$DATA" ) \
    >"$WORK/import.out" 2>"$WORK/import.log" || fail "folioark import failed: $(cat "$WORK/import.out")"
expect 200 "book list" GET /books "$ADMIN"
cp "$WORK/answer" "$WORK/books.json"
[ "$(jq length "$WORK/books.json")" = 4 ] || fail "imported books: $(cat "$WORK/books.json")"
book_of() { q "SELECT book_id FROM book_file WHERE file_name = '$1'"; }

step "edit every book while a STOMP client listens"
node "$E2E/stomp/stomp_peer.mjs" receive "ws://127.0.0.1:$PORT/ws" \
    "{\"token\":\"$ADMIN\",\"destinations\":[\"/user/queue/book-metadata-update\"],\"expect\":4,\"waitMs\":60000,\"limitMs\":90000}" \
    >"$WORK/events.json" 2>"$WORK/events.err" &
LISTENER=$!
for _ in $(seq 1 100); do grep -q subscribed "$WORK/events.err" && break; sleep 0.1; done
grep -q subscribed "$WORK/events.err" || fail "STOMP client did not subscribe"
for pair in "EPUB:Harbour Lights.epub" "PDF:Field Notes.pdf" "CBZ:Tide Comics 1.cbz" "M4B:Night Radio.m4b"; do
    kind="${pair%%:*}"
    id="$(book_of "${pair#*:}")"
    [ -n "$id" ] || fail "no book for ${pair#*:}"
    eval "ID_$kind=$id"
    expect 200 "edit of $kind" PUT "/books/$id/metadata" "$ADMIN" \
        "{\"metadata\":{\"title\":\"Edited $kind\",\"authors\":[\"Quill Ames\"],\"seriesName\":\"Ebb\",\"seriesNumber\":\"3\",\"titleLocked\":true}}"
    [ "$(jq -r .title "$WORK/answer")" = "Edited $kind" ] || fail "answer of $kind: $(cat "$WORK/answer")"
done
wait "$LISTENER"
LISTENER=""
jq -e '.messages | length == 4' "$WORK/events.json" >/dev/null || fail "edit events: $(cat "$WORK/events.json")"
jq -e '[.messages[].body | fromjson | .partial == true and (.metadata.title | startswith("Edited "))] | all' \
    "$WORK/events.json" >/dev/null || fail "edit event records: $(cat "$WORK/events.json")"

step "the follow-up renames each file, then the payloads are read back"
for kind in EPUB PDF CBZ M4B; do
    id="$(eval echo "\$ID_$kind")"
    ext="$(echo "$kind" | tr A-Z a-z)"
    want="Edited $kind.$ext"
    for _ in $(seq 1 300); do
        [ "$(q "SELECT file_name FROM book_file WHERE book_id = $id")" = "$want" ] && break
        sleep 0.1
    done
    [ "$(q "SELECT file_name || '|' || file_sub_path FROM book_file WHERE book_id = $id")" = "$want|Quill Ames" ] \
        || fail "catalogue name of $kind: $(q "SELECT file_name || '|' || file_sub_path FROM book_file WHERE book_id = $id")"
    file_id="$(q "SELECT id FROM book_file WHERE book_id = $id")"
    # The version the catalogue's record serves (each sidecar is written under a key of its own).
    sidecar="$DATA/$(q "SELECT coalesce(version_key, object_key) FROM stored_object WHERE object_key = 'sidecars/$id/$file_id.metadata.json'")"
    [ -n "$sidecar" ] && jq -e ".metadata.title == \"Edited $kind\" and .metadata.authors == [\"Quill Ames\"]" "$sidecar" \
        >/dev/null || fail "sidecar of $kind: $(cat "$sidecar" 2>/dev/null)"
    code="$(curl -s -o "$WORK/$kind.$ext" -w '%{http_code}' -H "Authorization: Bearer $ADMIN" "$API/books/$id/download")"
    [ "$code" = 200 ] || fail "download of $kind answered $code"
    # Our own readers, through the route that reads the stored file itself.
    expect 200 "file metadata of $kind" GET "/books/$id/file-metadata" "$ADMIN"
    jq -e ".title == \"Edited $kind\" and (.authors | index(\"Quill Ames\"))" "$WORK/answer" >/dev/null \
        || fail "our reader of the written $kind: $(head -c 600 "$WORK/answer")"
done

java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar "$EPUBCHECK" "$WORK/EPUB.epub" >"$WORK/epubcheck.log" 2>&1
grep -qE " 0 fatals / 0 errors |No errors or warnings detected" "$WORK/epubcheck.log" || fail "epubcheck of the written EPUB"
unzip -p "$WORK/EPUB.epub" '*.opf' | grep -q "Edited EPUB" || fail "EPUB package without the new title"
unzip -p "$WORK/EPUB.epub" '*.opf' | grep -q "Quill Ames" || fail "EPUB package without the new author"
qpdf --check "$WORK/PDF.pdf" >"$WORK/qpdf.log" 2>&1 || fail "qpdf --check of the written PDF"
qpdf --qdf --object-streams=disable "$WORK/PDF.pdf" "$WORK/PDF.qdf.pdf" >/dev/null 2>&1
grep -aq "Edited PDF" "$WORK/PDF.qdf.pdf" || fail "PDF without the new title"
# An audiobook's title and author are its album and album artist; each track keeps its own.
album="$(ffprobe -v error -show_entries format_tags=album -of csv=p=0 "$WORK/M4B.m4b" 2>"$WORK/ffprobe.log")"
[ "$album" = "Edited M4B" ] || fail "ffprobe album of the written M4B: $album"
artist="$(ffprobe -v error -show_entries format_tags=album_artist -of csv=p=0 "$WORK/M4B.m4b" 2>>"$WORK/ffprobe.log")"
[ "$artist" = "Quill Ames" ] || fail "ffprobe album artist of the written M4B: $artist"
duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$WORK/M4B.m4b" 2>>"$WORK/ffprobe.log" | cut -d. -f1)"
[ "$duration" = 4 ] || fail "the written M4B lost its audio: duration $duration"
unzip -tq "$WORK/CBZ.cbz" >/dev/null || fail "the written CBZ is no sound ZIP"
unzip -p "$WORK/CBZ.cbz" ComicInfo.xml | grep -q "<Title>Edited CBZ</Title>" || fail "CBZ without the new title"
[ "$(unzip -Z1 "$WORK/CBZ.cbz" | grep -c '\.jpg$')" = 2 ] || fail "CBZ pages lost"

step "a locked title survives a later edit"
expect 200 "edit of the locked title" PUT "/books/$ID_EPUB/metadata" "$ADMIN" '{"metadata":{"title":"Overwritten"}}'
[ "$(jq -r .title "$WORK/answer")" = "Edited EPUB" ] || fail "locked title changed: $(cat "$WORK/answer")"

kill -TERM "$SERVER"
wait "$SERVER" || fail "exit status after SIGTERM"
SERVER=""
echo "PASS"
