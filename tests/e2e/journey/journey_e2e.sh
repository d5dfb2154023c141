#!/usr/bin/env bash
# A new user's first hour with `folioark serve`, driven by the clients a person would use:
# curl for the API and uploads, `folioark import` for a directory, @stomp/stompjs for the live
# events, ffprobe for the audiobook stream, pdf.js in headless Chromium for the PDF, and
# python3-feedparser for the OPDS feeds. The server runs with the defaults of `scripts/run`
# (only the port and the data directory are chosen), on the local store or on s3rver.
# Half-way, the hostile table (hostile_table.sh) runs against the same server and must leave
# the catalogue and the store as they were. At the end the server is stopped with SIGTERM and
# started again, and everything made before must still be there.
#
#   journey_e2e.sh FOLIOARK_BIN local|s3
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$(realpath "$1")"
BACKEND="${2:-local}"
HERE="$(cd "$(dirname "$0")" && pwd)"
E2E="$(dirname "$HERE")"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-journey-XXXXXX")"
SERVER=""
PIDS=()
cleanup() {
    kill_own KILL "$SERVER"
    kill_own KILL "${PIDS[@]}"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -60 "$f"; }; done >&2
    exit 1
}
skip_peer() {  # a missing peer skips on a developer machine and fails under CI
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && fail "$1 (FOLIOARK_REQUIRE_PEERS=1)"
    echo "SKIP: $1"
    exit 0
}
step() { echo "== $(date +%T) $*"; }

for tool in curl jq sqlite3 node pandoc gs ffmpeg ffprobe convert zip; do
    command -v "$tool" >/dev/null || skip_peer "$tool is not installed (scripts/setup installs it)"
done
[ -d "$E2E/node_modules/@stomp/stompjs" ] || skip_peer "npm peers are not installed (scripts/setup installs them)"
FEEDPYTHON=/usr/bin/python3
"$FEEDPYTHON" -c 'import feedparser' 2>/dev/null || skip_peer "python3-feedparser is not installed (scripts/setup)"

# ---- the environment of `scripts/run`: nothing set but what isolates this run ----------------
for v in $(env | grep -oE '^(FOLIOARK[A-Z_]*|SPACES_[A-Z_]*|STORAGE_[A-Z_]*|JWT_SECRET|SETUP_TOKEN|CACHE_DIR|APP_PATH_CONFIG|LOG_LEVEL|ROOT_LOG_LEVEL|SPDLOG_LEVEL)='); do
    unset "${v%=}"
done
export NO_COLOR=1
export TMPDIR="$WORK/tmp"  # the default cache directory lives under it
mkdir -p "$TMPDIR"
DATA="$WORK/data"
DB="$DATA/folioark.db"
STORE="$DATA"  # the directory whose files the store's objects are
if [ "$BACKEND" = s3 ]; then
    S3RVER="$E2E/node_modules/.bin/s3rver"
    [ -x "$S3RVER" ] || skip_peer "s3rver is not installed (scripts/setup)"
    mkdir -p "$WORK/s3"
    NODE_OPTIONS=--openssl-legacy-provider "$S3RVER" -d "$WORK/s3" -a 127.0.0.1 -p 0 --configure-bucket books \
        >"$WORK/s3rver.log" 2>&1 &
    PIDS+=("$!")
    S3_ENDPOINT=""
    for _ in $(seq 1 100); do
        S3_ENDPOINT="$(grep -o 'listening on .*' "$WORK/s3rver.log" | awk '{print $NF}' | head -1)"
        [ -n "$S3_ENDPOINT" ] && break
        sleep 0.1
    done
    [ -n "$S3_ENDPOINT" ] || fail "s3rver did not start"
    export STORAGE_BACKEND=spaces SPACES_ENDPOINT="http://$S3_ENDPOINT" SPACES_BUCKET=books SPACES_KEY=S3RVER \
        SPACES_SECRET=S3RVER
    STORE="$WORK/s3"
fi

