#!/usr/bin/env python3
"""A loopback HTTP server that stands in for the outside services of the metadata providers.

It speaks JSON lines on its standard input and output: it announces {"port": N}, then takes
one command per line and answers one line:

  {"op": "route", ...}    adds a route (below); answers {"ok": true}
  {"op": "requests"}      answers {"requests": [...]}: every request so far, in order, with
                          local (the address it reached: 127.0.0.1, or 127.0.0.2 where
                          the server listens too), method, path, raw_query, query (pairs in
                          sent order), headers
                          (pairs, names lower-cased) and body
  {"op": "clear"}         forgets routes and requests

A route matches on "method" (default GET), "path" (exact) and, when given, "query" (an object
whose pairs must all be present) and "body_contains" (a text the request body must hold, such
as a GraphQL operation name). Routes are tried in the order they were added; one with
"times" is dropped after that many answers. What it answers:

  "status" (200), "headers" (pairs), "body" (text), "body_base64" (bytes, such as an image,
  in place of "body"), "repeat" (the body that many times),
  "charset" (the body is encoded in it and the content type names it), "content_type",
  "delay" (seconds before answering), "reset" (the connection is reset before any answer),
  "reset_in_body" (headers promise a longer body; the connection is reset mid-way),
  "redirect" (a 302 to that address), "set_cookie" (one Set-Cookie header),
  "echo" (the request's path and query appended to the body).

Unmatched requests get 404 with the body "no fixture route".
"""
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

lock = threading.Lock()
routes = []
requests = []


def find_route(method, path, query, body):
    pairs = dict(query)
    for route in routes:
        if route.get("method", "GET") != method or route.get("path") != path:
            continue
        if route.get("body_contains") and route["body_contains"] not in body:
            continue
        wanted = route.get("query") or {}
        if any(pairs.get(k) != v for k, v in wanted.items()):
            continue
        if "times" in route:
            route["times"] -= 1
            if route["times"] <= 0:
                routes.remove(route)
        return route
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body leave in separate writes: without this, each answer waits out the
        # client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def serve(self):
        parts = urlsplit(self.path)
        query = parse_qsl(parts.query, keep_blank_values=True)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock:
            requests.append({
                "local": self.connection.getsockname()[0],
                "method": self.command,
                "path": parts.path,
                "raw_query": parts.query,
                "query": [list(p) for p in query],
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            route = find_route(self.command, parts.path, query, body.decode("utf-8", "replace"))
            route = dict(route) if route else None
        if route is None:
            self.answer(404, [], b"no fixture route", "text/plain")
            return
        if route.get("delay"):
            time.sleep(route["delay"])
        if route.get("reset"):
            self.reset()
            return
        text = route.get("body", "") * int(route.get("repeat", 1))
        if route.get("echo"):
            text += self.path
        charset = route.get("charset", "utf-8")
        payload = base64.b64decode(route["body_base64"]) if "body_base64" in route else text.encode(charset)
        content_type = route.get("content_type", "text/html")
        if "charset" in route:
            content_type += "; charset=" + charset
        headers = [tuple(h) for h in route.get("headers", [])]
        if route.get("set_cookie"):
            headers.append(("Set-Cookie", route["set_cookie"]))
        status = route.get("status", 200)
        if route.get("redirect"):
            status = 302
            headers.append(("Location", route["redirect"]))
        if route.get("reset_in_body"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload) + 100000))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            time.sleep(0.05)
            self.reset()
            return
        self.answer(status, headers, payload, content_type)

    def answer(self, status, headers, payload, content_type):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = serve
    do_POST = serve
    do_PUT = serve
    do_DELETE = serve
    do_HEAD = serve


def listen():
    """The server on 127.0.0.1 and, on the same port, one on 127.0.0.2: another loopback address
    that a request may name, so that a test can show a refused address was never reached
    rather than merely refused by the network."""
    for _ in range(50):
        first = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        try:
            second = ThreadingHTTPServer(("127.0.0.2", first.server_address[1]), Handler)
        except OSError:
            first.server_close()
            continue
        return first, second
    raise SystemExit("no port free on both 127.0.0.1 and 127.0.0.2")


def main():
    servers = listen()
    for server in servers:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": servers[0].server_address[1]}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        op = command.get("op")
        with lock:
            if op == "route":
                routes.append({k: v for k, v in command.items() if k != "op"})
                answer = {"ok": True}
            elif op == "requests":
                answer = {"requests": list(requests)}
            elif op == "clear":
                routes.clear()
                requests.clear()
                answer = {"ok": True}
            else:
                answer = {"error": "unknown op"}
        print(json.dumps(answer), flush=True)
    # Nothing to tidy: answering threads are daemons and the socket dies with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
