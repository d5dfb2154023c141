#!/usr/bin/python3
"""Loopback HTTP stub for the HTTP client and object-store tests. Prints "LISTENING <port>".
With arguments CERT KEY it speaks HTTPS with that certificate.

Routes:
  /echo                 answers JSON: method, path, headers, body length and SHA-256
  /redirect/<n>         302 to /redirect/<n-1>, /redirect/0 to /echo
  /moved/<status>       that status (a redirect) to /echo
  /set-cookie?k=v       sets cookie k=v
  /slow?ms=<n>          answers after n milliseconds
  /bytes?n=<n>          n bytes of the pattern i % 251, with Content-Length
  /stall                headers and 10 bytes of a 1000-byte body, then silence
  /flaky/<id>/<n>/<status>/...  S3-style: the first n requests of <id> answer 503 (SlowDown),
                        later ones <status> (200, or 403 AccessDenied)
  /count/<id>           how many requests /flaky/<id> has seen
  /mpu/<id>/<mode>/...  S3-style multipart peer that records each request as "METHOD query-names";
                        modes: ok, complete-error (CompleteMultipartUpload answers 200 with an
                        <Error>), copy-error (CopyObject answers 200 with an InternalError)
  /log/<id>             the requests /mpu/<id> has seen, as a JSON list
  /refuse/<id>/<mode>   a bucket refusing at once: 503 SlowDown as soon as the head is in, no
                        100 Continue granted and none of the body read. Modes: whole (the answer
                        whole; then the body bytes that still arrive until the client closes
                        are counted, for /arrived/<id>), cut (only the first 20 bytes of the
                        answer's body, then a reset), ok-cut (as cut, answered 200)
  /arrived/<id>         the body bytes /refuse/<id>/whole received after its answer, once the
                        client has closed (waited for, up to 30 s; then 404)
"""
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

counts = {}
arrivals = {}
logs = {}
lock = threading.Lock()
arrived_cond = threading.Condition()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None, head=False):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def handle_expect_100(self):
        # A refusing peer answers the request instead of letting its body come.
        if self.path.startswith("/refuse/"):
            return True
        return super().handle_expect_100()

    def refuse(self, ident, mode):
        err = b"<?xml version='1.0'?><Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"
        status = "200 OK" if mode == "ok-cut" else "503 Service Unavailable"
        head = ("HTTP/1.1 %s\r\nContent-Type: application/xml\r\n"
                "Content-Length: %d\r\n\r\n" % (status, len(err))).encode()
        self.close_connection = True
        if mode in ("cut", "ok-cut"):
            self.wfile.write(head + err[:20])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        self.wfile.write(head + err)
        self.wfile.flush()
        arrived = 0
        self.connection.settimeout(30)
        try:
            while True:
                data = self.connection.recv(65536)
                if not data:
                    break
                arrived += len(data)
        except OSError:
            pass
        with arrived_cond:
            arrivals[ident] = arrived
            arrived_cond.notify_all()

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self):
        url = urlsplit(self.path)
        q = parse_qs(url.query, keep_blank_values=True)
        parts = url.path.strip("/").split("/")
        head = self.command == "HEAD"
        if parts[0] == "mpu":
            # Logged on arrival, before the body: a part cancelled mid-body still counts from
            # the moment it was sent.
            with lock:
                logs.setdefault(parts[1], []).append(("%s %s" % (self.command, ",".join(sorted(q.keys())))).strip())
        if parts[0] == "refuse":
            self.refuse(parts[1], parts[2])
            return
        data = self.body()
        if parts[0] == "echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "length": len(data),
                "sha256": hashlib.sha256(data).hexdigest(),
            }
            self.reply(200, json.dumps(out).encode(), {"Content-Type": "application/json"}, head)
        elif parts[0] == "redirect":
            n = int(parts[1])
            self.reply(302, b"", {"Location": "/echo" if n == 0 else "/redirect/%d" % (n - 1)}, head)
        elif parts[0] == "moved":
            self.reply(int(parts[1]), b"", {"Location": "/echo"}, head)
        elif parts[0] == "set-cookie":
            cookies = [("Set-Cookie", "%s=%s; Path=/" % (k, v[0])) for k, v in q.items()]
            self.send_response(200)
            for k, v in cookies:
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "slow":
            time.sleep(int(q["ms"][0]) / 1000.0)
            self.reply(200, b"late", {}, head)
        elif parts[0] == "bytes":
            n = int(q["n"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            pattern = bytes(i % 251 for i in range(251 * 64))
            sent = 0
            while sent < n:
                piece = pattern[: min(len(pattern), n - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        elif parts[0] == "flaky":
            ident, failures, final = parts[1], int(parts[2]), int(parts[3])
            with lock:
                counts[ident] = counts.get(ident, 0) + 1
                seen = counts[ident]
            xml = {"Content-Type": "application/xml"}
            if seen <= failures:
                err = b"<?xml version='1.0'?><Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"
                self.reply(503, err, xml, head)
            elif final == 403:
                err = b"<?xml version='1.0'?><Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
                self.reply(403, err, xml, head)
            else:
                self.reply(200, b"ok", {"ETag": '"abc"', "Last-Modified": "Wed, 01 Jan 2025 00:00:00 GMT"}, head)
        elif parts[0] == "mpu":
            mode = parts[2]
            xml = {"Content-Type": "application/xml"}
            if self.command == "POST" and "uploads" in q:
                body = b"<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>"
                self.reply(200, body, xml, head)
            elif self.command == "PUT" and "partNumber" in q:
                self.reply(200, b"", {"ETag": '"p%s"' % q["partNumber"][0]}, head)
            elif self.command == "POST" and "uploadId" in q:
                if mode == "complete-error":
                    body = b"<Error><Code>InvalidPart</Code><Message>One or more parts could not be found.</Message></Error>"
                else:
                    body = b"<CompleteMultipartUploadResult><ETag>\"x-2\"</ETag></CompleteMultipartUploadResult>"
                self.reply(200, body, xml, head)
            elif self.command == "DELETE":
                self.reply(204, b"", {}, head)
            elif self.command == "PUT" and self.headers.get("x-amz-copy-source"):
                if mode == "copy-error":
                    body = b"<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>"
                else:
                    body = b"<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>"
                self.reply(200, body, xml, head)
            else:
                self.reply(200, b"", {"ETag": '"single"'}, head)
        elif parts[0] == "log":
            with lock:
                entries = list(logs.get(parts[1], []))
            self.reply(200, json.dumps(entries).encode(), {"Content-Type": "application/json"}, head)
        elif parts[0] == "arrived":
            with arrived_cond:
                arrived_cond.wait_for(lambda: parts[1] in arrivals, timeout=30)
                n = arrivals.get(parts[1])
            self.reply(404 if n is None else 200, str(n).encode(), {}, head)
        elif parts[0] == "count":
            with lock:
                n = counts.get(parts[1], 0)
            self.reply(200, str(n).encode(), {}, head)
        else:
            self.reply(404, b"no route", {}, head)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
# Clients that abort mid-transfer are part of the tests; their broken pipes are not news.
server.handle_error = lambda request, address: None
if len(sys.argv) == 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
