"""A Kobo e-reader's side of the device protocol and the vendor's store on loopback.

KoboDevice does what a Kobo e-reader does once its store address is set to
http://HOST/api/kobo/{token}: it asks GET /v1/library/sync with the x-kobo-synctoken it kept from
the last answer, follows "x-kobo-sync: continue" page by page, and keeps the new token. Every JSON
object of an answer is checked to list its keys in ascending byte order.

StubStore is the vendor's store (ThreadingHTTPServer): it records every forwarded call and answers
what the test scripts. Nothing reaches the internet.
"""

import base64
import http.client
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "FOLIOARK."
DEVICE_ID = "KOBO-E2E-0001"
MAX_PAGES = 50


def sorted_keys_hook(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode("utf-8")):
        raise AssertionError(f"object keys not in byte order: {keys}")
    if len(set(keys)) != len(keys):
        raise AssertionError(f"repeated key in {keys}")
    return dict(pairs)


def decode_token(header):
    assert header.startswith(PREFIX), header
    raw = base64.b64decode(header[len(PREFIX):], validate=True)
    # Compact JSON with the keys in the token's own order.
    order = ["ongoingSyncPointId", "lastSuccessfulSyncPointId", "rawKoboSyncToken"]
    pairs = json.loads(raw, object_pairs_hook=lambda p: p)
    assert [k for k, _ in pairs] == [k for k in order if k in dict(pairs)], pairs
    assert raw.decode() == json.dumps(dict(pairs), separators=(",", ":")), raw
    return dict(pairs)


def encode_token(obj):
    return PREFIX + base64.b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode()


class StubStore:
    """The vendor's store on loopback: records forwarded calls, answers scripted replies."""

    def __init__(self):
        self.calls = []
        self.reply = None
        self.lock = threading.Lock()
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_any(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                with stub.lock:
                    stub.calls.append({"method": self.command, "path": self.path,
                                       "headers": {k.lower(): v for k, v in self.headers.items()},
                                       "body": body.decode(errors="replace")})
                    reply = stub.reply or {"status": 200, "body": "[]", "headers": {}}
                if reply.get("drop"):
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                data = reply["body"].encode()
                self.send_response(reply["status"])
                self.send_header("Content-Type", "application/json")
                for k, v in reply.get("headers", {}).items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def take_calls(self):
        with self.lock:
            calls, self.calls = self.calls, []
        return calls

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class KoboDevice:
    """The e-reader's side: its store address holds the token."""

    def __init__(self, port, token, device_id=DEVICE_ID):
        self.port = port
        self.token = token
        self.device_id = device_id
        self.raws = []

    def call(self, method, path, sync_token=None, extra=None, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"x-kobo-deviceid": self.device_id, "Authorization": "Bearer device-auth",
                   "User-Agent": "Kobo Touch E2E", "Host": f"kobo.example:{self.port}"}
        if sync_token is not None:
            headers["x-kobo-synctoken"] = sync_token
        data = None
        if body is not None:
            data = (body if isinstance(body, str) else json.dumps(body)).encode()
            headers["Content-Type"] = "application/json"
        headers.update(extra or {})
        conn.request(method, f"/api/kobo/{self.token}/v1{path}", body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, raw

    def sync_page(self, sync_token=None):
        status, headers, raw = self.call("GET", "/library/sync", sync_token)
        assert status == 200, (status, raw)
        assert headers.get("content-type", "").startswith("application/json"), headers
        items = json.loads(raw, object_pairs_hook=sorted_keys_hook)
        assert isinstance(items, list), items
        self.raws.append(raw)
        return items, headers

    def full_sync(self, sync_token=None):
        """Pages until the answer no longer says continue; returns the pages and the final token."""
        pages = []
        token = sync_token
        for _ in range(MAX_PAGES):
            items, headers = self.sync_page(token)
            token = headers["x-kobo-synctoken"]
            pages.append((items, headers))
            if headers.get("x-kobo-sync") != "continue":
                return pages, token
        raise AssertionError("sync did not finish")

    def get_state(self, book):
        status, _, raw = self.call("GET", f"/library/{book}/state")
        return status, json.loads(raw) if raw else None

    def put_state(self, book, states):
        """Reports reading states, in the device's own body: {"ReadingStates": [...]}."""
        status, _, raw = self.call("PUT", f"/library/{book}/state", body={"ReadingStates": states})
        return status, json.loads(raw) if raw else None


def kinds(items):
    return [next(iter(item)) for item in items]


def book_id_of(item):
    payload = next(iter(item.values()))
    return int(payload["BookEntitlement"]["Id"])
