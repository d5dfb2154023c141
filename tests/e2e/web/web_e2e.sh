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
SSO_SERVER=""
cleanup() {
    kill_own TERM "$SERVER" "$SSO_SERVER"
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

# Under single sign-on (a provider given from the environment; the page only asks the server,
# which asks the provider nothing for it): the page says how to sign in instead of offering the
# setup and the password commands, and at the sign-in's return address shows the address to copy.
( cd "$WORK" && exec env OIDC_ISSUER=http://127.0.0.1:9/realms/home OIDC_CLIENT_ID=folioark \
    OIDC_CLIENT_SECRET=the-client-secret OIDC_ADMIN_EMAILS=me@example.org \
    "$BIN" serve --port 0 --data-dir "$WORK/sso-data" ) >"$WORK/sso-serve.log" 2>&1 &
SSO_SERVER=$!
SSO_PORT="$(listening_port "$SSO_SERVER" 30 2>>"$WORK/sso-serve.log")" || fail "the single sign-on server did not listen"
CHROMIUM="$CHROMIUM" BASE="http://127.0.0.1:$SSO_PORT" timeout 120 node "$E2E/web/sso_page.mjs" >"$WORK/sso-browser.log" 2>&1 \
    || fail "single sign-on page: $(cat "$WORK/sso-browser.log")"
cat "$WORK/sso-browser.log"
kill_own TERM "$SSO_SERVER"
