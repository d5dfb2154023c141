#!/usr/bin/env bash
# The placeholder web client as a new user meets it: the server started against a fresh data
# directory, then the root, a deep link and the API page opened in headless Chromium; before
# them, pages of other sites that try to make the first administrator.
. "$(dirname "${BASH_SOURCE[0]}")/../support/kill_own.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/listening.sh"
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
E2E="$(cd "$(dirname "$0")/.." && pwd)"
CHROMIUM="$(command -v chromium || command -v chromium-browser || true)"
if [ ! -d "$E2E/node_modules/puppeteer-core" ] || [ -z "$CHROMIUM" ]; then
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && { echo "FAIL: chromium or puppeteer-core is not installed" >&2; exit 1; }
    echo "SKIP: chromium or puppeteer-core is not installed: run scripts/setup"; exit 0
fi
WORK="$(mktemp -d "${TMPDIR:-/tmp}/folioark-web-e2e-XXXXXX")"
SERVER=""
cleanup() {
    kill_own TERM "$SERVER"
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -40 "$f"; }; done >&2; exit 1; }

export NO_COLOR=1 JWT_SECRET="web-e2e-secret-0123456789abcdefghijklmnopqrstuvwxyz" CACHE_DIR="$WORK/cache"
unset FOLIOARK__APP__PATH_CONFIG APP_PATH_CONFIG FOLIOARK_CONFIG_PATH STORAGE_BACKEND
( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$WORK/data" ) >"$WORK/serve.log" 2>&1 &
SERVER=$!
PORT="$(listening_port "$SERVER" 30 2>>"$WORK/serve.log")" || fail "server did not listen"
for _ in $(seq 1 150); do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/health/live" && break
    kill -0 "$SERVER" 2>/dev/null || fail "server exited before listening"
    sleep 0.2
done
curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/health/live" || fail "server did not listen"

# Pages of other sites first, while the setup is open; then the server's own page makes it.
CHROMIUM="$CHROMIUM" BASE="http://127.0.0.1:$PORT" timeout 120 node "$E2E/web/other_site.mjs" >"$WORK/other-site.log" 2>&1 \
    || fail "other sites' pages: $(cat "$WORK/other-site.log")"
cat "$WORK/other-site.log"
CHROMIUM="$CHROMIUM" BASE="http://127.0.0.1:$PORT" timeout 120 node "$E2E/web/page.mjs" >"$WORK/browser.log" 2>&1 \
    || fail "browser checks failed"
cat "$WORK/browser.log"
