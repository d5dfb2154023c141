#!/usr/bin/env bash
# Anonymous clients sending large login bodies slowly, over HTTP/1.1 connections and HTTP/2
# streams: each caller holds in memory no more than its share of the request bodies. Of many
# login bodies of 14 MiB from one address only as many as fit its share are read; the rest are
# answered 429 with Retry-After before their bodies are sent, while another client's login
# succeeds. Judged by the answers, never by time.
set -u
export FOLIOARK_LISTEN_ADDRESS=127.0.0.1  # a test server is reachable from this machine only
BIN="$1"
. "$(dirname "${BASH_SOURCE[0]}")/served_env.sh" large-bodies

DATA="$WORK/data"
"$BIN" user add admin --password "admin-password" --admin --data-dir "$DATA" >"$WORK/useradd.log" 2>&1 || fail "user add"
( cd "$WORK" && exec "$BIN" serve --port 0 --data-dir "$DATA" ) >"$WORK/serve.out" 2>"$WORK/serve.log" &
PIDS+=("$!")
PORT="$(listening_port "$!" 30 2>>"$WORK/serve.log")" || fail "the server did not listen"

# The other client: its own address, a login that must succeed while the bodies are held.
cat >"$WORK/other_login.sh" <<SH
#!/usr/bin/env bash
exec curl -s -o /dev/null -w '%{http_code}' --max-time 30 --interface 127.0.0.2 \$1 -X POST \
    -H 'Content-Type: application/json' --data-binary '{"username":"admin","password":"admin-password"}' \
    "http://127.0.0.1:$PORT/api/v1/auth/login"
SH
chmod +x "$WORK/other_login.sh"

python3 - "$PORT" "$WORK/other_login.sh" <<'PY' || fail "large login bodies"
import select, socket, struct, subprocess, sys, time

port, other_login = int(sys.argv[1]), sys.argv[2]
BODY = 14 * 1024 * 1024          # each body: under the 16 MiB a body may be
SHARE = 32 * 1024 * 1024         # one caller's share of the request bodies
FIT = SHARE // BODY              # bodies of one caller read at once
REFUSAL = b"Too many of your requests are being received at once; try again shortly"
CLIENTS = 12

def fail(why):
    print("FAIL:", why, file=sys.stderr)
    sys.exit(1)

def other_client_logs_in(*args):
    got = subprocess.run([other_login, *args], capture_output=True, text=True).stdout
    if got != "200":
        fail(f"another client's login answered {got!r} while the bodies were held")

def login_body():
    head = b'{"username":"nobody","password":"'
    return head + b"p" * (BODY - len(head) - 2) + b'"}'

# ---- HTTP/1.1: one body a connection -------------------------------------------------------
conns = []
for _ in range(CLIENTS):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % BODY)
    conns.append(s)
answers = {i: b"" for i in range(CLIENTS)}
# The refusals come before any body byte is sent; wait for them (bounded).
deadline = time.monotonic() + 20
while sum(1 for a in answers.values() if b"\r\n\r\n" in a) < CLIENTS - FIT and time.monotonic() < deadline:
    ready, _, _ = select.select([c for i, c in enumerate(conns) if b"\r\n\r\n" not in answers[i]], [], [], 0.5)
    for c in ready:
        i = conns.index(c)
        piece = c.recv(65536)
        answers[i] += piece if piece else b"\r\n\r\n(closed)"
refused = [i for i, a in answers.items() if a.startswith(b"HTTP/1.1 429")]
if len(refused) != CLIENTS - FIT:
    fail(f"{len(refused)} of {CLIENTS} bodies refused, {CLIENTS - FIT} expected: "
         + repr([a[:40] for a in answers.values()]))
for i in refused:
    if REFUSAL not in answers[i] or b"retry-after: 1" not in answers[i].lower():
        fail(f"a refusal without its text or Retry-After: {answers[i][:300]!r}")
other_client_logs_in()
# The bodies held are read, sent slowly (a piece at a time, each taken before the next), and
# answered as any login is.
held = [i for i in range(CLIENTS) if i not in refused]
body = login_body()
for i in held:
    for at in range(0, len(body), 1 << 20):
        conns[i].sendall(body[at:at + (1 << 20)])
for i in held:
    conns[i].settimeout(30)
    got = b""
    while b"\r\n\r\n" not in got:
        piece = conns[i].recv(65536)
        if not piece:
            break
        got += piece
    if not got.startswith(b"HTTP/1.1 4") or got.startswith(b"HTTP/1.1 429"):
        fail(f"a held login body was answered {got[:100]!r}")
for c in conns:
    c.close()

# ---- HTTP/2: many streams of one connection ------------------------------------------------
def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def hint(first, bits, value):
    top = (1 << bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = bytearray([first | top]), value - top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out) + bytes([value])

def literal(index, value):  # without indexing, the name from the static table
    v = value.encode()
    return hint(0, 4, index) + hint(0, 7, len(v)) + v

STREAMS = 20
h2 = socket.create_connection(("127.0.0.1", port))
block = (b"\x83\x86" + literal(4, "/api/v1/auth/login") + literal(1, "127.0.0.1")
         + literal(31, "application/json") + literal(28, str(BODY)))  # POST, http, path, host, type, length
out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
for k in range(STREAMS):
    out += frame(1, 0x4, 1 + 2 * k, block)  # HEADERS, END_HEADERS: the bodies follow, or not
h2.sendall(out)
buf, data, ended = b"", {}, set()
deadline = time.monotonic() + 20
while len(ended) < STREAMS - FIT and time.monotonic() < deadline:
    ready, _, _ = select.select([h2], [], [], 0.5)
    if not ready:
        continue
    piece = h2.recv(65536)
    if not piece:
        fail("the HTTP/2 connection was closed")
    buf += piece
    while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
        n = int.from_bytes(buf[:3], "big")
        kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
        payload, buf = buf[9:9 + n], buf[9 + n:]
        if kind == 4 and not flags & 1:
            h2.sendall(frame(4, 1, 0, b""))
        if kind == 0:
            data[stream] = data.get(stream, b"") + payload
        if kind in (0, 1) and flags & 1:
            ended.add(stream)
refused = [s for s in ended if REFUSAL in data.get(s, b"")]
if len(refused) != STREAMS - FIT:
    fail(f"{len(refused)} of {STREAMS} streams refused, {STREAMS - FIT} expected")
other_client_logs_in("--http2-prior-knowledge")
h2.close()
print("ok: %d of %d HTTP/1.1 bodies and %d of %d streams refused" % (CLIENTS - FIT, CLIENTS, len(refused), STREAMS))
PY
echo "ok"
