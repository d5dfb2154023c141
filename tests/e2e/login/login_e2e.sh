#!/usr/bin/env bash
# The login routes of a served instance, spoken to with curl as a client would.
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
. "$(dirname "${BASH_SOURCE[0]}")/served_env.sh" login

# start NAME DATA [VAR=VALUE ...]: serves DATA on a port it chooses, sets PORT_<NAME>.
start() {
    local name="$1" data="$2"; shift 2
    ( cd "$WORK" && exec env "$@" "$BIN" serve --port 0 --data-dir "$data" ) >"$WORK/$name.out" 2>"$WORK/$name.log" &
    local pid=$!
    PIDS+=("$pid")
    local port; port="$(listening_port "$pid" 30 2>>"$WORK/$name.log")" || fail "$name did not listen"
    eval "PORT_$name=$port"
}

# post URL BODY [curl args...]: prints the status, the body goes to $WORK/out.json.
post() {
    local url="$1" body="$2"; shift 2
    curl -s -o "$WORK/out.json" -w '%{http_code}' --max-time 30 -X POST --data-binary "$body" "$@" "$url"
}
JSON=(-H "Content-Type: application/json")

DATA="$WORK/data"
"$BIN" user add admin --password "admin-password" --admin --data-dir "$DATA" >"$WORK/useradd.log" 2>&1 \
    || fail "user add"
start plain "$DATA"
API="http://127.0.0.1:$PORT_plain/api/v1"

# ---- bad login bodies: the JSON layer's answers, before the handler runs ------------------
# reason | content type | body | status | text
while IFS='|' read -r reason ctype body status text; do
    args=()
    [ -n "$ctype" ] && args=(-H "Content-Type: $ctype")
    got="$(curl -s -o "$WORK/out.txt" -w '%{http_code}' --max-time 10 -X POST --data-binary "$body" "${args[@]}" "$API/auth/login")"
    [ "$got" = "$status" ] || fail "$reason: status $got"
    [ "$(cat "$WORK/out.txt")" = "$text" ] || fail "$reason: text '$(cat "$WORK/out.txt")'"
