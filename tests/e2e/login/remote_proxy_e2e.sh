#!/usr/bin/env bash
# The remote-header login behind a real reverse proxy: nginx on loopback signs users in with
# HTTP Basic and hands their name and groups on in Remote-User and Remote-Groups, replacing
# whatever the client sent, as an authenticating proxy does. The server believes those headers
# from the proxy only, refuses to start with the login on and no proxy trusted, and gives two
# first sign-ins of one new name at once the one user. Before the setup and after it, a request
# through a name the server does not answer to (a rebound page's Host, or the X-Forwarded-Host a
# page on the trusted address forges) gets no tokens, nor one that carries an identity header
# twice (the client's line before the proxy's).
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
if [ ! -x "$NGINX" ]; then
    [ "${FOLIOARK_REQUIRE_PEERS:-}" = 1 ] && { echo "FAIL: nginx is not installed (scripts/setup)" >&2; exit 1; }
    echo "SKIP: nginx is not installed: run scripts/setup"; exit 0
fi
. "$(dirname "${BASH_SOURCE[0]}")/served_env.sh" remote-proxy

# ---- the login on and no proxy trusted: the server does not start ---------------------------
( cd "$WORK" && exec env REMOTE_AUTH_ENABLED=true "$BIN" serve --port 0 --data-dir "$WORK/refused" ) \
    >"$WORK/refused.out" 2>"$WORK/refused.log" &
pid=$!
PIDS+=("$pid")
status=0
for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    grep -q "Listening" "$WORK/refused.log" && fail "served with the remote-header login on and no trusted proxy"
    sleep 0.1
done
wait "$pid" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "the refused start ended with $status"
grep -q "Refusing to start: REMOTE_AUTH_ENABLED is on and TRUSTED_PROXIES is empty" "$WORK/refused.log" \
    || fail "the refusal does not name both settings"

# ---- the server behind nginx ----------------------------------------------------------------
( cd "$WORK" && exec env TRUSTED_PROXIES=127.0.0.1 REMOTE_AUTH_ENABLED=true REMOTE_AUTH_ADMIN_GROUP=admins \
    "$BIN" serve --port 0 --data-dir "$WORK/data" ) >"$WORK/app.out" 2>"$WORK/app.log" &
PIDS+=("$!")
APP_PORT="$(listening_port "$!" 30 2>>"$WORK/app.log")" || fail "the server did not listen"