# Each start on a port the server chooses; the addresses follow it.
start() {  # start LOGNAME
    ( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/$1.log" 2>&1 &
    SERVER=$!
    PORT="$(listening_port "$SERVER" 30 2>>"$WORK/$1.log")" || fail "server ($1) did not listen"
    BASE="http://127.0.0.1:$PORT"
    API="$BASE/api/v1"
    WS="ws://127.0.0.1:$PORT/ws"
    for _ in $(seq 1 150); do
        grep -q "Listening" "$WORK/$1.log" && curl -s -o /dev/null --max-time 2 "$API/health/live" && return 0
        kill -0 "$SERVER" 2>/dev/null || fail "server ($1) exited before listening"
        sleep 0.2
    done
    fail "server ($1) did not listen within 30 seconds"
}
stop() {
    kill -TERM "$SERVER"
    local status=0
    wait "$SERVER" || status=$?
    SERVER=""
    [ "$status" = 0 ] || fail "exit status after SIGTERM: $status"
}

# call METHOD PATH [TOKEN] [JSON BODY]: the body goes to $WORK/answer, the status to stdout.
# PATH is under /api/v1 unless it starts with /api.
call() {
    local url="$API$2"
    case "$2" in /api*) url="$BASE$2" ;; esac
    local args=(-s -o "$WORK/answer" -w '%{http_code}' --max-time 60 -X "$1" "$url")
    [ -n "${3:-}" ] && args+=(-H "Authorization: Bearer $3")
    [ $# -ge 4 ] && args+=(-H 'Content-Type: application/json' --data-binary "$4")
    curl "${args[@]}"
}
answer() { cat "$WORK/answer"; }
expect() {  # expect STATUS WHAT METHOD PATH [TOKEN] [BODY]
    local want="$1" what="$2" got
    shift 2
    got="$(call "$@")"
    [ "$got" = "$want" ] || fail "$what: $1 $2 answered $got, wanted $want: $(head -c 400 "$WORK/answer")"
}
q() { sqlite3 -cmd ".timeout 5000" "$DB" "$1"; }
login() {  # login USER PASSWORD -> access token
    expect 200 "login of $1" POST /auth/login "" "{\"username\":\"$1\",\"password\":\"$2\"}"
    jq -er .accessToken "$WORK/answer" || fail "login of $1: no accessToken"
}

# ---- the books: made by the tools a reader's books come from --------------------------------
step "making the books"
BOOKS="$WORK/books"
IMPORT="$WORK/import/shelf one"
mkdir -p "$BOOKS" "$IMPORT/nested" "$WORK/make"
convert -size 600x900 gradient:teal-orange "$WORK/make/cover.jpg" || fail "convert"
make_epub() {  # make_epub OUT TITLE AUTHOR
    printf -- '---\ntitle: %s\nauthor: %s\nlang: en\n---\n\n# Chapter One\n\nThe %s begins here.\n\n# Chapter Two\n\nAnd ends.\n' \
        "$2" "$3" "$2" >"$WORK/make/book.md"
    pandoc "$WORK/make/book.md" -o "$1" --epub-cover-image "$WORK/make/cover.jpg" || fail "pandoc $1"
}
make_epub "$BOOKS/Harbour Lights.epub" "Harbour Lights" "Mara Quill"
make_epub "$BOOKS/The Copper Orchard.epub" "The Copper Orchard" "Ivo Brandt"
make_epub "$IMPORT/Winter Ledger.epub" "Winter Ledger" "Sana Okafor"
make_epub "$IMPORT/nested/Glass River.epub" "Glass River" "Tomas Wren"
cat >"$WORK/make/book.ps" <<'PS'
%!PS
/Helvetica findfont 24 scalefont setfont
72 700 moveto (Field Notes page one) show showpage
72 700 moveto (Field Notes closing page) show showpage
PS
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$BOOKS/Field Notes.pdf" \
    -c '[ /Title (Field Notes) /Author (Lena Ash) /DOCINFO pdfmark' -f "$WORK/make/book.ps" >/dev/null \
    || fail "gs"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=6" -c:a aac -b:a 64k \
    -metadata title="Night Radio" -metadata artist="Petra Vale" "$BOOKS/Night Radio.m4b" || fail "ffmpeg"
for i in 1 2 3; do convert -size 400x600 "xc:rgb($((i * 60)),90,120)" "$WORK/make/p$i.jpg"; done
(cd "$WORK/make" && zip -q "$IMPORT/Tide Comics 1.cbz" p1.jpg p2.jpg p3.jpg) || fail "zip"

# ---- first start on an empty data directory -------------------------------------------------
step "first start"
start first
grep -q "Object storage initialized.*backend=$([ "$BACKEND" = s3 ] && echo spaces || echo local)" "$WORK/first.log" \
    || fail "storage line"

step "first-run setup of the administrator"
expect 200 "setup status" GET /setup/status
[ "$(jq -c .data "$WORK/answer")" = false ] || fail "fresh server says it is set up: $(answer)"
expect 401 "login before setup" POST /auth/login "" '{"username":"admin","password":"first-hour-pass"}'
ADMIN_PASS="first-hour-pass"
code="$(call POST /setup "" "{\"username\":\"admin\",\"email\":\"admin@example.org\",\"name\":\"Admin\",\"password\":\"$ADMIN_PASS\"}")"
case "$code" in 200 | 201 | 204) ;; *) fail "setup answered $code: $(answer)" ;; esac
expect 200 "setup status" GET /setup/status
[ "$(jq -c .data "$WORK/answer")" = true ] || fail "set-up server says it is not: $(answer)"
code="$(call POST /setup "" '{"username":"intruder","email":"i@example.org","name":"I","password":"intruder-pass"}')"
case "$code" in 4??) ;; *) fail "a second setup answered $code" ;; esac

