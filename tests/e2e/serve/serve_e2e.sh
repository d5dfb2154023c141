#!/usr/bin/env bash
# The folioark executable's `serve` as an operator runs it: started on a loopback port it chooses
# itself (`--port 0`, the port it says in its Listening line) against a temporary data
# directory, probed with curl until it answers, asked through its router, stopped with SIGTERM;
# then the start-up failures and their exit statuses.
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-serve-e2e-XXXXXX")"
PIDS=()
cleanup() {
    kill_own TERM "${PIDS[@]}"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log "$WORK"/*.err "$WORK"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done >&2; exit 1; }

export NO_COLOR=1
export JWT_SECRET="e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz"
export CACHE_DIR="$WORK/cache"
export METRICS_TOKEN="e2e-metrics-token"
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND

# ---- start, probe, request, stop ----------------------------------------------------------
DATA="$WORK/data"
mkdir -p "$CACHE_DIR/uploads"
echo stale > "$CACHE_DIR/uploads/left-over.spool"
( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/serve.out" 2>"$WORK/serve.log" &
SERVER=$!
PIDS+=("$SERVER")
PORT="$(listening_port "$SERVER" 30 2>>"$WORK/serve.log")" || fail "server did not listen"

listening=0
for _ in $(seq 1 150); do
    if grep -q "Listening" "$WORK/serve.log" && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/"; then
        listening=1
        break
    fi
    kill -0 "$SERVER" 2>/dev/null || fail "server exited before listening"
    sleep 0.2
done
[ "$listening" = 1 ] || fail "server did not listen within 30 seconds"
grep -q "Listening.*addr=127.0.0.1:$PORT" "$WORK/serve.log" || fail "Listening line lacks addr=127.0.0.1:$PORT"
grep -q "Starting Folioark" "$WORK/serve.log" || fail "no start line"
grep -q "Object storage initialized.*backend=local" "$WORK/serve.log" || fail "no storage line"
grep -q "Swept stale transient cache entries from previous run.*removed=1" "$WORK/serve.log" || fail "no sweep line"
[ -z "$(ls -A "$CACHE_DIR/uploads")" ] || fail "uploads not swept"
for d in uploads content writeback conversions artifacts bookdrop_covers pdf_cache; do
    [ -d "$CACHE_DIR/$d" ] || fail "cache subdirectory $d missing"
done
# The key that seals stored secrets is made on the first start, readable by the owner only.
[ "$(stat -c %a "$DATA/secret.key")" = 600 ] || fail "secret key file missing or not mode 600"

# Routes of the router, also behind the trailing-slash normaliser: the metrics endpoint with the
# operator's token, and refused without it.
code="$(curl -s -o "$WORK/metrics.txt" -w '%{http_code}' --max-time 10 \
    -H "Authorization: Bearer $METRICS_TOKEN" "http://127.0.0.1:$PORT/metrics")"
[ "$code" = 200 ] || fail "GET /metrics answered $code"
code="$(curl -s -o "$WORK/metrics2.txt" -w '%{http_code}' --max-time 10 \
    -H "Authorization: Bearer $METRICS_TOKEN" "http://127.0.0.1:$PORT/metrics/")"
[ "$code" = 200 ] || fail "GET /metrics/ answered $code"
grep -q 'http_requests_total{method="GET",path="/metrics",status="200"} 1' "$WORK/metrics2.txt" \
    || fail "the first request is not counted under /metrics"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/metrics")"
[ "$code" = 401 ] || fail "GET /metrics without a token answered $code"

kill -TERM "$SERVER"
status=""
for _ in $(seq 1 100); do
    if ! kill -0 "$SERVER" 2>/dev/null; then break; fi
    sleep 0.1
done
kill -0 "$SERVER" 2>/dev/null && fail "server still running 10 seconds after SIGTERM"
wait "$SERVER"; status=$?
[ "$status" = 0 ] || fail "exit status after SIGTERM: $status"
[ "$(sqlite3 "$DATA/folioark.db" 'PRAGMA integrity_check')" = ok ] || fail "database not intact"
[ "$(sqlite3 "$DATA/folioark.db" 'SELECT COUNT(*) FROM tasks')" = 0 ] || fail "tasks table unreadable"

# ---- a port already in use: 101 and the cause on standard error -------------------------
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(60)' >"$WORK/holder.port" &
HOLDER=$!
PIDS+=("$HOLDER")
for _ in $(seq 1 50); do [ -s "$WORK/holder.port" ] && break; sleep 0.1; done
BUSY="$(cat "$WORK/holder.port")"
[ -n "$BUSY" ] || fail "could not hold a port"
timeout 30 "$BIN" serve --port "$BUSY" --data-dir "$DATA" >"$WORK/busy.out" 2>"$WORK/busy.err"
status=$?
[ "$status" = 101 ] || fail "port in use: exit status $status, expected 101"
grep -q "^Failed to bind address: " "$WORK/busy.err" || fail "port in use: no 'Failed to bind address' on stderr"
grep -q "Listening" "$WORK/busy.err" && fail "port in use: a Listening line was logged"
kill "$HOLDER" 2>/dev/null

# ---- a weak JWT secret: refused with status 1 --------------------------------------------
JWT_SECRET="short" timeout 30 "$BIN" serve --port 0 --data-dir "$DATA" >"$WORK/jwt.out" 2>"$WORK/jwt.log"
status=$?
[ "$status" = 1 ] || fail "weak secret: exit status $status, expected 1"
grep -q "Refusing to start: JWT secret must be at least 32 bytes for HS256 (got 5)" "$WORK/jwt.log" \
    || fail "weak secret: no refusal line"

# ---- an unknown storage backend: refused with status 1 -----------------------------------
STORAGE_BACKEND=ftp timeout 30 "$BIN" serve --port 0 --data-dir "$DATA" >"$WORK/store.out" 2>"$WORK/store.log"
status=$?
[ "$status" = 1 ] || fail "unknown backend: exit status $status, expected 1"
grep -q "Refusing to start: Storage error: Unknown STORAGE_BACKEND 'ftp'" "$WORK/store.log" \
    || fail "unknown backend: no refusal line"

# ---- an unusable data directory: status 1 before anything is served ----------------------
echo file > "$WORK/plain-file"
timeout 30 "$BIN" serve --port 0 --data-dir "$WORK/plain-file/data" >"$WORK/dir.log" 2>"$WORK/dir.err"
status=$?
[ "$status" = 1 ] || fail "unusable data directory: exit status $status, expected 1"
grep -q "^Error: failed to create data directory '$WORK/plain-file/data'" "$WORK/dir.err" \
    || fail "unusable data directory: no message on stderr"

# ---- an S3-compatible store (s3rver): probed at start and found reachable ----------------
S3RVER="$(dirname "$0")/../node_modules/.bin/s3rver"
if [ -x "$S3RVER" ]; then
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
    STORAGE_BACKEND=spaces SPACES_ENDPOINT="http://$S3_ENDPOINT" SPACES_BUCKET=books SPACES_KEY=S3RVER \
        SPACES_SECRET=S3RVER "$BIN" serve --port 0 --data-dir "$DATA" >"$WORK/s3serve.out" 2>"$WORK/s3serve.log" &
    SERVER=$!
    PIDS+=("$SERVER")
    for _ in $(seq 1 150); do
        grep -q "Listening" "$WORK/s3serve.log" && break
        kill -0 "$SERVER" 2>/dev/null || fail "spaces: server exited before listening"
        sleep 0.2
    done
    grep -q "Object storage initialized.*backend=spaces" "$WORK/s3serve.log" || fail "spaces: no storage line"
    grep -q "Spaces backend reachable" "$WORK/s3serve.log" || fail "spaces: probe did not find the store reachable"
    grep -q "S3RVER" "$WORK/s3serve.log" && fail "spaces: a credential reached the log"
    kill -TERM "$SERVER"
    wait "$SERVER"; status=$?
    [ "$status" = 0 ] || fail "spaces: exit status after SIGTERM: $status"
else
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && fail "s3rver not installed (scripts/setup) and FOLIOARK_REQUIRE_PEERS=1"
    echo "s3rver not installed (scripts/setup); spaces case skipped"
fi

echo "serve e2e: ok"
