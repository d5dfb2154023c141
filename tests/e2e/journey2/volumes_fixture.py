"""A loopback stand-in for an online book catalogue that speaks the Google Books volumes API.

GET /books/v1/volumes?q=TEXT&maxResults=N answers {"items": [...]} with every volume whose title
(or, for "isbn:DIGITS", whose ISBN-13) matches the search text; anything else answers 404. Each
request is recorded with its decoded query, so a test can say what the server asked.
"""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = "127.0.0.1"


class VolumesFixture:
    def __init__(self):
        self.volumes = []
        self.requests = []
        self.lock = threading.Lock()
        fixture = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                with fixture.lock:
                    fixture.requests.append({"path": url.path, "query": query})
                if url.path != "/books/v1/volumes" or "q" not in query:
                    self.answer(404, {"error": {"code": 404, "message": "Not Found"}})
                    return
                found = fixture.search(query["q"])[:int(query.get("maxResults", "10"))]
                self.answer(200, {"kind": "books#volumes", "totalItems": len(found), "items": found}
                            if found else {"kind": "books#volumes", "totalItems": 0})

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=UTF-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.url = f"http://{LOOPBACK}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add_volume(self, volume_id, title, authors, isbn13=None, **info):
        """One volume as the service writes it: an id and its volumeInfo (camelCase keys)."""
        volume_info = {"title": title, "authors": authors, **info}
        if isbn13:
            volume_info["industryIdentifiers"] = [{"type": "ISBN_13", "identifier": isbn13}]
        with self.lock:
            self.volumes.append({"kind": "books#volume", "id": volume_id, "volumeInfo": volume_info})

    def search(self, text):
        text = text.strip().lower()
        with self.lock:
            if text.startswith("isbn:"):
                digits = text[5:]
                return [v for v in self.volumes
                        if any(i["identifier"] == digits for i in v["volumeInfo"].get("industryIdentifiers", []))]
            return [v for v in self.volumes if v["volumeInfo"]["title"].lower() in text]

    def take_requests(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