step "login"
ADMIN="$(login admin "$ADMIN_PASS")" || exit 1
expect 200 "own record" GET /users/me "$ADMIN"
[ "$(jq -r .username "$WORK/answer")" = admin ] || fail "users/me: $(answer)"
ADMIN_ID="$(jq -r .id "$WORK/answer")"

step "create a library"
expect 201 "create library" POST /libraries "$ADMIN" '{"name":"Home Shelf","icon":"book"}'
LIB="$(jq -r .id "$WORK/answer")"
PATH_ID="$(jq -r '.paths[0].id' "$WORK/answer")"
[ "$PATH_ID" != null ] || fail "library without a path: $(answer)"

step "book-add events over STOMP while uploading"
node "$E2E/stomp/stomp_peer.mjs" receive "$WS" \
    "{\"token\":\"$ADMIN\",\"destinations\":[\"/user/queue/book-add\"],\"expect\":4,\"waitMs\":60000,\"limitMs\":90000}" \
    >"$WORK/book-add.json" 2>"$WORK/book-add.err" &
LISTENER=$!
PIDS+=("$LISTENER")
for _ in $(seq 1 100); do grep -q subscribed "$WORK/book-add.err" && break; sleep 0.1; done
grep -q subscribed "$WORK/book-add.err" || fail "STOMP client did not subscribe: $(cat "$WORK/book-add.err")"

step "upload books with curl -F"
for f in "Harbour Lights.epub" "The Copper Orchard.epub" "Field Notes.pdf" "Night Radio.m4b"; do
    code="$(curl -s -o "$WORK/answer" -w '%{http_code}' --max-time 120 -H "Authorization: Bearer $ADMIN" \
        -F "libraryId=$LIB" -F "pathId=$PATH_ID" -F "file=@$BOOKS/$f" "$API/files/upload")"
    [ "$code" = 204 ] || fail "upload of $f answered $code: $(answer)"
done
wait "$LISTENER"
jq -e '.messages | length == 4' "$WORK/book-add.json" >/dev/null || fail "book-add events: $(cat "$WORK/book-add.json")"
titles="$(jq -r '.messages[].body | fromjson | .metadata.title' "$WORK/book-add.json" | sort | tr '\n' '|')"
[ "$titles" = "Field Notes|Harbour Lights|Night Radio|The Copper Orchard|" ] || fail "book-add titles: $titles"
jq -e "[.messages[].body | fromjson | .libraryId == $LIB] | all" "$WORK/book-add.json" >/dev/null \
    || fail "book-add library ids: $(cat "$WORK/book-add.json")"

