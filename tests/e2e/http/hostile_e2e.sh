#!/usr/bin/env bash
# The served executable under HTTP/2 clients that send a request and close without reading the
# answer, a few thousand times, one connection after another; then an ordinary client.
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
ABORT="$2"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-hostile-e2e-XXXXXX")"
SERVER=""
cleanup() {
    kill_own TERM "$SERVER"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log "$WORK"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -50 "$f"; }; done >&2; exit 1; }

export NO_COLOR=1
export JWT_SECRET="e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"
export CACHE_DIR="$WORK/cache"
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND

( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$WORK/data" ) >"$WORK/serve.out" 2>"$WORK/serve.log" &
SERVER=$!
PORT="$(listening_port "$SERVER" 30 2>>"$WORK/serve.log")" || fail "server did not listen"
for _ in $(seq 1 150); do
    grep -q "Listening" "$WORK/serve.log" && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/" && break
    kill -0 "$SERVER" 2>/dev/null || fail "server exited before listening"
    sleep 0.2
done
grep -q "Listening" "$WORK/serve.log" || fail "server did not listen within 30 seconds"

# Three requests a connection, answered with bodies the client never reads.
python3 "$ABORT" "$PORT" 3000 / /api/v1/path /metrics >"$WORK/abort.log" 2>"$WORK/abort.err" \
    || fail "the aborting clients stopped the server"
kill -0 "$SERVER" 2>/dev/null || fail "server died"
grep -q '^ok ' "$WORK/abort.log" || fail "unexpected final answer: $(cat "$WORK/abort.log")"
code="$(curl -s -o /dev/null -w '%{http_code} %{http_version}' --max-time 10 --http2-prior-knowledge "http://127.0.0.1:$PORT/")"
case "$code" in [1-5]??\ 2) ;; *) fail "no HTTP/2 answer after the aborted clients ($code)" ;; esac

kill -TERM "$SERVER"
for _ in $(seq 1 100); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SERVER" 2>/dev/null && fail "server still running 10 seconds after SIGTERM"
wait "$SERVER"; status=$?
SERVER=""
[ "$status" = 0 ] || fail "exit status after SIGTERM: $status"
echo "ok"
