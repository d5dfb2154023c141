#!/usr/bin/env bash
# The OIDC routes of a served instance against oidc-provider on loopback: a login state, the
# authorization code with PKCE fetched by a headless browser, the web callback and the mobile
# provider redirect, logout with the end-session address, back-channel logout with a logout
# token the provider's key signs, group mappings and the connection test.
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
E2E="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$E2E/node_modules/oidc-provider" ]; then
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && { echo "FAIL: oidc-provider is not installed" >&2; exit 1; }
    echo "SKIP: oidc-provider is not installed: run scripts/setup"; exit 0
fi
. "$(dirname "${BASH_SOURCE[0]}")/served_env.sh" oidc
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(v.get(sys.argv[2], ""))' "$1" "$2"; }

coproc PEER { cd "$E2E" && exec node oidc_login_peer.mjs 2>"$WORK/peer.err"; }
PIDS+=("$PEER_PID")
ask() { echo "$1" >&"${PEER[1]}"; local answer; read -r -t 60 answer <&"${PEER[0]}" || fail "the provider peer did not answer"; echo "$answer"; }
read -r -t 60 ANNOUNCE <&"${PEER[0]}" || fail "the provider peer did not start"
ISSUER="$(field "$ANNOUNCE" issuer)"

# The identity provider runs on loopback, which the server reaches only when the administrator
# allows it, as for a provider on a home network.
export PRIVATE_FETCH_NETWORKS=127.0.0.0/8
export OIDC_ISSUER="$ISSUER" OIDC_CLIENT_ID=folioark-web OIDC_CLIENT_SECRET=e2e-secret
DATA="$WORK/data"
"$BIN" user add admin --password "admin-password" --admin --data-dir "$DATA" >"$WORK/useradd.log" 2>&1 || fail "user add"
( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/serve.out" 2>"$WORK/serve.log" &
PIDS+=("$!")
PORT="$(listening_port "$!" 30 2>>"$WORK/serve.log")" || fail "server did not listen"
API="http://127.0.0.1:$PORT/api/v1"
REDIRECT="http://127.0.0.1/oauth2-callback"

# authorize NONCE: a new state from the server and a code for it; sets STATE VERIFIER CODE.
authorize() {
    STATE="$(field "$(curl -s --max-time 10 "$API/auth/oidc/state")" state)"
    [ ${#STATE} = 43 ] || fail "login state '$STATE'"
    VERIFIER="$(python3 -c 'import os,base64; print(base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode())')"
    local challenge
    challenge="$(python3 -c 'import sys,hashlib,base64; print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest()).rstrip(b"=").decode())' "$VERIFIER")"
    local answer
    answer="$(ask "{\"cmd\":\"authorize\",\"state\":\"$STATE\",\"nonce\":\"$1\",\"challenge\":\"$challenge\",\"redirect_uri\":\"$REDIRECT\"}")"
    CODE="$(field "$answer" code)"
    [ -n "$CODE" ] || fail "no code: $answer"
}

# ---- the web callback -------------------------------------------------------------------
authorize web-nonce
BODY="{\"code\":\"$CODE\",\"codeVerifier\":\"$VERIFIER\",\"redirectUri\":\"$REDIRECT\",\"nonce\":\"web-nonce\",\"state\":\"$STATE\"}"
code="$(curl -s -o "$WORK/login.json" -w '%{http_code}' --max-time 30 -H "Content-Type: application/json" \
    -H "Origin: http://127.0.0.1" --data-binary "$BODY" "$API/auth/oidc/callback")"
[ "$code" = 200 ] || fail "callback answered $code: $(cat "$WORK/login.json")"
USER_ACCESS="$(field "$(cat "$WORK/login.json")" accessToken)"
USER_REFRESH="$(field "$(cat "$WORK/login.json")" refreshToken)"
[ "$(sqlite3 "$DATA/folioark.db" "SELECT provisioning_method FROM users WHERE username = 'e2e'")" = OIDC ] \
    || fail "the identity was not provisioned"
code="$(curl -s -o "$WORK/again.json" -w '%{http_code}' --max-time 30 -H "Content-Type: application/json" \
    --data-binary "$BODY" "$API/auth/oidc/callback")"
[ "$code" = 400 ] && grep -q "Invalid OIDC state parameter" "$WORK/again.json" || fail "a replayed callback answered $code"
grep -q "OIDC auth endpoint returned an error.*status=400" "$WORK/serve.log" || fail "the error answer was not logged"

# ---- the provider redirect of the mobile app ---------------------------------------------
authorize app-nonce
location="$(curl -s -o /dev/null -D - --max-time 30 -G "$API/auth/oidc/redirect" \
    --data-urlencode "code=$CODE" --data-urlencode "state=$STATE" --data-urlencode "code_verifier=$VERIFIER" \
    --data-urlencode "redirect_uri=$REDIRECT" --data-urlencode "nonce=app-nonce" \
    --data-urlencode "app_redirect_uri=folioark://oauth2-callback" | tr -d '\r' | awk 'NR == 1 {print $2} tolower($1) == "location:" {print $2}' | paste -sd' ')"
case "$location" in
    "303 folioark://oauth2-callback#access_token="*"&refresh_token="*"&is_default_password=false") ;;
    *) fail "redirect answered '$location'" ;;
esac
code="$(curl -s -o "$WORK/app.json" -w '%{http_code}' --max-time 10 "$API/auth/oidc/redirect?app_redirect_uri=https://evil.example/")"
[ "$code" = 400 ] && grep -q "App redirect URI must use a custom mobile scheme" "$WORK/app.json" || fail "web app address answered $code"

# ---- back-channel logout ------------------------------------------------------------------
# The user's live event session (the real STOMP client) ends with the provider's logout, and
# the access token it was opened with opens no other. The logout comes in a later second than
# the token's issue, which is all the server's whole-second comparison can tell apart.
PEER_ARGS="{\"token\":\"$USER_ACCESS\",\"destinations\":[\"/user/queue/session-revoked\"],\"waitMs\":60000,\"limitMs\":60000,\"endOnClose\":true}"
node "$E2E/stomp/stomp_peer.mjs" receive "ws://127.0.0.1:$PORT/ws" "$PEER_ARGS" >"$WORK/live.json" 2>"$WORK/live.err" &
LIVE_PID=$!
PIDS+=("$LIVE_PID")
for _ in $(seq 1 150); do grep -q "^subscribed" "$WORK/live.err" && break; sleep 0.2; done
grep -q "^subscribed" "$WORK/live.err" || fail "the live session did not subscribe: $(cat "$WORK/live.err" "$WORK/live.json")"
issued="$(python3 -c 'import json,sys,base64; p=sys.argv[1].split(".")[1]; print(json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4)))["iat"])' "$USER_ACCESS")"
for _ in $(seq 1 50); do [ "$(date +%s)" -gt "$issued" ] && break; sleep 0.1; done
now="$(date +%s)"
token="$(field "$(ask "{\"cmd\":\"sign\",\"claims\":{\"iss\":\"$ISSUER\",\"aud\":\"folioark-web\",\"iat\":$now,\"exp\":$((now + 120)),\"jti\":\"e2e-jti\",\"sub\":\"e2e-user\",\"events\":{\"http://schemas.openid.net/event/backchannel-logout\":{}}}}")" token)"
code="$(curl -s -o "$WORK/bcl.txt" -w '%{http_code}' --max-time 30 --data-urlencode "logout_token=$token" "$API/auth/oidc/backchannel-logout")"
[ "$code" = 200 ] || fail "back-channel logout answered $code: $(cat "$WORK/bcl.txt")"
code="$(curl -s -o "$WORK/refresh.json" -w '%{http_code}' --max-time 30 -H "Content-Type: application/json" \
    --data-binary "{\"refreshToken\":\"$USER_REFRESH\"}" "$API/auth/refresh")"
[ "$code" = 401 ] || fail "refresh after back-channel logout answered $code"
wait "$LIVE_PID"
python3 - "$WORK/live.json" <<'PY' || fail "the live session after back-channel logout: $(cat "$WORK/live.json")"
import json, sys
report = json.loads(open(sys.argv[1]).readline())
assert report.get("error") == "Signed out", report
assert any("backchannel_logout" in m["body"] for m in report["messages"]), report
PY
PEER_ARGS="{\"token\":\"$USER_ACCESS\",\"waitMs\":0,\"limitMs\":30000}"
again="$(node "$E2E/stomp/stomp_peer.mjs" receive "ws://127.0.0.1:$PORT/ws" "$PEER_ARGS" 2>/dev/null | head -n 1)"
[ "$(field "$again" error)" = "Token revoked" ] || fail "a CONNECT with the signed-out token: $again"
code="$(curl -s -o "$WORK/bcl.txt" -w '%{http_code}' --max-time 30 --data-urlencode "logout_token=$token" "$API/auth/oidc/backchannel-logout")"
[ "$code" = 400 ] && grep -q "replay" "$WORK/bcl.txt" || fail "a replayed logout token answered $code"
[ "$(sqlite3 "$DATA/folioark.db" "SELECT COUNT(*) FROM audit_log WHERE action = 'BACKCHANNEL_LOGOUT'")" -ge 1 ] || fail "no audit entry"

# ---- logout with the end-session address --------------------------------------------------
authorize out-nonce
BODY="{\"code\":\"$CODE\",\"codeVerifier\":\"$VERIFIER\",\"redirectUri\":\"$REDIRECT\",\"nonce\":\"out-nonce\",\"state\":\"$STATE\"}"
curl -s -o "$WORK/login2.json" --max-time 30 -H "Content-Type: application/json" --data-binary "$BODY" "$API/auth/mobile/oidc/callback"
USER_ACCESS="$(field "$(cat "$WORK/login2.json")" accessToken)"
[ -n "$USER_ACCESS" ] || fail "mobile callback: $(cat "$WORK/login2.json")"
out="$(curl -s --max-time 30 -X POST -H "Authorization: Bearer $USER_ACCESS" "$API/auth/logout")"
case "$(field "$out" logoutUrl)" in
    "$ISSUER/session/end?id_token_hint="*"&client_id=folioark-web") ;;
    *) fail "logout answered $out" ;;
