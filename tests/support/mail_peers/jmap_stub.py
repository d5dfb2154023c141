"""A scripted JMAP service on loopback, speaking JSON lines on stdin/stdout: announces
{"port": N}; {"cmd": "requests"} answers every request received so far (method, path,
Authorization header, Content-Type, body as base64).
argv: jmap_stub.py SCRIPT_JSON. The script gives the answers: "session" (object or raw text in
"session_raw") with status "session_status"; "upload" with "upload_status"; "api": the answers to
the API calls in order, each {"status": S, "body": object or "raw": text}. "session_pad": N adds
a member of N bytes to the session; "upload_rate": B reads uploads at about B bytes a second
(through a small receive buffer, so the client's bytes wait in it); "upload_answer_rate": B
answers an upload with the head of a 4 MiB body and then B bytes a second of it, for at most
"upload_answer_seconds" (default 60) before it closes; "session_redirect": URL answers the session
with 307 to that address (the token's holder choosing where the session is). The text "{base}" in any
string of the script is replaced by the stub's own http://127.0.0.1:PORT."""
import base64
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script = json.loads(sys.argv[1])
requests = []
lock = threading.Lock()


def substitute(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [substitute(v, base) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, base) for k, v in value.items()}
    return value


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body):
        with lock:
            requests.append({
                "method": self.command,
                "path": self.path,
                "authorization": self.headers.get("Authorization"),
                "contentType": self.headers.get("Content-Type"),
                "body": base64.b64encode(body).decode(),
            })
            return len([r for r in requests if r["path"].startswith("/api")])

    def answer(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def trickle(self, rate, seconds):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(4 * 1024 * 1024))
        self.end_headers()
        self.wfile.flush()
        try:
            for _ in range(int(rate * seconds)):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(1.0 / rate)
        except OSError:
            pass  # the client gave up
        self.close_connection = True

    def do_GET(self):
        self.record(b"")
        if self.path == "/jmap/session" and "session_redirect" in script:
            self.send_response(307)
            self.send_header("Location", script["session_redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/jmap/session":
            body = script.get("session_raw", script.get("session"))
            if "session_pad" in script:
                body = dict(body, pad="x" * script["session_pad"])
            self.answer(script.get("session_status", 200), body)
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        rate = script.get("upload_rate") if self.path.startswith("/upload") else None
        if rate:
            body = b""
            while len(body) < length:
                piece = self.rfile.read(min(rate // 10, length - len(body)))
                if not piece:
                    break
                body += piece
                time.sleep(0.1)
        else:
            body = self.rfile.read(length)
        api_calls = self.record(body)
        if self.path.startswith("/upload") and script.get("upload_answer_rate"):
            self.trickle(script["upload_answer_rate"], script.get("upload_answer_seconds", 60))
        elif self.path.startswith("/upload"):
            self.answer(script.get("upload_status", 200), script.get("upload_raw", script.get("upload", {})))
        elif self.path.startswith("/api"):
            answers = script.get("api", [])
            if api_calls <= len(answers):
                a = answers[api_calls - 1]
                self.answer(a.get("status", 200), a.get("raw", a.get("body")))
            else:
                self.answer(500, {"error": "unscripted call"})
        else:
            self.answer(404, {"error": "not found"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
if script.get("upload_rate"):
    server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
server.server_bind()
server.server_activate()
base = "http://127.0.0.1:%d" % server.server_address[1]
script = substitute(script, base)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(json.dumps({"port": server.server_address[1]}), flush=True)
for line in sys.stdin:
    with lock:
        print(json.dumps({"requests": requests}), flush=True)
