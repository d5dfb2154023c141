#!/usr/bin/env bash
# A reader's highlight, notes, bookmark, PDF annotation document and reading session survive a
# restart of `folioark serve` and stay invisible to another user, before and after.
#
#   reading_records_e2e.sh FOLIOARK_BIN
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$(realpath "$1")"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-reading-XXXXXX")"
SERVER=""
cleanup() {
    kill_own KILL "$SERVER"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }; done >&2
    exit 1
}
for tool in curl jq sqlite3; do
    if ! command -v "$tool" >/dev/null; then
        [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && fail "$tool is not installed (FOLIOARK_REQUIRE_PEERS=1)"
        echo "SKIP: $tool is not installed (scripts/setup installs it)"
        exit 0
    fi
done

DATA="$WORK/data"
DB="$DATA/folioark.db"
export NO_COLOR=1 JWT_SECRET="reading-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz" CACHE_DIR="$WORK/cache"
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND

start() {  # start LOGNAME
    ( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/$1.log" 2>&1 &
    SERVER=$!
    # The server chooses its port: no other program answers in its place.
    PORT="$(listening_port "$SERVER" 30 2>>"$WORK/$1.log")" || fail "server ($1) did not listen"
    BASE="http://127.0.0.1:$PORT"
    API="$BASE/api/v1"
    for _ in $(seq 1 150); do
        curl -s -o /dev/null --max-time 2 "$API/health/live" && return 0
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
call() {
    local url="$API$2"
    case "$2" in /api*) url="$BASE$2" ;; esac
    local args=(-s -o "$WORK/answer" -w '%{http_code}' --max-time 30 -X "$1" "$url")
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
field() { jq -er "$1" "$WORK/answer" || fail "no $1 in $(cat "$WORK/answer")"; }
login() {  # login USER PASSWORD -> access token
    expect 200 "login of $1" POST /auth/login "" "{\"username\":\"$1\",\"password\":\"$2\"}"
    field .accessToken
}
register() {  # register USER
    expect 204 "register $1" POST /auth/register "$ADMIN" "{\"username\":\"$1\",\"password\":\"$1-password\",\"name\":\"$1\",\"email\":\"$1@example.org\"}"
}

start first
code="$(call POST /setup "" '{"username":"admin","email":"admin@example.org","name":"Admin","password":"reading-admin-pass"}')"
case "$code" in 200 | 201 | 204) ;; *) fail "setup answered $code: $(cat "$WORK/answer")" ;; esac
ADMIN="$(login admin reading-admin-pass)" || exit 1
register reader
register other
READER="$(login reader reader-password)" || exit 1
OTHER="$(login other other-password)" || exit 1
expect 201 "create library" POST /libraries "$ADMIN" '{"name":"Shelf","icon":"book"}'
LIB="$(field .id)"
PATH_ID="$(field '.paths[0].id')"
# One book in the library both users are assigned.
sqlite3 -cmd ".timeout 5000" "$DB" "
  INSERT INTO book (library_id, library_path_id) VALUES ($LIB, $PATH_ID);
  INSERT INTO book_metadata (book_id, title) SELECT MAX(id), 'Moby-Dick' FROM book;
  INSERT INTO user_library_mapping (user_id, library_id) SELECT id, $LIB FROM users WHERE username IN ('reader', 'other');" \
    || fail "book rows"
BOOK="$(sqlite3 "$DB" 'SELECT MAX(id) FROM book')"

expect 200 "highlight" POST /annotations "$READER" \
    "{\"bookId\":$BOOK,\"cfi\":\"epubcfi(/6/2!/4/1:0)\",\"text\":\"Call me Ishmael.\",\"color\":\"yellow\",\"note\":\"opening\"}"
HIGHLIGHT="$(field .id)"
expect 200 "note" POST /api/v2/book-notes "$READER" "{\"bookId\":$BOOK,\"cfi\":\"epubcfi(/6/4!/4)\",\"noteContent\":\"the whale\"}"
NOTE="$(field .id)"
expect 200 "titled note" POST /book-notes "$READER" "{\"bookId\":$BOOK,\"title\":\"T\",\"content\":\"plain note\"}"
expect 200 "bookmark" POST /bookmarks "$READER" "{\"bookId\":$BOOK,\"cfi\":\"epubcfi(/6/8!)\",\"title\":\"Chapter 3\"}"
BOOKMARK="$(field .id)"
expect 204 "PDF document" PUT "/pdf-annotations/book/$BOOK" "$READER" '{"data":"[{\"page\":3}]","version":2}'
expect 202 "session" POST /reading-sessions "$READER" \
    "{\"bookId\":$BOOK,\"bookType\":\"EPUB\",\"startTime\":\"2026-01-01T10:00:00.000Z\",\"endTime\":\"2026-01-01T10:30:00.000Z\",\"durationSeconds\":1800}"

invisible() {  # the other user sees none of it
    expect 404 "other's highlight" GET "/annotations/$HIGHLIGHT" "$OTHER"
    expect 404 "other's note" GET "/api/v2/book-notes/$NOTE" "$OTHER"
    expect 404 "other's bookmark" GET "/bookmarks/$BOOKMARK" "$OTHER"
    expect 404 "admin's view of the bookmark" GET "/bookmarks/$BOOKMARK" "$ADMIN"
    for list in "/annotations/book/$BOOK" "/api/v2/book-notes/book/$BOOK" "/book-notes/book/$BOOK" "/bookmarks/book/$BOOK"; do
        expect 200 "other's list $list" GET "$list" "$OTHER"
        [ "$(cat "$WORK/answer")" = "[]" ] || fail "other sees $list: $(cat "$WORK/answer")"
    done
    expect 204 "other's PDF document" GET "/pdf-annotations/book/$BOOK" "$OTHER"
    expect 200 "other's sessions" GET "/reading-sessions/book/$BOOK" "$OTHER"
    [ "$(field .page.totalElements)" = 0 ] || fail "other counts sessions"
    expect 200 "other's notebook" GET /notebook "$OTHER"
    [ "$(field .page.totalElements)" = 0 ] || fail "other's notebook: $(cat "$WORK/answer")"
}
everything_there() {
    expect 200 "highlight" GET "/annotations/$HIGHLIGHT" "$READER"
    [ "$(field .text)" = "Call me Ishmael." ] && [ "$(field .note)" = opening ] || fail "highlight: $(cat "$WORK/answer")"
    expect 200 "note" GET "/api/v2/book-notes/$NOTE" "$READER"
    [ "$(field .noteContent)" = "the whale" ] || fail "note: $(cat "$WORK/answer")"
    expect 200 "titled notes" GET "/book-notes/book/$BOOK" "$READER"
    [ "$(field '.[0].content')" = "plain note" ] || fail "titled note: $(cat "$WORK/answer")"
    expect 200 "bookmark" GET "/bookmarks/$BOOKMARK" "$READER"
    [ "$(field .title)" = "Chapter 3" ] || fail "bookmark: $(cat "$WORK/answer")"
    expect 200 "PDF document" GET "/pdf-annotations/book/$BOOK" "$READER"
    [ "$(field .data)" = '[{"page":3}]' ] && [ "$(field .version)" = 2 ] || fail "PDF document: $(cat "$WORK/answer")"
    expect 200 "sessions" GET "/reading-sessions/book/$BOOK" "$READER"
    [ "$(field '.content[0].durationSeconds')" = 1800 ] && [ "$(field '.content[0].bookTitle')" = Moby-Dick ] \
        || fail "sessions: $(cat "$WORK/answer")"
    expect 200 "notebook" GET /notebook "$READER"
    [ "$(field .page.totalElements)" = 3 ] || fail "notebook: $(cat "$WORK/answer")"
}
everything_there
invisible

stop
[ "$(sqlite3 "$DB" 'PRAGMA integrity_check')" = ok ] || fail "database not intact after SIGTERM"
start second
READER="$(login reader reader-password)" || exit 1
OTHER="$(login other other-password)" || exit 1
ADMIN="$(login admin reading-admin-pass)" || exit 1
everything_there
invisible
echo "reading records: ok"