esac

# ---- administrators: group mappings and the connection test -------------------------------
ADMIN="$(field "$(curl -s --max-time 30 -H "Content-Type: application/json" \
    --data-binary '{"username":"admin","password":"admin-password"}' "$API/auth/login")" accessToken)"
code="$(curl -s -o "$WORK/map.json" -w '%{http_code}' --max-time 10 -H "Authorization: Bearer $ADMIN" \
    -H "Content-Type: application/json" --data-binary '{"oidcGroupClaim":"readers","permissions":[]}' "$API/oidc-group-mappings")"
[ "$code" = 201 ] || fail "create mapping answered $code"
python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); assert v["permissions"] == [] and v["libraryIds"] is None and v["isAdmin"] is False, v' "$WORK/map.json" || fail "mapping answer"
code="$(curl -s -o "$WORK/revoked.json" -w '%{http_code}' --max-time 10 -H "Authorization: Bearer $USER_ACCESS" "$API/oidc-group-mappings")"
[ "$code" = 401 ] && grep -q "Token revoked" "$WORK/revoked.json" || fail "a signed-out token answered $code"
authorize map-nonce
BODY="{\"code\":\"$CODE\",\"codeVerifier\":\"$VERIFIER\",\"redirectUri\":\"$REDIRECT\",\"nonce\":\"map-nonce\",\"state\":\"$STATE\"}"
USER_ACCESS="$(field "$(curl -s --max-time 30 -H "Content-Type: application/json" --data-binary "$BODY" \
    "$API/auth/mobile/oidc/callback")" accessToken)"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "Authorization: Bearer $USER_ACCESS" "$API/oidc-group-mappings")"
[ "$code" = 403 ] || fail "a non-administrator listed the mappings: $code"
report="$(curl -s --max-time 30 -H "Authorization: Bearer $ADMIN" -H "Content-Type: application/json" \
    --data-binary "{\"clientId\":\"x\",\"issuerUri\":\"$ISSUER/\"}" "$API/oidc/test-connection")"
[ "$(field "$report" success)" = True ] || fail "connection test: $report"
echo ok
