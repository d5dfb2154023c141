#!/usr/bin/env python3
# A loopback image host for the cover download tests. Serves the files of the directory given
# as the first argument and a few misbehaving answers; records every request path so a test
# can show that a refused address was never asked. Prints "LISTENING <port>" when ready.
#
#   /file/NAME[?ct=TYPE]     the file, with Content-Type TYPE (none when ct is "none")
#   /redirect?to=URL         302 to URL
#   /status/CODE             that status with a small HTML page
#   /big/N                   N bytes of 0xFF with image/jpeg
#   /slow                    headers, then one byte a second for a minute
#   /requests                the paths asked so far (not recorded itself), one per line

import http.server
import os
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
SEEN = []
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client stopped reading on purpose

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/requests":
            with LOCK:
                text = "\n".join(SEEN)
            self.send(200, text.encode(), "text/plain")
            return
        with LOCK:
            SEEN.append(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "file" and len(parts) == 2:
            path = os.path.join(ROOT, os.path.basename(parts[1]))
            if not os.path.isfile(path):
                self.send(404, b"<html><body>missing</body></html>", "text/html")
                return
            with open(path, "rb") as f:
                body = f.read()
            ctype = query.get("ct", ["image/jpeg"])[0]
            self.send(200, body, None if ctype == "none" else ctype)
        elif parts[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "status" and len(parts) == 2:
            page = ("<html><head><title>%s</title></head><body>" % parts[1] + "x" * 400 + "</body></html>").encode()
            self.send(int(parts[1]), page, "text/html; charset=utf-8")
        elif parts[0] == "big" and len(parts) == 2:
            self.send(200, b"\xff" * int(parts[1]), "image/jpeg")
        elif parts[0] == "slow":
            self.send_response(200)
            self.send_header("Content-Type", "image/jpeg")
            self.send_header("Content-Length", "60")
            self.end_headers()
            try:
                for _ in range(60):
                    self.wfile.write(b"\xff")
                    self.wfile.flush()
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.send(404, b"not here", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