step "folioark import of a directory"
( cd "$WORK" && LOG_LEVEL=warn "$BIN" import "$WORK/import" --library "$LIB" --data-dir "$DATA" ) \
    >"$WORK/import.out" 2>"$WORK/import.log" || fail "folioark import failed: $(cat "$WORK/import.out")"

expect 200 "book list" GET /books "$ADMIN"
jq -r '.[].metadata.title' "$WORK/answer" | sort >"$WORK/titles"
printf '%s\n' "Field Notes" "Glass River" "Harbour Lights" "Night Radio" "The Copper Orchard" "Tide Comics 1" \
    "Winter Ledger" >"$WORK/titles.want"
diff "$WORK/titles.want" "$WORK/titles" >/dev/null || fail "books after upload and import: $(tr '\n' '|' <"$WORK/titles")"
book_id() { jq -r --arg t "$1" '.[] | select(.metadata.title == $t) | .id' "$WORK/books.json"; }
cp "$WORK/answer" "$WORK/books.json"
EPUB_ID="$(book_id "Harbour Lights")"
PDF_ID="$(book_id "Field Notes")"
AUDIO_ID="$(book_id "Night Radio")"
COMIC_ID="$(book_id "Tide Comics 1")"
IMPORTED_ID="$(book_id "Winter Ledger")"

sha() { sha256sum "$1" | cut -d' ' -f1; }
step "content download and streaming"
code="$(curl -s -o "$WORK/dl.epub" -w '%{http_code}' --max-time 60 -L -H "Authorization: Bearer $ADMIN" \
    "$API/books/$EPUB_ID/download")"
[ "$code" = 200 ] || fail "download answered $code"
[ "$(sha "$WORK/dl.epub")" = "$(sha "$BOOKS/Harbour Lights.epub")" ] || fail "downloaded EPUB differs from the upload"
code="$(curl -s -o "$WORK/dl2.epub" -w '%{http_code}' --max-time 60 -L -H "Authorization: Bearer $ADMIN" \
    "$API/books/$IMPORTED_ID/download")"
[ "$code" = 200 ] || fail "download of an imported book answered $code"
[ "$(sha "$WORK/dl2.epub")" = "$(sha "$IMPORT/Winter Ledger.epub")" ] || fail "imported EPUB differs from its file"
code="$(curl -s -o "$WORK/part" -w '%{http_code}' -r 0-3 -H "Authorization: Bearer $ADMIN" "$API/books/$EPUB_ID/content")"
[ "$code" = 206 ] && [ "$(head -c 2 "$WORK/part")" = PK ] || fail "range of the EPUB content answered $code"
code="$(curl -s -o "$WORK/all.zip" -w '%{http_code}' --max-time 60 -H "Authorization: Bearer $ADMIN" \
    "$API/books/$COMIC_ID/download-all")"
# A book of one file is answered with that file.
[ "$code" = 200 ] && [ "$(sha "$WORK/all.zip")" = "$(sha "$IMPORT/Tide Comics 1.cbz")" ] \
    || fail "download-all answered $code or differs from the comic"

# ffprobe reads the audiobook as a media element would: the token in the query, ranges.
audio_probe() {  # audio_probe URL -> duration in whole seconds
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>"$WORK/ffprobe.log" | cut -d. -f1
}
[ "$(audio_probe "$API/books/$AUDIO_ID/content?token=$ADMIN")" = 6 ] \
    || fail "ffprobe over the content route: $(cat "$WORK/ffprobe.log")"