{
    for who in alice bob carol dave; do echo "$who:$(openssl passwd -apr1 "$who-pass")"; done
} >"$WORK/htpasswd"
# nginx is given its port: one chosen now may be taken by another program before nginx binds it,
# and then nginx is started again on another.
start_proxy() {
    mkdir -p "$WORK/nginx"
    cat >"$WORK/nginx.conf" <<EOF
# One process, as the user running the test, with its files under the test's directory.
master_process off;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    map \$remote_user \$remote_groups {
        alice "staff admins";
        default "staff";
    }
    server {
        listen 127.0.0.1:$PROXY_PORT;
        location / {
            auth_basic "Folioark";
            auth_basic_user_file $WORK/htpasswd;
            proxy_pass http://127.0.0.1:$APP_PORT;
            proxy_set_header Remote-User \$remote_user;
            proxy_set_header Remote-Groups \$remote_groups;
            proxy_set_header Remote-Name "";
            proxy_set_header Remote-Email "";
            proxy_set_header Authorization "";
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
EOF
    "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx.conf" >"$WORK/nginx.out" 2>&1 &
    local pid="$!"
    PIDS+=("$pid")
    [ "$(listening_port "$pid" 30 2>/dev/null)" = "$PROXY_PORT" ] && return 0
    # Only a port another program took first is tried again: nginx has then ended.
    kill -0 "$pid" 2>/dev/null && fail "nginx did not listen on $PROXY_PORT within 30 s: $(cat "$WORK/nginx.out")"
    return 1
}
for attempt in 1 2 3 4 5; do
    PROXY_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
    start_proxy && break
    [ "$attempt" = 5 ] && fail "nginx did not listen"
done
PROXY="http://127.0.0.1:$PROXY_PORT/api/v1"
for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$PROXY/auth/remote")" = 401 ] && break
    sleep 0.1
done

users() { sqlite3 "$WORK/data/folioark.db" "SELECT COUNT(*) FROM users WHERE username = '$1'"; }
remote() { curl -s -o "$WORK/out.json" -w '%{http_code}' --max-time 30 "$@"; }

# What a page of another site can send from the trusted proxy's own address (127.0.0.1), and
# the repeated headers a proxy that appends its line after the client's would pass on: each is
# refused with its own answer, and no one is signed in or made.
DIRECT="http://127.0.0.1:$APP_PORT/api/v1/auth/remote"
foreign_and_repeated() {
    local when="$1" expected code
    while IFS='|' read -r expected why args; do
        [ -n "$expected" ] || continue
        eval "set -- $args"
        code="$(remote "$@" "$DIRECT")"
        [ "$code" = "$expected" ] || fail "$when: $why answered $code: $(cat "$WORK/out.json")"
        grep -q accessToken "$WORK/out.json" && fail "$when: $why got tokens"
    done <<'CASES'
403|a rebound page's Host|-H "Host: rebind.attacker.example:6060" -H "Sec-Fetch-Site: same-origin" -H "Remote-User: eve" -H "Remote-Groups: admins"
403|a rebound page's Host without browser headers|-H "Host: rebind.attacker.example" -H "Remote-User: eve"
403|a forwarded name the server does not answer to|-H "X-Forwarded-Host: rebind.attacker.example" -H "Remote-User: eve"
403|a rebound page's GET forging a forwarded name the server answers to|-H "Host: rebind.attacker.example:6060" -H "Sec-Fetch-Site: same-origin" -H "Sec-Fetch-Mode: cors" -H "X-Forwarded-Host: localhost" -H "Remote-User: eve" -H "Remote-Groups: admins"
403|a page of another site through an address|-H "Origin: http://rebind.attacker.example" -H "Sec-Fetch-Site: cross-site" -H "Remote-User: eve"
400|the client's Remote-User before the proxy's|-H "Remote-User: eve" -H "Remote-User: bob"
400|a repeated Remote-Groups|-H "Remote-User: bob" -H "Remote-Groups: staff" -H "Remote-Groups: admins"
400|a repeated Remote-Email|-H "Remote-User: bob" -H "Remote-Email: a@example.org" -H "Remote-Email: b@example.org"
400|a repeated Remote-Name|-H "Remote-User: bob" -H "Remote-Name: Bob" -H "Remote-Name: Eve"
CASES
    [ "$(users eve)" = 0 ] || fail "$when: a refused header sign-in made eve"
    # Through a name the server answers to, from the address of the proxy, one line each: signed in.
    [ "$(remote -H "Host: localhost:$APP_PORT" -H "Remote-User: frank" "$DIRECT")" = 200 ] \
        || fail "$when: a sign-in through localhost answered $(cat "$WORK/out.json")"
}
foreign_and_repeated "before the setup"

# No credentials for the proxy, or wrong ones: the proxy answers, the server is never asked.
[ "$(remote "$PROXY/auth/remote")" = 401 ] || fail "the proxy let an unknown client through"
[ "$(remote -u alice:wrong "$PROXY/auth/remote")" = 401 ] || fail "the proxy let a wrong password through"
[ "$(users alice)" = 0 ] || fail "a refused sign-in made a user"

# Signed in by the proxy: the proxy's user, whatever user header the client wrote itself.
[ "$(remote -u bob:bob-pass -H "Remote-User: admin" -H "Remote-Groups: admins" "$PROXY/auth/remote")" = 200 ] \
    || fail "the proxy's sign-in answered $(cat "$WORK/out.json")"
ACCESS="$(json_get "$WORK/out.json" accessToken)"
[ "$(curl -s -o "$WORK/me.json" -w '%{http_code}' --max-time 30 -H "Authorization: Bearer $ACCESS" \
    "http://127.0.0.1:$APP_PORT/api/v1/users/me")" = 200 ] || fail "users/me"
[ "$(json_get "$WORK/me.json" username)" = bob ] || fail "signed in as $(json_get "$WORK/me.json" username), not bob"
[ "$(users admin)" = 0 ] || fail "the client's own Remote-User made a user"
[ "$(sqlite3 "$WORK/data/folioark.db" "SELECT p.permission_admin FROM users u JOIN user_permissions p ON p.user_id = u.id WHERE u.username = 'bob'")" = 0 ] \
    || fail "the client's own Remote-Groups made an administrator"
# A user who is no administrator leaves the first-run setup open for the operator.
curl -s --max-time 30 -o "$WORK/setup.json" "http://127.0.0.1:$APP_PORT/api/v1/setup/status"
[ "$(json_get "$WORK/setup.json" data)" = False ] \
    || fail "a header sign-in closed setup with no administrator: $(cat "$WORK/setup.json")"
[ "$(remote -u alice:alice-pass "$PROXY/auth/remote")" = 200 ] || fail "alice's sign-in"
[ "$(sqlite3 "$WORK/data/folioark.db" "SELECT p.permission_admin FROM users u JOIN user_permissions p ON p.user_id = u.id WHERE u.username = 'alice'")" = 1 ] \
    || fail "the proxy's admin group was not honoured"

# The same headers straight to the server, from a client that is no proxy: no one is believed.
[ "$(remote --interface 127.0.0.2 -H "Remote-User: alice" "http://127.0.0.1:$APP_PORT/api/v1/auth/remote")" = 401 ] \
    || fail "a plain client's Remote-User was believed"
[ "$(remote --interface 127.0.0.2 -H "Remote-User: mallory" -H "Remote-Groups: admins" \
    "http://127.0.0.1:$APP_PORT/api/v1/auth/remote")" = 401 ] || fail "a plain client made a user"
[ "$(users mallory)" = 0 ] || fail "a plain client's Remote-User made a user"

# First sign-ins of one new name at once: every one answered, the one user for all.
for who in carol dave; do
    together=(-Z --parallel-immediate --parallel-max 8)
    for i in $(seq 1 8); do
        [ "$i" -gt 1 ] && together+=(--next)
        together+=(-s --max-time 60 -u "$who:$who-pass" -o "$WORK/$who-$i.json" -w '%{http_code}\n' "$PROXY/auth/remote")
    done
    curl "${together[@]}" >"$WORK/$who.txt" 2>"$WORK/$who.err" || fail "$who's sign-ins at once"
    [ "$(grep -c '^200$' "$WORK/$who.txt")" = 8 ] || fail "$who's sign-ins at once: $(sort "$WORK/$who.txt" | uniq -c | tr '\n' ' ')"
    [ "$(users "$who")" = 1 ] || fail "$who's sign-ins made $(users "$who") users"
    id="$(sqlite3 "$WORK/data/folioark.db" "SELECT id FROM users WHERE username = '$who'")"
    for i in $(seq 1 8); do
        token="$(json_get "$WORK/$who-$i.json" accessToken)"
        [ "$(curl -s -o "$WORK/me.json" -w '%{http_code}' --max-time 30 -H "Authorization: Bearer $token" \
            "http://127.0.0.1:$APP_PORT/api/v1/users/me")" = 200 ] || fail "$who's token $i"
        [ "$(json_get "$WORK/me.json" id)" = "$id" ] || fail "$who's sign-in $i is another user"
    done
done
grep -q "UNIQUE constraint failed" "$WORK/app.log" && fail "a sign-in tripped the unique user name"

# The proxy's administrator (alice) has closed the setup; the header sign-in keeps its rules.
curl -s --max-time 30 -o "$WORK/setup.json" "http://127.0.0.1:$APP_PORT/api/v1/setup/status"
[ "$(json_get "$WORK/setup.json" data)" = True ] || fail "the setup is still open: $(cat "$WORK/setup.json")"
foreign_and_repeated "after the setup"
echo "ok"