done <<'TABLE'
no content type||{"username":"a","password":"b"}|415|Expected request with `Content-Type: application/json`
text/plain|text/plain|{"username":"a","password":"b"}|415|Expected request with `Content-Type: application/json`
truncated body|application/json|{"username":"a","pass|400|Failed to parse the request body as JSON: EOF while parsing a string at line 1 column 21
not an object|application/json|"admin"|422|Failed to deserialize the JSON body into the target type: invalid type: string "admin", expected struct LoginRequest at line 1 column 7
missing field|application/json|{"username":"a"}|422|Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 16
wrong type|application/json|{"username":"a","password":5}|422|Failed to deserialize the JSON body into the target type: password: invalid type: integer `5`, expected a string at line 1 column 28
TABLE

# ---- password login, refresh rotation, logout ---------------------------------------------
[ "$(post "$API/auth/login" '{"username":"admin","password":"wrong"}' "${JSON[@]}")" = 401 ] || fail "wrong password"
[ "$(json_get "$WORK/out.json" message)" = "Invalid credentials" ] || fail "wrong password message"
[ "$(post "$API/auth/login" '{"username":"nobody","password":"wrong"}' "${JSON[@]}")" = 401 ] || fail "unknown user"
[ "$(json_get "$WORK/out.json" message)" = "Invalid credentials" ] || fail "unknown user message"
[ "$(post "$API/auth/login" '["admin","admin-password"]' "${JSON[@]}")" = 200 ] || fail "login (array form)"
ACCESS="$(json_get "$WORK/out.json" accessToken)"
REFRESH1="$(json_get "$WORK/out.json" refreshToken)"
python3 - "$WORK/out.json" <<'PY' || fail "login answer shape"
import json, sys
v = json.load(open(sys.argv[1]))
assert list(v) == ["accessToken", "refreshToken", "isDefaultPassword"], v
assert v["isDefaultPassword"] in ("true", "false"), v
assert len(v["refreshToken"]) == 36
PY
[ "$(sqlite3 "$DATA/folioark.db" "SELECT COUNT(*) FROM refresh_token WHERE token = '$REFRESH1'")" = 0 ] \
    || fail "a refresh token is stored in the clear"

[ "$(post "$API/auth/refresh" "{\"refreshToken\":\"$REFRESH1\"}" "${JSON[@]}")" = 200 ] || fail "refresh"
REFRESH2="$(json_get "$WORK/out.json" refreshToken)"
python3 -c 'import json,sys; assert list(json.load(open(sys.argv[1]))) == ["accessToken","refreshToken"]' "$WORK/out.json" \
    || fail "refresh answer shape"
[ "$(post "$API/auth/refresh" "{\"refreshToken\":\"$REFRESH1\"}" "${JSON[@]}")" = 401 ] || fail "reused refresh token"
[ "$(json_get "$WORK/out.json" message)" = "Refresh token has been revoked" ] || fail "reuse message"
[ "$(post "$API/auth/refresh" '{}' "${JSON[@]}")" = 422 ] || fail "refresh without token"

[ "$(post "$API/auth/logout" '' -H 'Content-Type:')" = 200 ] || fail "anonymous logout"
python3 -c 'import json,sys; d = json.load(open(sys.argv[1])); assert "logoutUrl" in d and d["logoutUrl"] is None' \
    "$WORK/out.json" || fail "anonymous logoutUrl is present and null"
[ "$(post "$API/auth/logout" '{}' "${JSON[@]}" -H "Authorization: Bearer $ACCESS")" = 200 ] || fail "logout"
[ "$(post "$API/auth/refresh" "{\"refreshToken\":\"$REFRESH2\"}" "${JSON[@]}")" = 401 ] || fail "refresh after logout"
[ "$(json_get "$WORK/out.json" message)" = "Refresh token has been revoked" ] || fail "refresh after logout message"

# ---- registration by the administrator ----------------------------------------------------
[ "$(post "$API/auth/login" '{"username":"admin","password":"admin-password"}' "${JSON[@]}")" = 200 ] || fail "relogin"
ACCESS="$(json_get "$WORK/out.json" accessToken)"
[ "$(post "$API/auth/register" '{"username":"reader","password":"reader-pass","name":"R","email":"r@example.org","permissionDownload":true}' \
    "${JSON[@]}" -H "Authorization: Bearer $ACCESS")" = 204 ] || fail "register"
[ "$(post "$API/auth/register" '{"username":"reader2","password":"reader-pass","name":"R","email":"r@example.org"}' \
    "${JSON[@]}" -H "Authorization: Bearer $ACCESS")" = 409 ] || fail "register with a taken e-mail"
[ "$(sqlite3 "$DATA/folioark.db" "SELECT COUNT(*) FROM users WHERE username = 'reader2'")" = 0 ] \
    || fail "a failed registration left its user"
[ "$(post "$API/auth/login" '{"username":"reader","password":"reader-pass"}' "${JSON[@]}")" = 200 ] || fail "reader login"
[ "$(json_get "$WORK/out.json" isDefaultPassword)" = true ] || fail "reader isDefaultPassword"
READER="$(json_get "$WORK/out.json" accessToken)"
[ "$(post "$API/auth/register" 'not json' "${JSON[@]}" -H "Authorization: Bearer $READER")" = 403 ] \
    || fail "register by a non-administrator"

# ---- the limiter without a trusted proxy: forwarding headers do not matter ----------------
for i in $(seq 1 10); do
    post "$API/auth/login" '{"username":"reader","password":"bad"}' "${JSON[@]}" -H "X-Forwarded-For: 198.51.100.$i" >/dev/null
done
[ "$(post "$API/auth/login" '{"username":"reader","password":"reader-pass"}' "${JSON[@]}" -H "X-Forwarded-For: 203.0.113.77")" = 429 ] \
    || fail "a rotated X-Forwarded-For escaped the limit"
[ "$(json_get "$WORK/out.json" message)" = "Too many login attempts. Please try again later." ] || fail "429 message"

# ---- with the loopback peer as trusted proxy: the forwarded client is the key -------------
# The proxy 10.0.0.1 appended the client it saw; whatever the client wrote before that entry
# (a new address on every try here) is not believed.
start proxied "$WORK/data2" "TRUSTED_PROXIES=127.0.0.1, 10.0.0.0/8" REMOTE_AUTH_ENABLED=true REMOTE_AUTH_ADMIN_GROUP=admins
API2="http://127.0.0.1:$PORT_proxied/api/v1"
for i in $(seq 1 10); do
    post "$API2/auth/login" '{"username":"x","password":"bad"}' "${JSON[@]}" \
        -H "X-Forwarded-For: 203.0.113.$i, 198.51.100.1, 10.0.0.1" >/dev/null
done
code="$(post "$API2/auth/login" '{"username":"x","password":"bad"}' "${JSON[@]}" -D "$WORK/head.txt" \
    -H "X-Forwarded-For: 203.0.113.99, 198.51.100.1")"
[ "$code" = 429 ] || fail "the forwarded client was not limited (answered $code)"
grep -qiE '^retry-after: [0-9]+' "$WORK/head.txt" || fail "the 429 has no Retry-After"
[ "$(post "$API2/auth/login" '{"username":"x","password":"bad"}' "${JSON[@]}" -H "X-Forwarded-For: 198.51.100.2")" = 401 ] \
    || fail "another forwarded client was limited with the first"
# The line a fail2ban filter matches (docs/how-to/run-behind-a-reverse-proxy.md): every failure, the lock and the refusal.
[ "$(grep -cE 'warning folioark_api::auth: Login failed client=198\.51\.100\.1 ' "$WORK/proxied.log")" = 11 ] \
    || fail "not one log line per failed login"
grep -qE 'Login failed client=198\.51\.100\.1 account=x kind=password reason=locked-out retry_after=' "$WORK/proxied.log" \
    || fail "the lockout was not logged"
grep -qE 'Login failed client=198\.51\.100\.1 account=x kind=password reason=locked retry_after=' "$WORK/proxied.log" \
    || fail "the refusal of a locked login was not logged"

# ---- header forms that once moved the key: all forwarded lines are one list ----------------
# A forged line before the proxy's own, and a byte outside visible ASCII beside a rotating
# X-Real-IP: the client's part is new on every try, and the eleventh is refused all the same.
for form in lines byte; do
    codes=""
    for i in $(seq 1 15); do
        if [ "$form" = lines ]; then
            client=6.6.6.6; head=(-H "X-Forwarded-For: 10.9.9.$i" -H "X-Forwarded-For: 6.6.6.6")
        else
            client=8.8.4.4; head=(-H $'X-Forwarded-For: \xc3\xa9, 8.8.4.4' -H "X-Real-IP: 10.9.9.$i")
        fi
        codes+="$(post "$API2/auth/login" '{"username":"x","password":"bad"}' "${JSON[@]}" "${head[@]}") "
    done
    [ "$codes" = "$(printf '401 %.0s' $(seq 10))$(printf '429 %.0s' $(seq 5))" ] || fail "$form: answered $codes"
    # Ten failures and the first refusal of the lock: the others of its minute are counted.
    [ "$(grep -cE "Login failed client=${client//./\\.} " "$WORK/proxied.log")" = 11 ] || fail "$form: not one client"
done
grep -qE 'Login failed client=10\.9\.9\.' "$WORK/proxied.log" && fail "a client-chosen header named the client"

# ---- guesses sent together: no more than ten reach the password check ----------------------
together=(-Z --parallel-immediate --parallel-max 40)
for i in $(seq 1 40); do
    [ "$i" -gt 1 ] && together+=(--next)
    together+=(-s --max-time 60 -o /dev/null -w '%{http_code}\n' -X POST "${JSON[@]}" -H "X-Forwarded-For: 192.0.2.40"
               --data-binary '{"username":"x","password":"bad"}' "$API2/auth/login")
done
curl "${together[@]}" >"$WORK/together.txt" 2>"$WORK/together.err" || fail "the guesses sent together"
[ "$(grep -c '^401$' "$WORK/together.txt")" = 10 ] && [ "$(grep -c '^429$' "$WORK/together.txt")" = 30 ] \
    || fail "guesses sent together: $(sort "$WORK/together.txt" | uniq -c | tr '\n' ' ')"
[ "$(grep -cE 'Login failed client=192\.0\.2\.40 .*reason=(bad-credentials|locked-out)' "$WORK/proxied.log")" = 10 ] \
    || fail "not ten checks of the guesses sent together"

# ---- remote-header login from the trusted proxy --------------------------------------------
code="$(curl -s -o "$WORK/out.json" -w '%{http_code}' --max-time 30 -H "Remote-User: proxied-user" \
    -H "Remote-Groups: staff admins" "$API2/auth/remote")"
[ "$code" = 200 ] || fail "remote login answered $code"
[ "$(json_get "$WORK/out.json" isDefaultPassword)" = false ] || fail "remote isDefaultPassword"
[ "$(sqlite3 "$WORK/data2/folioark.db" "SELECT p.permission_admin FROM users u JOIN user_permissions p ON p.user_id = u.id WHERE u.username = 'proxied-user'")" = 1 ] \
    || fail "admin group not honoured"
code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H "Remote-User: x" "$API/auth/remote")"
[ "$code" = 403 ] || fail "remote login while disabled answered $code"

# ---- the command line's reset reaches the running server through the catalogue ------------
# (on the server behind the proxy, from a client of its own: the plain one's is locked above)
"$BIN" user add resetme --password "first-pass-1" --data-dir "$WORK/data2" >"$WORK/reset.log" 2>&1 || fail "user add while served"
[ "$(post "$API2/auth/login" '{"username":"resetme","password":"first-pass-1"}' "${JSON[@]}" -H "X-Forwarded-For: 203.0.113.200")" = 200 ] || fail "resetme login: $(cat "$WORK/out.json")"
BEFORE="$(json_get "$WORK/out.json" accessToken)"
me() { curl -s -o "$WORK/me.json" -w '%{http_code}' --max-time 30 -H "Authorization: Bearer $1" "$API2/users/me"; }
[ "$(me "$BEFORE")" = 200 ] || fail "the token before the reset"
"$BIN" user reset-pw resetme --password "second-pass-1" --data-dir "$WORK/data2" >>"$WORK/reset.log" 2>&1 || fail "reset-pw while served"
[ "$(me "$BEFORE")" = 401 ] && [ "$(json_get "$WORK/me.json" message)" = "Token revoked" ] \
    || fail "the token issued before the command line's reset answered $(cat "$WORK/me.json")"
[ "$(post "$API2/auth/login" '{"username":"resetme","password":"second-pass-1"}' "${JSON[@]}" -H "X-Forwarded-For: 203.0.113.200")" = 200 ] || fail "login after reset"
[ "$(me "$(json_get "$WORK/out.json" accessToken)")" = 200 ] || fail "a token issued after the reset"

# ---- an account's own networks outlive a restart -------------------------------------------
# The owner signs in from its network; the server restarts; strangers of five /24s then spend the
# account's bound of failures (ten from each of two addresses a /24): a network the owner never
# used is refused the name, the owner's own network still signs in.
DATA3="$WORK/data3"
"$BIN" user add owner --password "owner-pass-1" --data-dir "$DATA3" >"$WORK/owner.log" 2>&1 || fail "user add owner"
start known "$DATA3" TRUSTED_PROXIES=127.0.0.1
API3="http://127.0.0.1:$PORT_known/api/v1"
[ "$(post "$API3/auth/login" '{"username":"owner","password":"owner-pass-1"}' "${JSON[@]}" -H "X-Forwarded-For: 198.18.0.7")" = 200 ] \
    || fail "the owner's first sign-in: $(cat "$WORK/out.json")"
kill_own TERM "${PIDS[-1]}"
start known_again "$DATA3" TRUSTED_PROXIES=127.0.0.1
API3="http://127.0.0.1:$PORT_known_again/api/v1"
for g in 1 2 3 4 5; do
    for n in 1 2; do
        for _ in $(seq 1 10); do
            post "$API3/auth/login" '{"username":"owner","password":"guess"}' "${JSON[@]}" -H "X-Forwarded-For: 192.0.$g.$n" >/dev/null
        done
    done
done
[ "$(grep -cE 'Login failed client=192\.0\.[1-5]\.[12] account=owner kind=password reason=(bad-credentials|locked-out)' "$WORK/known_again.log")" = 100 ] \
    || fail "not the account's hundred checks"
[ "$(post "$API3/auth/login" '{"username":"owner","password":"owner-pass-1"}' "${JSON[@]}" -H "X-Forwarded-For: 198.18.9.9")" = 429 ] \
    || fail "a network the owner never used was not refused the name: $(cat "$WORK/out.json")"
[ "$(post "$API3/auth/login" '{"username":"owner","password":"owner-pass-1"}' "${JSON[@]}" -H "X-Forwarded-For: 198.18.0.7")" = 200 ] \
    || fail "the owner's own network was locked out after the restart: $(cat "$WORK/out.json")"
echo "ok"