audiobook_reader() {
    expect 200 "audiobook info" GET "/audiobook/$AUDIO_ID/info" "$ADMIN"
    [ "$(jq -r .title "$WORK/answer")" = "Night Radio" ] || fail "audiobook info: $(answer)"
    [ "$(jq -r '.durationMs / 1000 | floor' "$WORK/answer")" = 6 ] || fail "audiobook duration: $(answer)"
    [ "$(audio_probe "$API/audiobook/$AUDIO_ID/stream?token=$ADMIN")" = 6 ] \
        || fail "ffprobe over the audiobook stream: $(cat "$WORK/ffprobe.log")"
}
audiobook_reader

step "the PDF in pdf.js (headless Chromium)"
if command -v "${CHROMIUM:-/usr/bin/chromium}" >/dev/null && [ -d "$E2E/node_modules/pdfjs-dist" ]; then
    # The PDF reader's own routes serve the pages as images; pdf.js reads the file itself.
    node "$HERE/pdf_in_browser.mjs" "$BASE" "$ADMIN" "/api/v1/books/$PDF_ID/content" >"$WORK/pdf.json" \
        2>"$WORK/pdf.log" || fail "pdf.js run failed"
    jq -e '.pages == 2 and (.lastPageText | contains("closing page"))' "$WORK/pdf.json" >/dev/null \
        || fail "pdf.js: $(cat "$WORK/pdf.json")"
else
    skip_peer "chromium or pdfjs-dist is not installed (scripts/setup)"
fi

epub_reader() {
    expect 200 "EPUB info" GET "/epub/$EPUB_ID/info" "$ADMIN"
    [ "$(jq -r .metadata.title "$WORK/answer")" = "Harbour Lights" ] || fail "EPUB info: $(answer)"
    jq -e '(.spine | length) >= 2 and (.coverPath | type) == "string"' "$WORK/answer" >/dev/null || fail "EPUB info: $(answer)"
    # The reader fetches the spine's documents one by one; the book's text is in one of them.
    local href found=0
    for href in $(jq -r '.spine[].href' "$WORK/answer"); do
        code="$(curl -s -o "$WORK/entry" -w '%{http_code}' -H "Authorization: Bearer $ADMIN" "$API/epub/$EPUB_ID/file/$href")"
        [ "$code" = 200 ] || fail "EPUB entry $href answered $code"
        grep -q "begins here" "$WORK/entry" && found=1
    done
    [ "$found" = 1 ] || fail "no spine document of the EPUB holds its text"
    code="$(curl -s -o "$WORK/entry" -w '%{http_code}' -H "Authorization: Bearer $ADMIN" \
        "$API/epub/$EPUB_ID/file/../../../../etc/passwd" --path-as-is)"
    case "$code" in 4??) ;; *) fail "EPUB entry outside the archive answered $code" ;; esac
}
epub_reader

browse() {
    expect 200 "browse page" GET "/books/page?size=5&sort=title" "$ADMIN"
    jq -e '.page.totalElements == 7 and (.content | length) == 5 and .page.totalPages == 2' "$WORK/answer" >/dev/null \
        || fail "browse page: $(answer)"
    [ "$(jq -r '.content[0].metadata.title' "$WORK/answer")" = "Field Notes" ] || fail "browse order: $(answer)"
    expect 200 "browse page 2" GET "/books/page?size=5&page=1&sort=title" "$ADMIN"
    jq -e '(.content | length) == 2' "$WORK/answer" >/dev/null || fail "browse page 2: $(answer)"
    expect 200 "browse with a query" GET "/books/page?query=orchard" "$ADMIN"
    jq -e '.page.totalElements == 1' "$WORK/answer" >/dev/null || fail "browse query: $(answer)"
}
browse
search() {
    expect 200 "search" GET "/search?q=ledger" "$ADMIN"
    grep -q "Winter Ledger" "$WORK/answer" || fail "search for ledger: $(answer)"
    grep -q "Harbour Lights" "$WORK/answer" && fail "search for ledger found another book: $(answer)"
}
search

step "a shelf and a magic shelf"
expect 201 "create shelf" POST /shelves "$ADMIN" '{"name":"Favourites","icon":"heart"}'
SHELF="$(jq -r .id "$WORK/answer")"
expect 200 "fill shelf" POST "/shelves/$SHELF/books/bulk" "$ADMIN" "{\"add\":[$EPUB_ID,$PDF_ID,$IMPORTED_ID]}"
expect 200 "shelf books" GET "/shelves/$SHELF/books" "$ADMIN"
SHELF_BOOKS="$(jq -c '[.. | objects | select(has("metadata")) | .id] | sort' "$WORK/answer")"
[ "$SHELF_BOOKS" = "$(echo "[$EPUB_ID,$PDF_ID,$IMPORTED_ID]" | jq -c sort)" ] || fail "shelf books: $(answer)"
FILTER='{"type":"group","join":"or","rules":[{"field":"title","operator":"contains","value":"River"},{"field":"title","operator":"contains","value":"Ledger"}]}'
BODY="$(jq -nc --arg f "$FILTER" '{name:"Water and Winter", icon:"pi-bolt", filterJson:$f}')"
expect 201 "create magic shelf" POST /api/magic-shelves "$ADMIN" "$BODY"
MAGIC="$(jq -r .id "$WORK/answer")"
PREVIEW="$(jq -nc --arg f "$FILTER" '{filterJson:$f}')"
expect 200 "magic shelf preview" POST /api/magic-shelves/preview "$ADMIN" "$PREVIEW"
jq -e '.count == 2' "$WORK/answer" >/dev/null || fail "magic shelf preview: $(answer)"

step "a library refresh task and its progress"
node "$E2E/stomp/stomp_peer.mjs" receive "$WS" \
    "{\"token\":\"$ADMIN\",\"destinations\":[\"/user/queue/task-progress\"],\"until\":\"\\\"COMPLETED\\\"\",\"waitMs\":60000,\"limitMs\":90000}" \
    >"$WORK/progress.json" 2>"$WORK/progress.err" &
LISTENER=$!
PIDS+=("$LISTENER")
for _ in $(seq 1 100); do grep -q subscribed "$WORK/progress.err" && break; sleep 0.1; done
expect 204 "library refresh" PUT "/libraries/$LIB/refresh" "$ADMIN"
done_refresh=0
for _ in $(seq 1 200); do
    if [ "$(q "SELECT COUNT(*) FROM task_history WHERE type = 'SYNC_LIBRARY_FILES' AND status = 'COMPLETED'")" -ge 1 ]; then
        done_refresh=1
        break
    fi
    sleep 0.1
done
[ "$done_refresh" = 1 ] || fail "the refresh did not complete: $(q "SELECT type, status, message FROM tasks")"
expect 200 "latest tasks" GET /tasks/last "$ADMIN"
jq -e '[.. | objects | select(.type? == "SYNC_LIBRARY_FILES" or .taskType? == "SYNC_LIBRARY_FILES")] | length >= 1' \
    "$WORK/answer" >/dev/null || fail "tasks/last lacks the refresh: $(answer)"
wait "$LISTENER" 2>/dev/null
jq -e '[.messages[].body | fromjson | select(.taskType == "SYNC_LIBRARY_FILES")] | length >= 2' "$WORK/progress.json" \
    >/dev/null || fail "task progress events: $(cat "$WORK/progress.json")"
jq -e '[.messages[].body | fromjson | select(.taskType == "SYNC_LIBRARY_FILES" and .taskStatus == "COMPLETED")] | length >= 1' \
    "$WORK/progress.json" >/dev/null || fail "no COMPLETED progress event: $(cat "$WORK/progress.json")"
expect 200 "book list after refresh" GET /books "$ADMIN"
[ "$(jq length "$WORK/answer")" = 7 ] || fail "the refresh changed the catalogue: $(jq length "$WORK/answer") books"

step "an OPDS account"
# The catalogue for e-readers is off until an administrator turns it on.
expect 200 "enable OPDS" PUT /settings "$ADMIN" '[{"name":"OPDS_SERVER_ENABLED","value":true}]'
jq -e '.opdsServerEnabled == true' "$WORK/answer" >/dev/null || fail "OPDS not enabled: $(answer)"
expect 200 "create OPDS account" POST /api/v2/opds-users "$ADMIN" '{"username":"ereader","password":"opds-reader-pass"}'
opds() {
    "$FEEDPYTHON" "$HERE/opds_crawl.py" "$API/opds" ereader opds-reader-pass "$WORK/opds" >"$WORK/opds.json" \
        2>"$WORK/opds.log" || fail "OPDS crawl: $(cat "$WORK/opds.log")"
    jq -e '.entries >= 7 and (.titles | index("Harbour Lights"))' "$WORK/opds.json" >/dev/null \
        || fail "OPDS feeds: $(cat "$WORK/opds.json")"
    local got
    got="$(jq -r '.downloaded' "$WORK/opds.json")"
    [ -n "$got" ] && [ -f "$got" ] && unzip -tq "$got" >/dev/null 2>&1 || [ "$(head -c 4 "$got")" = "%PDF" ] \
        || fail "OPDS download is no book file"
}
opds

# ---- the hostile table over the same server --------------------------------------------------
step "hostile requests"
# shellcheck source=hostile_table.sh
. "$HERE/hostile_table.sh"

# ---- SIGTERM and a second start: everything is still there ------------------------------------
step "SIGTERM and restart"
stop
[ "$(q 'PRAGMA integrity_check')" = ok ] || fail "database not intact after SIGTERM"
start second
ADMIN="$(login admin "$ADMIN_PASS")" || exit 1
expect 200 "book list after restart" GET /books "$ADMIN"
jq -r '.[].metadata.title' "$WORK/answer" | sort >"$WORK/titles2"
diff "$WORK/titles.want" "$WORK/titles2" >/dev/null || fail "books after restart: $(tr '\n' '|' <"$WORK/titles2")"
expect 200 "library after restart" GET "/libraries/$LIB" "$ADMIN"
[ "$(jq -r .name "$WORK/answer")" = "Home Shelf" ] || fail "library after restart: $(answer)"
expect 200 "shelf after restart" GET "/shelves/$SHELF/books" "$ADMIN"
[ "$(jq -c '[.. | objects | select(has("metadata")) | .id] | sort' "$WORK/answer")" = "$SHELF_BOOKS" ] \
    || fail "shelf books after restart: $(answer)"
expect 200 "magic shelf after restart" GET "/api/magic-shelves/$MAGIC" "$ADMIN"
[ "$(jq -r .name "$WORK/answer")" = "Water and Winter" ] || fail "magic shelf after restart: $(answer)"
code="$(curl -s -o "$WORK/dl3.epub" -w '%{http_code}' -L -H "Authorization: Bearer $ADMIN" "$API/books/$EPUB_ID/download")"
[ "$code" = 200 ] && [ "$(sha "$WORK/dl3.epub")" = "$(sha "$BOOKS/Harbour Lights.epub")" ] \
    || fail "download after restart answered $code or differs"
[ "$(audio_probe "$API/books/$AUDIO_ID/content?token=$ADMIN")" = 6 ] || fail "audiobook after restart"
login reader reader-password >/dev/null || exit 1
expect 401 "the deleted user after restart" POST /auth/login "" '{"username":"leaver","password":"leaver-password"}'
expect 200 "OPDS accounts after restart" GET /api/v2/opds-users "$ADMIN"
[ "$(jq -r '.[0].username' "$WORK/answer")" = ereader ] || fail "OPDS account after restart: $(answer)"
expect 200 "task history after restart" GET /tasks/last "$ADMIN"
jq -e '[.. | objects | select(.type? == "SYNC_LIBRARY_FILES" or .taskType? == "SYNC_LIBRARY_FILES")] | length >= 1' \
    "$WORK/answer" >/dev/null || fail "task history after restart: $(answer)"
browse
opds
stop
[ "$(q 'PRAGMA integrity_check')" = ok ] || fail "database not intact after the second stop"
echo "journey e2e ($BACKEND): ok"
